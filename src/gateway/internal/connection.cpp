/*
 * Runs a blocking, line-based TCP session on a private Boost.Asio io_context. Each public step
 * starts one asynchronous operation and hands it to Run, which drives the context for at most the
 * step's time-out or the time left before the deadline. Connect must succeed before WriteLine,
 * WriteRaw or the reads will do anything. A read keeps any bytes after the returned line in
 * pending_ for the next read. Failures close the socket through Fail or Stopped before throwing,
 * so Connected() is false afterwards, and Abort may be called from another thread while a step
 * waits.
 */
#include "gateway/internal/connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/buffer.hpp>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/common.h"

namespace velora {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

bool HoldsControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

vlVeloraClient::Connection::Connection(std::string service)
    : service_(std::move(service)), socket_(io_) {}

vlVeloraClient::Connection::~Connection() { Close(); }

namespace {

// Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string SpanText(std::chrono::milliseconds span) {
  const auto ms = span.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

// Runs one asynchronous step to its end, to the time-out or to the
// operation's deadline, whichever comes first. On time-out the socket is
// closed, the step's handler completes, and EvlGatewayTimeout is raised.
template <class Start>
error_code vlVeloraClient::Connection::Run(Start start, const char* step) {
  if (aborted_) Stopped(step);
  std::chrono::milliseconds wait = timeout_;
  bool byDeadline = false;
  // With a deadline, the wait is the shorter of the step time-out and the time left, rounded up to
  // whole milliseconds and never negative. When no time is left, the context is not run at all and
  // the step counts as timed out. byDeadline picks the error text.
  if (deadline_ != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max<Clock::duration>(deadline_ - Clock::now(), Clock::duration::zero()));
    if (left < wait) {
      wait = left;
      byDeadline = true;
    }
  }
  error_code result = asio::error::would_block;
  // A context that ran out of work stays stopped until it is restarted, so each step needs this
  // before it can run.
  io_.restart();
  start(result);
  if (wait.count() > 0) io_.run_for(wait);
  // The context stops only once the started operation and its handler have finished, so a context
  // still running means the wait expired.
  if (!io_.stopped()) {
    error_code ignored;
    socket_.close(ignored);
    // Closing cancels the pending operation, and running the context lets its handler finish now,
    // before the locals it refers to go out of scope.
    io_.run();
    connected_ = false;
    pending_.clear();
    throw EvlGatewayTimeout("The " + service_ + " service at " + where_ + " did not answer within " +
                            (byDeadline ? SpanText(deadlineSpan_) + ", the time allowed for the whole operation"
                                        : SpanText(timeout_)) +
                            " (" + step + ")");
  }
  // Abort's posted close may have ended the step with an error; this reports it as a stop rather
  // than a failure.
  if (aborted_) Stopped(step);
  return result;
}

void vlVeloraClient::Connection::Stopped(const char* step) {
  Close();
  throw EvlGatewayTimeout("The " + service_ + " service session was stopped (" + step + ")");
}

void vlVeloraClient::Connection::Fail(const std::string& what) {
  Close();
  throw std::runtime_error(what);
}

void vlVeloraClient::Connection::Connect(const std::string& host, uint16_t port,
                                         std::chrono::milliseconds timeout) {
  Close();
  timeout_ = timeout;
  where_ = Printable(host) + ":" + std::to_string(port);
  tcp::resolver resolver(io_);
  tcp::resolver::results_type endpoints;
  // The resolver and endpoints live on this frame; Run does not return until the handler that
  // fills them has run.
  error_code ec = Run(
      [&](error_code& result) {
        resolver.async_resolve(host, std::to_string(port),
                               [&](const error_code& e, tcp::resolver::results_type r) {
                                 result = e;
                                 endpoints = std::move(r);
                               });
      },
      "resolving the host");
  if (ec) Fail("Cannot find the " + service_ + " service host " + where_ + ": " + ec.message());
  ec = Run(
      [&](error_code& result) {
        asio::async_connect(socket_, endpoints,
                            [&](const error_code& e, const tcp::endpoint&) { result = e; });
      },
      "connecting");
  if (ec) Fail("Cannot connect to the " + service_ + " service at " + where_ + ": " + ec.message());
  connected_ = true;
}

void vlVeloraClient::Connection::WriteLine(std::string_view line) {
  if (HoldsControl(line)) {
    throw EvlGatewayRefused("Mailbox gateway: refused to send a command holding a control character: " +
                            Printable(line));
  }
  std::string bytes(line);
  bytes += "\r\n";
  WriteRaw(bytes);
}

void vlVeloraClient::Connection::WriteRaw(std::string_view bytes) {
  if (!connected_) throw std::runtime_error("Not connected to the " + service_ + " service.");
  error_code ec = Run(
      [&](error_code& result) {
        asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                          [&](const error_code& e, size_t) { result = e; });
      },
      "writing");
  if (ec) Fail("Writing to the " + service_ + " service at " + where_ + " failed: " + ec.message());
}

std::string vlVeloraClient::Connection::ReadRawLine() {
  if (!connected_) throw std::runtime_error("Not connected to the " + service_ + " service.");
  size_t length = 0;
  error_code ec = Run(
      [&](error_code& result) {
        // The dynamic buffer appends to pending_ and will not grow past kMaxLineBytes; when no
        // newline arrives within that size, the read ends with not_found.
        asio::async_read_until(socket_, asio::dynamic_buffer(pending_, kMaxLineBytes), '\n',
                               [&](const error_code& e, size_t n) {
                                 result = e;
                                 length = n;
                               });
      },
      "reading");
  if (ec == asio::error::not_found) {
    Fail("The " + service_ + " service at " + where_ + " sent a line longer than " +
         std::to_string(kMaxLineBytes) + " bytes");
  }
  if (ec) Fail("Connection to the " + service_ + " service at " + where_ + " closed: " + ec.message());
  // n counts up to and including the newline, so length - 1 drops it: for "OK\r\n" the line is
  // "OK\r", and the CR is removed below. The rest of pending_ is kept for the next read.
  std::string line = pending_.substr(0, length - 1);
  pending_.erase(0, length);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string vlVeloraClient::Connection::ReadReplyLine() {
  // After kMaxEmptyLines empty or all-blank lines in a row the read fails, so a service that sends
  // only blank lines cannot keep this loop going forever.
  for (int empty = 0; empty < kMaxEmptyLines; ++empty) {
    std::string line = Trim(ReadRawLine());
    if (line.empty()) continue;
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return line;
  }
  Fail("The " + service_ + " service at " + where_ + " sent only empty lines");
}

std::string vlVeloraClient::Connection::ReadSmtpReply() {
  for (;;) {
    std::string line = ReadReplyLine();
    // A fourth character '-' marks a continuation line such as "250-SIZE"; "250 OK", or any line
    // shorter than four characters, ends the reply.
    if (line.size() < 4 || line[3] != '-') return line;
  }
}

void vlVeloraClient::Connection::Close() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  connected_ = false;
  pending_.clear();
}

// The flag stops later steps even if the posted close runs after the current step has finished.
// The close itself runs on the thread that drives io_ inside Run.
void vlVeloraClient::Connection::Abort() {
  aborted_ = true;
  asio::post(io_, [this] {
    error_code ignored;
    socket_.close(ignored);
  });
}

}  // namespace velora

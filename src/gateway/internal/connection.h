// One line-based TCP session with the mailbox service: connect, write command
// lines, read reply lines, each step bounded by a time-out and every step of
// an operation by the operation's deadline, so that a service that trickles
// its lines cannot stretch an operation past it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/gateway.h"

namespace velora {

// The longest line accepted from the service; a longer one fails the read.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// Empty lines skipped in a row before a reply read fails.
inline constexpr int kMaxEmptyLines = 8000;

// Whether text holds a control character (below 32, or 127).
bool HoldsControl(std::string_view text);
// Text fit for an error message: control characters shown as "\xNN".
std::string Printable(std::string_view text);

class vlVeloraClient::Connection {
 public:
  // service: "mailbox" or "messenger", for error texts.
  explicit Connection(std::string service);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves and connects (closing an earlier session first); every later
  // step of this session is bounded by timeout. Throws EvlGatewayTimeout, or
  // std::runtime_error when the host cannot be reached.
  void Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
  bool Connected() const { return connected_; }
  // Bounds the steps that follow (the goodbye of a session waits less).
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // No step waits past this point in time (EvlGatewayTimeout); max() for
  // none. The time-out of each step still applies before it.
  using Clock = std::chrono::steady_clock;
  void SetDeadline(Clock::time_point deadline, std::chrono::milliseconds span) {
    deadline_ = deadline;
    deadlineSpan_ = span;
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }
  Clock::time_point Deadline() const { return deadline_; }

  // Writes line + CR LF. A line holding a control character is refused with
  // EvlGatewayRefused before anything is written. Throws std::runtime_error
  // when not connected or the write fails, EvlGatewayTimeout on time-out.
  void WriteLine(std::string_view line);
  // Writes bytes as they are (message bodies).
  void WriteRaw(std::string_view bytes);
  // One line as sent, without its CR LF. Throws std::runtime_error when the
  // connection closed (Connected() is then false) or the line is too long,
  // EvlGatewayTimeout on time-out.
  std::string ReadRawLine();
  // A reply line: empty lines skipped (at most kMaxEmptyLines in a row),
  // trimmed of white space, control characters inside it turned into "?".
  std::string ReadReplyLine();
  // An SMTP reply: continuation lines ("250-...") read through; the final line.
  std::string ReadSmtpReply();

  // Closes without a goodbye. Never throws.
  void Close();
  // Closes from any thread: the step waiting now, and every later one, fails.
  void Abort();

 private:
  template <class Start>
  boost::system::error_code Run(Start start, const char* step);
  [[noreturn]] void Fail(const std::string& what);
  [[noreturn]] void Stopped(const char* step);

  std::string service_;
  std::chrono::milliseconds timeout_{30000};
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds deadlineSpan_{0};  // the operation's time-out, for the error text
  std::string where_;  // "host:port"
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;  // bytes read past the last line
  bool connected_ = false;
  std::atomic<bool> aborted_{false};
};

}  // namespace velora

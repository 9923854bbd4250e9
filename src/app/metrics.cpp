#include "app/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/status.h"
#include "common/common.h"

namespace velora {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;


// Each connection carries exactly one reply, hence "Connection: close". The Allow header is added
// only to 405 replies.
std::string Reply(int code, std::string_view reason, const std::string& body, std::string_view type) {
  std::ostringstream out;
  out << "HTTP/1.1 " << code << " " << reason << "\r\nContent-Type: " << type
      << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n";
  if (code == 405) out << "Allow: GET\r\n";
  out << "\r\n" << body;
  return out.str();
}

}  // namespace

std::string MetricsHttpResponse(std::string_view request, const TvlMetrics& metrics) {
  // Only the request line is parsed. It needs a CRLF, two spaces and a protocol starting with
  // "HTTP/1.". For "GET /metrics?x=1 HTTP/1.1" the method is GET and the target, with its query
  // dropped, is "/metrics".
  const std::size_t end = request.find("\r\n");
  const std::string_view line = request.substr(0, end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (end == std::string_view::npos || sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return Reply(400, "Bad Request", "bad request\n", "text/plain");
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "GET" && method != "HEAD") return Reply(405, "Method Not Allowed", "only GET\n", "text/plain");
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return Reply(404, "Not Found", "not found; try /metrics\n", "text/plain");
  std::string reply = Reply(200, "OK", metrics.Exposition(), "text/plain; version=0.0.4; charset=utf-8");
  // A HEAD reply keeps the Content-Length of the body but is cut just after the blank line.
  if (method == "HEAD") reply.erase(reply.find("\r\n\r\n") + 4);
  return reply;
}

// One client connection: the request arriving, then the reply leaving, all
// before the connection's deadline.
struct TvlMetricsServer::TConnection {
  explicit TConnection(int socket) : fd(socket) {}
  ~TConnection() {
    if (fd >= 0) ::close(fd);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  int fd;
  // The deadline starts when the connection is accepted, so a slow client is dropped
  // kRequestDeadline later, whatever stage it has reached.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  std::string request;
  std::string reply;  // set once the request is whole
  std::size_t sent = 0;
  bool done = false;  // to be closed
};

struct TvlMetricsServer::TImpl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::unique_ptr<TConnection>> connections;
};

TvlMetricsServer::TvlMetricsServer(TvlMetrics& metrics, int port, std::function<void()> beforeScrape)
    : metrics_(metrics), beforeScrape_(std::move(beforeScrape)), impl_(std::make_unique<TImpl>()) {
  // Port 0 is accepted and lets the system choose. The port actually bound is read back into port_
  // below.
  if (port < 0 || port > 65535) throw std::runtime_error("metrics port " + std::to_string(port) + " out of range");
  boost::system::error_code ec;
  // The server listens only on the loopback address.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(where.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(where, ec);
  if (!ec) impl_->acceptor.listen(16, ec);
  // A non-blocking listener makes accept4 in Accept fail once the backlog is empty, which ends its
  // loop.
  if (!ec) impl_->acceptor.non_blocking(true, ec);
  if (ec) {
    throw std::runtime_error("the metrics endpoint cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             ec.message());
  }
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

TvlMetricsServer::~TvlMetricsServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  impl_->connections.clear();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void TvlMetricsServer::Accept() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(impl_->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing more waiting (or a transient failure)
    auto connection = std::make_unique<TConnection>(fd);
    if (peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
      ++refused_;
      continue;
    }
    // Beyond kMaxConnections a new socket is closed at once, without being counted.
    if (impl_->connections.size() >= kMaxConnections) continue;  // closed: too many at once
    impl_->connections.push_back(std::move(connection));
  }
}

void TvlMetricsServer::Answer(TConnection& c) {
  if (beforeScrape_) {
    try {
      // Any std::exception from the refresh is swallowed, and the reply is built from the gauges
      // as they stand.
      beforeScrape_();
    } catch (const std::exception&) {
      // Stale gauges are better than no answer.
    }
  }
  c.reply = MetricsHttpResponse(c.request, metrics_);
}

void TvlMetricsServer::Read(TConnection& c) {
  char block[2048];
  for (;;) {
    // room is never zero at recv, because the loop stops as soon as the request reaches
    // kMaxRequest.
    const std::size_t room = kMaxRequest - c.request.size();
    const ssize_t n = ::recv(c.fd, block, std::min(room, sizeof block), 0);
    if (n > 0) {
      c.request.append(block, static_cast<std::size_t>(n));
      if (c.request.find("\r\n\r\n") != std::string::npos || c.request.size() >= kMaxRequest) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more later
    if (n < 0 && errno == EINTR) continue;
    // The client closed its side (or failed): answer what came when it holds
    // a request line, else give up on it.
    if (n < 0 || c.request.find("\r\n") == std::string::npos) {
      c.done = true;
      return;
    }
    break;
  }
  // A full buffer with no line end holds no request line, so the connection is dropped without a
  // reply.
  if (c.request.size() >= kMaxRequest && c.request.find("\r\n") == std::string::npos) {
    c.done = true;
    return;
  }
  Answer(c);
}

void TvlMetricsServer::Write(TConnection& c) {
  while (c.sent < c.reply.size()) {
    // MSG_NOSIGNAL makes a vanished peer produce an error, which ends the connection, instead of a
    // SIGPIPE.
    const ssize_t n = ::send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more later
    c.done = true;
    return;
  }
  ::shutdown(c.fd, SHUT_RDWR);
  c.done = true;
}

void TvlMetricsServer::Serve() {
  using Clock = std::chrono::steady_clock;
  const int listener = impl_->acceptor.native_handle();
  std::vector<pollfd> waits;
  while (!stopping_) {
    auto& connections = impl_->connections;
    waits.clear();
    waits.push_back({listener, POLLIN, 0});
    // poll wakes at least every kStopCheck to see stopping_, and earlier at the nearest connection
    // deadline.
    auto wake = Clock::now() + kStopCheck;
    for (const auto& c : connections) {
      // Entry i of waits belongs to connections[i - 1]. It waits for input until a reply exists,
      // then for room to write.
      waits.push_back({c->fd, static_cast<short>(c->reply.empty() ? POLLIN : POLLOUT), 0});
      wake = std::min(wake, c->deadline);
    }
    // The wait is rounded up so a deadline a few microseconds away does not become a zero-timeout
    // busy loop. A passed deadline gives 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - Clock::now(), Clock::duration{0}));
    const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      for (std::size_t i = 1; i < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        TConnection& c = *connections[i - 1];
        // A request that completes in Read gets its reply written in the same pass when the socket
        // takes it.
        if (c.reply.empty()) Read(c);
        if (!c.done && !c.reply.empty()) Write(c);
      }
    }
    const auto now = Clock::now();
    // Connections are removed only after the waits loop, so its indices stay valid. New
    // connections are accepted after removal and are first polled next round.
    std::erase_if(connections, [now](const std::unique_ptr<TConnection>& c) { return c->done || now >= c->deadline; });
    if (ready > 0 && (waits[0].revents & POLLIN) != 0) Accept();
  }
}

void SetStatusGauges(const TvlNodeStatus& status, TvlMetrics& metrics) {
  for (const TvlProfileStatus& p : status.profiles) {
    // Every gauge of a profile carries its profile label; queue gauges add a queue label.
    const std::string profile = Label("profile", p.name);
    for (const TvlQueueStatus& q : p.queues) {
      metrics.Set("velora_queue_length", "Items waiting in a queue of a profile", q.count,
                  profile + "," + Label("queue", q.name));
      metrics.Set("velora_queue_oldest_age_seconds", "Age of the oldest item of a queue (0 when empty)",
                  q.oldestAgeSeconds < 0 ? 0 : static_cast<double>(q.oldestAgeSeconds),
                  profile + "," + Label("queue", q.name));
    }
    metrics.Set("velora_undeliverable_documents", "Documents refused into the undeliverable folder",
                p.undeliverable, profile);
    metrics.Set("velora_rejected_messages", "Received files that could not be read", p.rejected, profile);
    for (const TvlCertificateStatus& c : p.certificates) {
      // A certificate that is not present gets no gauge at all rather than a made-up number of
      // days.
      if (!c.present) continue;
      metrics.Set("velora_certificate_days_left", "Whole days until a certificate ends (negative once ended)",
                  c.daysLeft, profile + "," + Label("kind", c.kind));
    }
    if (p.lastCycle) {
      metrics.Set("velora_cycle_duration_seconds", "Duration of the last background cycle",
                  static_cast<double>(p.lastCycle->durationMs) / 1000.0, profile);
      metrics.Set("velora_cycle_last_time_seconds", "When the last background cycle ended (Unix time)",
                  static_cast<double>(p.lastCycle->time), profile);
    }
  }
  // This gauge has no labels: one value for the whole node.
  metrics.Set("velora_health", "Verdict of velora status: 0 healthy, 1 warning, 2 failing",
              static_cast<int>(status.health));
}

int MetricsPortSetting(const std::string& home) {
  const std::string path = IncludeTrailingPathDelimiter(home) + "velora.settings";
  if (!FileExists(path)) return 0;
  try {
    // 0 is returned when the settings file is missing, the value cannot be read or parsed, or it
    // falls outside 1 to 65535.
    const int port = DigitsValue(Trim(ValueFor(ReadAnsiLines(path), "MetricsPort")));
    return port > 0 && port <= 65535 ? port : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace velora

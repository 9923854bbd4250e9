#include "app/metrics.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <sstream>
#include <stdexcept>

#include "app/status.h"
#include "common/common.h"

namespace velora {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxRequest = 8192;
constexpr int kSocketTimeoutSeconds = 5;

std::string Reply(int code, std::string_view reason, const std::string& body, std::string_view type) {
  std::ostringstream out;
  out << "HTTP/1.1 " << code << " " << reason << "\r\nContent-Type: " << type
      << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n";
  if (code == 405) out << "Allow: GET\r\n";
  out << "\r\n" << body;
  return out.str();
}

void SetTimeouts(int fd) {
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string MetricsHttpResponse(std::string_view request, const TvlMetrics& metrics) {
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
  if (method == "HEAD") reply.erase(reply.find("\r\n\r\n") + 4);
  return reply;
}

struct TvlMetricsServer::TImpl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

TvlMetricsServer::TvlMetricsServer(TvlMetrics& metrics, int port, std::function<void()> beforeScrape)
    : metrics_(metrics), beforeScrape_(std::move(beforeScrape)), impl_(std::make_unique<TImpl>()) {
  if (port < 0 || port > 65535) throw std::runtime_error("metrics port " + std::to_string(port) + " out of range");
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(where.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(where, ec);
  if (!ec) impl_->acceptor.listen(16, ec);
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
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void TvlMetricsServer::Serve() {
  const int fd = impl_->acceptor.native_handle();
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    boost::system::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    if (ec) continue;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || !peer.address().is_loopback()) {
      ++refused_;
      socket.close(ec);
      continue;
    }
    socket.non_blocking(false, ec);
    SetTimeouts(socket.native_handle());
    asio::streambuf buffer(kMaxRequest);
    asio::read_until(socket, buffer, "\r\n\r\n", ec);
    std::string request(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    if (ec && request.find("\r\n") == std::string::npos) {
      socket.close(ec);
      continue;
    }
    if (beforeScrape_) {
      try {
        beforeScrape_();
      } catch (const std::exception&) {
        // Stale gauges are better than no answer.
      }
    }
    asio::write(socket, asio::buffer(MetricsHttpResponse(request, metrics_)), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
}

void SetStatusGauges(const TvlNodeStatus& status, TvlMetrics& metrics) {
  for (const TvlProfileStatus& p : status.profiles) {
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
  metrics.Set("velora_health", "Verdict of velora status: 0 healthy, 1 warning, 2 failing",
              static_cast<int>(status.health));
}

int MetricsPortSetting(const std::string& home) {
  const std::string path = IncludeTrailingPathDelimiter(home) + "velora.settings";
  if (!FileExists(path)) return 0;
  try {
    const int port = DigitsValue(Trim(ValueFor(ReadAnsiLines(path), "MetricsPort")));
    return port > 0 && port <= 65535 ? port : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace velora

// The metrics registry and its loopback listener, read with a plain socket
// client as a monitoring system would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/metrics.h"
#include "app/status.h"
#include "support.h"

namespace velora {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using test::LoopbackExchange;

TEST(Metrics, ExpositionFormat) {
  TvlMetrics m;
  m.Add(kMetricSealed, "Documents sealed");
  m.Add(kMetricSealed, "Documents sealed", 2);
  m.Add(kMetricRefused, "Messages refused", 1, Label("reason", "bad \"sig\"\n"));
  m.Set("velora_queue_length", "Queue", 4, Label("queue", "outbox"));
  m.Set("velora_queue_length", "Queue", 3, Label("queue", "outbox"));
  EXPECT_EQ(m.Value(kMetricSealed), 3);
  const std::string text = m.Exposition();
  EXPECT_TRUE(Has(text, "# HELP velora_messages_sealed_total Documents sealed\n"
                        "# TYPE velora_messages_sealed_total counter\n"
                        "velora_messages_sealed_total 3\n"))
      << text;
  EXPECT_TRUE(Has(text, "velora_messages_refused_total{reason=\"bad \\\"sig\\\"\\n\"} 1\n")) << text;
  EXPECT_TRUE(Has(text, "# TYPE velora_queue_length gauge\nvelora_queue_length{queue=\"outbox\"} 3\n")) << text;
}

TEST(Metrics, HttpAnswers) {
  TvlMetrics m;
  m.Add(kMetricSent, "Sent");
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
      {"GET /../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400"},
      {"garbage", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    const std::string reply = MetricsHttpResponse(c.request, m);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.request << "\n" << reply;
    EXPECT_TRUE(Has(reply, "Connection: close")) << reply;
  }
  EXPECT_TRUE(Has(MetricsHttpResponse("GET /metrics HTTP/1.1\r\n\r\n", m), "velora_messages_sent_total 1\n"));
}

TEST(Metrics, LoopbackListenerShowsTheCountersMoving) {
  TvlMetrics m;
  int scrapes = 0;
  TvlMetricsServer server(m, 0, [&] { m.Set("velora_scrapes", "Scrapes", ++scrapes); });
  ASSERT_GT(server.Port(), 0);
  m.Add(kMetricDelivered, "Delivered");
  std::string reply = LoopbackExchange(server.Port(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  EXPECT_TRUE(Has(reply, "text/plain; version=0.0.4")) << reply;
  EXPECT_TRUE(Has(reply, "velora_messages_delivered_total 1\n")) << reply;
  EXPECT_TRUE(Has(reply, "velora_scrapes 1\n")) << reply;

  m.Add(kMetricDelivered, "Delivered");
  reply = LoopbackExchange(server.Port(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(Has(reply, "velora_messages_delivered_total 2\n")) << reply;
  EXPECT_EQ(LoopbackExchange(server.Port(), "DELETE /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
  // A client that sends nothing and closes does not stop the listener.
  LoopbackExchange(server.Port(), "");
  EXPECT_TRUE(Has(LoopbackExchange(server.Port(), "GET /metrics HTTP/1.1\r\n\r\n"), "200 OK"));
  EXPECT_EQ(server.Refused(), 0);
}

TEST(Metrics, ListensOnLoopbackOnly) {
  TvlMetrics m;
  TvlMetricsServer server(m, 0);
  // The socket is bound to 127.0.0.1: another local address of this machine
  // (127.0.0.2 is loopback too on Linux, but not the bound address) is not served.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Nor is any address of this machine that another host could reach.
  ifaddrs* interfaces = nullptr;
  int outside = 0;
  if (::getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_in there = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if ((ntohl(there.sin_addr.s_addr) >> 24) == 127) continue;
      there.sin_port = htons(static_cast<uint16_t>(server.Port()));
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&there), sizeof there), 0) << i->ifa_name;
      ::close(s);
      ++outside;
    }
    ::freeifaddrs(interfaces);
  }
  if (outside == 0) std::cout << "[ NOTE ] no address outside loopback on this machine to try\n";
  // A port that is taken is a clear error.
  EXPECT_THROW(TvlMetricsServer(m, server.Port()), std::runtime_error);
}

// A local client that connects and sends its bytes one every 300 ms (none,
// for a silent one), until told to stop or the listener closes on it.
class TricklingClient {
 public:
  TricklingClient(int port, std::string bytes) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      size_t sent = 0;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 300) > 0) {
          char c;
          if (::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0) {  // the listener let go of us
            closedAfter_ = std::chrono::steady_clock::now() - started_;
            closed_ = true;
            return;
          }
        }
        if (sent < bytes.size() && ::send(fd_, &bytes[sent], 1, MSG_NOSIGNAL) == 1) ++sent;
      }
    });
  }
  ~TricklingClient() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool closed() const { return closed_; }
  std::chrono::steady_clock::duration closedAfter() const { return closedAfter_; }

 private:
  int fd_;
  bool connected_ = false;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::chrono::steady_clock::duration closedAfter_{};
  std::thread thread_;
};

// Local clients that trickle or say nothing neither keep a scrape waiting nor
// hold the listener's stop; each is let go at its request's deadline.
TEST(Metrics, TricklingClientsNeitherBlockScrapesNorDelayTheStop) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  TvlMetrics m;
  m.Add(kMetricDelivered, "Delivered");
  auto server = std::make_unique<TvlMetricsServer>(m, 0);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::vector<std::string> clients = {
      "",                                       // connects and says nothing
      request,                                  // a whole request, a byte every 300 ms
      "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(200, 'a'),  // a header that never ends
  };
  std::vector<std::unique_ptr<TricklingClient>> slow;
  for (const std::string& bytes : clients) {
    slow.push_back(std::make_unique<TricklingClient>(server->Port(), bytes));
    ASSERT_TRUE(slow.back()->connected());
  }
  std::this_thread::sleep_for(700ms);  // each has begun its trickle
  for (int scrape = 0; scrape < 3; ++scrape) {
    const auto started = Clock::now();
    const std::string reply = LoopbackExchange(server->Port(), request);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
    EXPECT_TRUE(Has(reply, "velora_messages_delivered_total 1\n")) << reply;
    EXPECT_LT(Clock::now() - started, 2s) << "scrape " << scrape;
  }
  // Each slow client is closed at the deadline of its request.
  for (size_t i = 0; i < slow.size(); ++i) {
    const auto until = Clock::now() + TvlMetricsServer::kRequestDeadline + 3s;
    while (!slow[i]->closed() && Clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(slow[i]->closed()) << "client " << i;
    EXPECT_LT(slow[i]->closedAfter(), TvlMetricsServer::kRequestDeadline + 2s) << "client " << i;
  }
  // A stop while a client trickles takes effect at once.
  TricklingClient late(server->Port(), request);
  std::this_thread::sleep_for(700ms);
  const auto stopping = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - stopping, 2s);
}

TEST(Metrics, GaugesFromAStatus) {
  TvlNodeStatus status;
  TvlProfileStatus p;
  p.name = "sunrise";
  p.queues.push_back({"outbox", "", 2, 30});
  TvlCertificateStatus c;
  c.kind = "TLS";
  c.present = true;
  c.daysLeft = 12;
  p.certificates.push_back(c);
  p.lastCycle = TvlCycleState{1000, "ok", 0, 250};
  status.profiles.push_back(p);
  status.health = TvlHealth::Warning;
  TvlMetrics m;
  SetStatusGauges(status, m);
  const std::string text = m.Exposition();
  EXPECT_TRUE(Has(text, "velora_queue_length{profile=\"sunrise\",queue=\"outbox\"} 2\n")) << text;
  EXPECT_TRUE(Has(text, "velora_certificate_days_left{profile=\"sunrise\",kind=\"TLS\"} 12\n")) << text;
  EXPECT_TRUE(Has(text, "velora_cycle_duration_seconds{profile=\"sunrise\"} 0.25\n")) << text;
  EXPECT_TRUE(Has(text, "velora_health 1\n")) << text;
}

TEST(Metrics, PortSetting) {
  test::TempDir dir;
  EXPECT_EQ(MetricsPortSetting(dir.path()), 0);
  test::WriteFile(dir.file("velora.settings"), "MetricsPort=9464\r\n");
  EXPECT_EQ(MetricsPortSetting(dir.path()), 9464);
  test::WriteFile(dir.file("velora.settings"), "MetricsPort=99999\r\n");
  EXPECT_EQ(MetricsPortSetting(dir.path()), 0);
}

}  // namespace
}  // namespace velora

// Metrics of a running node for a monitoring system: a tiny HTTP listener
// that answers GET /metrics with the node's registry (common/nodemetrics.h:
// messages sealed, sent, delivered, received, refused by reason, retries) in
// the Prometheus text format, and the gauges a status gives (queue lengths,
// certificate days left, cycle duration).
//
// The listener is off unless the node starts it. It binds to 127.0.0.1 only
// and closes any connection whose peer is not a loopback address; it needs no
// login because what it shows is counts, never patient data or identifiers
// beyond the profile names.
//
// Threads: the listener runs one thread of its own, which serves up to 32
// connections at once without blocking on any: each must send its request
// (at most 8 KB) and take the answer within 5 seconds of connecting, however
// slowly it trickles, and is closed then. A stop takes effect within 200 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/nodemetrics.h"

namespace velora {

// The answer to one HTTP request text (what arrived, up to the blank line):
// GET /metrics gives 200 with the exposition; another path 404; another
// method 405; anything unreadable 400. Always "Connection: close". Testable
// without a socket.
std::string MetricsHttpResponse(std::string_view request, const TvlMetrics& metrics);

class TvlMetricsServer {
 public:
  // Binds 127.0.0.1:port (0: a free port) and starts serving. beforeScrape,
  // when set, runs on the listener thread before each answer (to refresh the
  // gauges). Throws std::runtime_error when the port cannot be bound.
  TvlMetricsServer(TvlMetrics& metrics, int port, std::function<void()> beforeScrape = {});
  // Stops the thread and closes the socket.
  ~TvlMetricsServer();
  TvlMetricsServer(const TvlMetricsServer&) = delete;
  TvlMetricsServer& operator=(const TvlMetricsServer&) = delete;

  int Port() const { return port_; }
  // Connections closed because their peer was not a loopback address.
  int Refused() const { return refused_.load(); }

  // What each connection is allowed (see above).
  static constexpr std::size_t kMaxRequest = 8192;
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::chrono::milliseconds kRequestDeadline{5000};
  static constexpr std::chrono::milliseconds kStopCheck{200};

 private:
  struct TImpl;
  struct TConnection;
  void Serve();
  void Accept();
  void Read(TConnection& c);
  void Answer(TConnection& c);
  void Write(TConnection& c);
  TvlMetrics& metrics_;
  std::function<void()> beforeScrape_;
  std::unique_ptr<TImpl> impl_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

struct TvlNodeStatus;
// Sets the gauges that a status gives: queue lengths and the age of their
// oldest item, undeliverable and rejected counts, certificate days left, the
// last cycle's duration and time, and the verdict.
void SetStatusGauges(const TvlNodeStatus& status, TvlMetrics& metrics);

// The metrics port setting: "MetricsPort" of home's velora.settings; 0 (off)
// when absent or not a port number.
int MetricsPortSetting(const std::string& home);

}  // namespace velora

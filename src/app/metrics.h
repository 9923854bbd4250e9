// Metrics of a running node for a monitoring system: a registry of counters
// and gauges (messages sealed, sent, delivered, received, refused by reason,
// retries, queue lengths, certificate days left, cycle duration), and a tiny
// HTTP listener that answers GET /metrics with them in the Prometheus text
// format.
//
// The listener is off unless the node starts it. It binds to 127.0.0.1 only
// and closes any connection whose peer is not a loopback address; it needs no
// login because what it shows is counts, never patient data or identifiers
// beyond the profile names.
//
// Threads: the registry is safe from any thread (one mutex guards its
// values). The listener runs one thread of its own and serves one connection
// at a time, each bounded in size and time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velora {

class TvlMetrics {
 public:
  enum class TKind { Counter, Gauge };

  // Adds delta to a counter (created at 0). labels: Prometheus label pairs
  // without braces, e.g. reason="certificate"; values are escaped here when
  // given through Label().
  void Add(const std::string& name, const std::string& help, double delta = 1, const std::string& labels = "");
  // Sets a gauge.
  void Set(const std::string& name, const std::string& help, double value, const std::string& labels = "");
  // The value, 0 when never set.
  double Value(const std::string& name, const std::string& labels = "") const;
  // The exposition: "# HELP", "# TYPE" and one line per label set, names
  // sorted.
  std::string Exposition() const;

 private:
  struct TFamily {
    std::string help;
    TKind kind = TKind::Counter;
    std::map<std::string, double> values;  // by label text
  };
  void Put(const std::string& name, const std::string& help, TKind kind, double value, const std::string& labels,
           bool add);
  mutable std::mutex valuesMutex_;
  std::map<std::string, TFamily> families_;  // guarded by valuesMutex_
};

// name="value" with the value escaped for the exposition format.
std::string Label(std::string_view name, std::string_view value);

// The node's registry, shared by the cycle, the sending and receiving steps
// and the listener.
TvlMetrics& NodeMetrics();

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

 private:
  struct TImpl;
  void Serve();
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

// Counter names the node's steps add to (labels in brackets).
inline constexpr const char* kMetricSealed = "velora_messages_sealed_total";
inline constexpr const char* kMetricSent = "velora_messages_sent_total";
inline constexpr const char* kMetricDelivered = "velora_messages_delivered_total";
inline constexpr const char* kMetricReceived = "velora_messages_received_total";
inline constexpr const char* kMetricRefused = "velora_messages_refused_total";  // [reason]
inline constexpr const char* kMetricRetries = "velora_retries_total";

// The metrics port setting: "MetricsPort" of home's velora.settings; 0 (off)
// when absent or not a port number.
int MetricsPortSetting(const std::string& home);

}  // namespace velora

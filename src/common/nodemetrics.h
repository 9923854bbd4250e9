// The node's counters and gauges for a monitoring system: a registry that the
// sending, receiving and serving steps add to as things happen (messages
// sealed, sent, delivered, received, refused by reason, retries), read by the
// metrics listener of the application in the Prometheus text format.
//
// Counting costs a lock and a map look-up and never fails the step that
// counts; nothing is shown unless the node serves its metrics.
//
// Threads: safe from any thread (one mutex guards the values).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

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

// The node's registry, shared by the cycle, the sending and receiving steps,
// the endpoints and the listener.
TvlMetrics& NodeMetrics();

// Counter names the node's steps add to (labels in brackets; every one has
// [profile]).
inline constexpr const char* kMetricSealed = "velora_messages_sealed_total";
inline constexpr const char* kMetricSent = "velora_messages_sent_total";             // first post of a deliver request
inline constexpr const char* kMetricDelivered = "velora_messages_delivered_total";   // receiver answered ok
inline constexpr const char* kMetricReceived = "velora_messages_received_total";
inline constexpr const char* kMetricRefused = "velora_messages_refused_total";       // [reason]
inline constexpr const char* kMetricRetries = "velora_retries_total";                // [record]

// Reasons of kMetricRefused: a document of ours that became undeliverable...
inline constexpr const char* kRefusedSenderCertificate = "sender_certificate";
inline constexpr const char* kRefusedReceiverCertificate = "receiver_certificate";
inline constexpr const char* kRefusedRecipient = "recipient";
inline constexpr const char* kRefusedServiceCategory = "service_category";
inline constexpr const char* kRefusedSealing = "sealing";
inline constexpr const char* kRefusedPermanentFault = "permanent_fault";  // the receiver's endpoint refused it
inline constexpr const char* kRefusedRetriesExpired = "retries_expired";
inline constexpr const char* kRefusedByReceiver = "receiver_error";       // its transport response says Error
inline constexpr const char* kRefusedNotOpened = "receiver_warning";      // ... or Warning
// ... or a received message that we refused.
inline constexpr const char* kRefusedUnreadable = "unreadable";
inline constexpr const char* kRefusedSignature = "signature";
inline constexpr const char* kRefusedDecryption = "decryption";

// Adds one to the counter name of the node's registry for the profile, with
// the label labelName=labelValue after the profile's when labelName is given.
// Known counter names carry their help text; never throws.
void CountNodeEvent(const char* name, std::string_view profile, std::string_view labelName = {},
                    std::string_view labelValue = {});

}  // namespace velora

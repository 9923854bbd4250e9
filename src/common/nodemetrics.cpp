/*
 * Keeps metric families in a map from name to help text, kind and values per label set, all under
 * one mutex, and renders them in the Prometheus text format. Add and Set both go through Put.
 * CountNodeEvent builds the label text with Label, takes the help text from the table of known
 * counters and adds one to the shared NodeMetrics registry.
 */
#include "common/nodemetrics.h"

#include <cmath>
#include <cstdio>
#include <exception>

namespace velora {
namespace {

// Whole values below 1e15 print without decimals (3 gives "3"); others print with six significant
// digits (0.1234567 gives "0.123457").
std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.6g", v);
  }
  return buf;
}

// Only backslash and line break are escaped, which is all that HELP text needs; quotes stay as
// they are.
std::string HelpText(const std::string& help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

struct KnownCounter {
  const char* name;
  const char* help;
};
constexpr KnownCounter kKnownCounters[] = {
    {kMetricSealed, "New documents handed to sealing"},
    {kMetricSent, "Deliver requests posted for the first time"},
    {kMetricDelivered, "Deliver requests the receiver's endpoint accepted (ok or duplicate)"},
    {kMetricReceived, "Received messages opened"},
    {kMetricRefused, "Messages refused, ours by the receiver or on the way, or received ones by us, by reason"},
    {kMetricRetries, "Posts of queued records after their first attempt, by kind of record"},
};

}  // namespace

void TvlMetrics::Put(const std::string& name, const std::string& help, TKind kind, double value,
                     const std::string& labels, bool add) {
  std::lock_guard lock(valuesMutex_);
  TFamily& f = families_[name];
  // The first call with a non-empty help sets both help and kind; later calls change neither, so
  // an Add on a family first made by Set leaves it a gauge.
  if (f.help.empty()) {
    f.help = help;
    f.kind = kind;
  }
  // operator[] creates a missing entry at 0, so a first Add of 3 yields 3.
  double& v = f.values[labels];
  v = add ? v + value : value;
}

void TvlMetrics::Add(const std::string& name, const std::string& help, double delta, const std::string& labels) {
  Put(name, help, TKind::Counter, delta, labels, true);
}

void TvlMetrics::Set(const std::string& name, const std::string& help, double value, const std::string& labels) {
  Put(name, help, TKind::Gauge, value, labels, false);
}

double TvlMetrics::Value(const std::string& name, const std::string& labels) const {
  std::lock_guard lock(valuesMutex_);
  const auto f = families_.find(name);
  if (f == families_.end()) return 0;
  const auto v = f->second.values.find(labels);
  return v == f->second.values.end() ? 0 : v->second;
}

std::string TvlMetrics::Exposition() const {
  std::lock_guard lock(valuesMutex_);
  std::string out;
  for (const auto& [name, f] : families_) {
    out += "# HELP " + name + " " + HelpText(f.help) + "\n";
    out += "# TYPE " + name + (f.kind == TKind::Counter ? " counter\n" : " gauge\n");
    // std::map iterates in key order, so both families and label sets come out sorted by their
    // text.
    for (const auto& [labels, value] : f.values) {
      out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + Number(value) + "\n";
    }
  }
  return out;
}

std::string Label(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

TvlMetrics& NodeMetrics() {
  // A function-local static is built on first use, and its initialisation is thread-safe.
  static TvlMetrics metrics;
  return metrics;
}

void CountNodeEvent(const char* name, std::string_view profile, std::string_view labelName,
                    std::string_view labelValue) {
  try {
    std::string help = name;
    for (const KnownCounter& c : kKnownCounters) {
      // There is no break, so the last match wins; a name missing from the table uses the name
      // itself as its help.
      if (std::string_view(c.name) == name) help = c.help;
    }
    std::string labels = Label("profile", profile);
    // Example: profile p1 with reason signature gives profile="p1",reason="signature".
    if (!labelName.empty()) labels += "," + Label(labelName, labelValue);
    NodeMetrics().Add(name, help, 1, labels);
  } catch (const std::exception&) {
    // Counting never fails the step that counts.
  }
}

}  // namespace velora

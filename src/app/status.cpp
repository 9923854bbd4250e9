/*
 * Gathers a start folder's health for the status report and for certificate warnings.
 * ProfileStatus opens each profile read-only and measures its certificates and queue folders;
 * CollectNodeStatus adds the run state, the servers file and the trust store, and every finding
 * goes through Add, which raises the node's health to the worst level seen. StatusText and
 * StatusJson render the same TvlNodeStatus as lines or as one JSON object. The small state files
 * (cycle.state in a mailbox folder, run.state and certwarn.state in the start folder) are
 * name=value lines read back leniently: a missing, unreadable or malformed file reads as absent.
 */
#include "app/status.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "common/common.h"
#include "identity/profile.h"
#include "pki/certinfo.h"
#include "pki/truststore.h"

namespace velora {
namespace {

// Seconds in a day, used for whole-day certificate counts and for age text.
constexpr std::int64_t kDay = 86400;

std::int64_t SystemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string Slash(const std::string& folder) { return IncludeTrailingPathDelimiter(folder); }

// name=value lines of a small state file; empty when missing or unreadable.
std::vector<std::string> ReadStateLines(const std::string& path) {
  // A missing file and one that cannot be read both give no lines, so callers only ever see absent
  // values, never an exception.
  if (!FileExists(path)) return {};
  try {
    return ReadAnsiLines(path);
  } catch (const std::exception&) {
    return {};
  }
}

void WriteStateLines(const std::string& path, const std::vector<std::string>& lines) {
  WriteAnsiLinesAtomic(path, lines);
}

// A whole number, or fallback when the text is not one.
std::int64_t Number(const std::string& text, std::int64_t fallback) {
  const std::string t = Trim(text);
  if (t.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  // Leading and trailing blanks are trimmed first; trailing text such as "12x", or a value out of
  // range (errno set), gives the fallback rather than a partial number.
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return fallback;
  return v;
}

// No control characters in what goes into a state file or a report line.
std::string Clean(const std::string& text) {
  std::string out;
  // Each control byte, line breaks and tabs included, becomes '?', so a value can never split a
  // name=value line or a report line; bytes 0x80 and above pass unchanged.
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

std::string UtcText(std::int64_t seconds) {
  // Zero or a negative time prints as "never", so an unknown start or cycle time reads plainly.
  if (seconds <= 0) return "never";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string LocalDay(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string AgeText(std::int64_t seconds) {
  // The unit is chosen by size and the value rounded down: 90 gives "90 s", 5400 gives "90 min",
  // 90000 gives "25 h", 200000 gives "2 days".
  if (seconds < 0) return "-";
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * kDay) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / kDay) + " days";
}

std::int64_t FileMTime(const std::string& path) {
  struct stat st {};
  // 0 when the file cannot be stat'ed; callers treat 0 as an unknown time.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

int CountFiles(const std::string& folder) { return static_cast<int>(ListQueueFiles(folder, "*").size()); }

TvlQueueStatus Queue(const std::string& name, const std::string& folder, const char* pattern, std::int64_t now) {
  TvlQueueStatus q;
  q.name = name;
  q.folder = folder;
  const std::vector<std::string> files = ListQueueFiles(folder, pattern);
  q.count = static_cast<int>(files.size());
  if (!files.empty()) {
    // Oldest first by modification time.
    const std::int64_t m = FileMTime(files.front());
    // An unknown time (0) or a modification time in the future gives an age of 0 rather than a
    // negative one.
    q.oldestAgeSeconds = m > 0 && now > m ? now - m : 0;
  }
  return q;
}

std::string ExpiredNote(int daysAgo) {
  // daysAgo comes from the day count rounded toward zero, so 0 means less than a whole day past
  // expiry: 3600 s past gives "expired less than a day ago".
  if (daysAgo <= 0) return "expired less than a day ago";
  return "expired " + std::to_string(daysAgo) + (daysAgo == 1 ? " day ago" : " days ago");
}

TvlCertificateStatus CertificateStatus(const std::string& kind, const TvlCredential& credential,
                                       const TvlStatusOptions& options, std::int64_t now) {
  TvlCertificateStatus c;
  c.kind = kind;
  const X509* cert = credential.Certificate();
  // A missing certificate is failing and leaves present false, so both printers skip its subject
  // and dates.
  if (cert == nullptr) {
    c.health = TvlHealth::Failing;
    c.note = "missing";
    return c;
  }
  c.present = true;
  c.subject = Clean(getCertSubject(cert));
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
  std::tm tm{};
  // A notAfter that cannot be converted makes the certificate failing; notAfter and daysLeft keep
  // their initial values.
  if (notAfter == nullptr || ASN1_TIME_to_tm(notAfter, &tm) != 1) {
    c.health = TvlHealth::Failing;
    c.note = "unreadable validity";
    return c;
  }
  // timegm reads the broken-down time as UTC.
  c.notAfter = static_cast<std::int64_t>(timegm(&tm));
  // left is negative once expired: 129600 s left gives daysLeft 1, and 129600 s past gives -1.
  const std::int64_t left = c.notAfter - now;
  // Whole days, rounded down either way: a day left or gone counts once it is whole.
  c.daysLeft = static_cast<int>(left >= 0 ? left / kDay : -(-left / kDay));
  std::tm from{};
  // notYet stays false when notBefore is absent or unreadable, so only a readable start in the
  // future marks the certificate.
  const bool notYet = notBefore != nullptr && ASN1_TIME_to_tm(notBefore, &from) == 1 &&
                      static_cast<std::int64_t>(timegm(&from)) > now;
  // Order matters: expiry wins over not-yet-valid, then less than a whole day left warns as
  // "expires today", then fewer days than certificateWarningDays warn; otherwise health is left as
  // initialised.
  if (left < 0) {
    c.health = TvlHealth::Failing;
    c.note = ExpiredNote(-c.daysLeft);
  } else if (notYet) {
    c.health = TvlHealth::Failing;
    c.note = "not yet valid";
  } else if (c.daysLeft == 0) {
    c.health = TvlHealth::Warning;
    c.note = "expires today";
  } else if (c.daysLeft < options.certificateWarningDays) {
    c.health = TvlHealth::Warning;
    c.note = "expires in " + std::to_string(c.daysLeft) + (c.daysLeft == 1 ? " day" : " days");
  } else {
    c.note = "valid for " + std::to_string(c.daysLeft) + " days";
  }
  return c;
}

// The profiles of the start folder: every "*.yri", by name.
std::vector<std::string> ProfileNames(const std::string& home) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms make a missing or unreadable folder yield no names instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(home, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".yri") continue;
    const std::string stem = entry.path().stem().string();
    // Names starting with a dot are skipped.
    if (!stem.empty() && stem[0] != '.') names.push_back(stem);
  }
  // Sorted so profiles appear in the same order in every report and warning run.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads a profile with its certificates, read-only.
TvlProfileStatus ProfileStatus(const std::string& home, const std::string& name, const TvlStatusOptions& options,
                               std::int64_t now, std::unique_ptr<tlegacyVeloraProfile>* keep = nullptr) {
  TvlProfileStatus p;
  p.name = name;
  std::unique_ptr<tlegacyVeloraProfile> profile;
  try {
    profile = std::make_unique<tlegacyVeloraProfile>(home, name, true);
    p.userID = profile->userID;
    // A profile without an ACI record is reported like any failure to open it or load its
    // certificates: only the error is returned, with no certificates or queues.
    if (!profile->ACI) throw std::runtime_error("no ACI record");
    profile->ACI->LoadCertificates();
  } catch (const std::exception& e) {
    p.error = Clean(e.what());
    return p;
  }
  const uvlCredentials& creds = profile->ACI->Credentials;
  // Always these three entries, in this order, once the profile has opened.
  p.certificates.push_back(CertificateStatus("signing", creds.SigningCertificate(), options, now));
  p.certificates.push_back(CertificateStatus("encryption", creds.EncryptionCertificate(), options, now));
  p.certificates.push_back(CertificateStatus("TLS", creds.TLSCertificate(), options, now));
  try {
    const std::string outbound = OutboundFolder(*profile);
    p.queues.push_back(Queue("outbound", outbound, "*", now));
    p.queues.push_back(Queue("outbox", OutboxQueueFolder(*profile), "*.xml", now));
    // A retry rewrites its record: the age counts from when it was queued.
    for (const TOutboxRecord& r : ListOutbox(*profile)) {
      // A record without a first-queued date falls back to its file's modification time; the
      // outbox age becomes the largest of these and the folder-based age.
      const std::int64_t queued = r.firstQueued == kNoDate ? FileMTime(r.file) : LocalToUnix(r.firstQueued);
      if (queued > 0 && now > queued) {
        p.queues.back().oldestAgeSeconds = std::max(p.queues.back().oldestAgeSeconds, now - queued);
      }
    }
    p.queues.push_back(Queue("inbox", InboxQueueFolder(*profile), "*.xml", now));
    p.queues.push_back(Queue("transport responses", TransportResponseQueueFolder(*profile), "*.xml", now));
    // Undeliverable documents and rejected files are counted but not aged, and they are not in the
    // queues list, so the queue-age warning never covers them.
    p.undeliverable = CountFiles(outbound + "undeliverable/");
    p.rejected = CountFiles(MailboxFolder(*profile) + "inbox/rejected/");
    // Anything thrown while reading the folders becomes the profile's error, keeping the
    // certificates and the queues gathered so far.
    p.lastCycle = ReadCycleState(MailboxFolder(*profile));
  } catch (const std::exception& e) {
    p.error = Clean(e.what());
  }
  // keep, when given, receives the opened profile even if reading its folders failed; an early
  // return after a failed open leaves it untouched.
  if (keep != nullptr) *keep = std::move(profile);
  return p;
}

// The endpoint blocks of the servers file (name=value lines, blocks separated
// by empty lines, "#" and ";" comments).
std::vector<std::vector<std::string>> ServerBlocks(const std::string& path) {
  // Same block splitting as ReadServersFile but lenient: an unreadable file gives no blocks and a
  // line without '=' is skipped instead of throwing, so a damaged servers file never stops a
  // status report.
  std::vector<std::vector<std::string>> blocks(1);
  for (const std::string& raw : ReadStateLines(path)) {
    const std::string line = Trim(raw);
    if (line.empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    if (line[0] == '#' || line[0] == ';' || line.find('=') == std::string::npos) continue;
    blocks.back().push_back(line);
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// "1 document", "4 documents".
std::string Count(int n, const std::string& what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

void Add(TvlNodeStatus& s, TvlHealth level, const std::string& text) {
  s.problems.push_back({level, text});
  // Levels compare by their enum values, so the node's health only ever rises, to the largest
  // level added.
  if (static_cast<int>(level) > static_cast<int>(s.health)) s.health = level;
}

// A name as a JSON key without blanks: "transport responses" gives "transportResponses".
std::string JsonKey(const std::string& name) {
  std::string key;
  bool upper = false;
  for (char c : name) {
    if (c == ' ') {
      // A blank sets upper only when something precedes it, so leading blanks are dropped without
      // capitalising the first letter, and several blanks act as one.
      upper = !key.empty();
      continue;
    }
    key += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return key;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// The sorted names of the profiles directly inside home.
std::vector<std::string> StartFolderProfiles(const std::string& home) { return ProfileNames(Slash(home)); }

bool IsStartFolder(const std::string& folder) {
  const std::string home = Slash(folder);
  // An empty folder name is refused outright.
  if (folder.empty() || !DirectoryExists(home)) return false;
  // Any one marker is enough: a known settings, servers, interfaces or trust file, an interfaces
  // or aci subfolder, or at least one profile.
  for (const char* file : {"velora.settings", "velora.servers", "smd.interfaces.conf", "certs/vlCertTrust.pem"}) {
    if (FileExists(home + file)) return true;
  }
  for (const char* sub : {"vlInterfaces", "aci"}) {
    if (DirectoryExists(home + sub)) return true;
  }
  return !ProfileNames(home).empty();
}

TvlCertificateStatus CertificateStatusOf(const std::string& kind, const TvlCredential& credential,
                                         const TvlStatusOptions& options) {
  // options.now of 0 means the system clock, the same rule as in the other entry points here.
  return CertificateStatus(kind, credential, options, options.now != 0 ? options.now : SystemNow());
}

std::string JsonQuote(const std::string& text) { return JsonString(text); }

std::string DurationText(std::int64_t seconds) { return AgeText(seconds); }

std::string HealthName(TvlHealth health) {
  switch (health) {
    case TvlHealth::Healthy: return "healthy";
    case TvlHealth::Warning: return "warning";
    case TvlHealth::Failing: return "failing";
  }
  // A value outside the three known levels prints as failing.
  return "failing";
}

// ---------------------------------------------------------------------------
// State files

std::string CycleStateFile(const std::string& mailboxFolder) { return Slash(mailboxFolder) + "cycle.state"; }

// TimeText is only for people reading the file; ReadCycleState uses Time, Outcome, Failures and
// DurationMs.
void WriteCycleState(const std::string& mailboxFolder, const TvlCycleState& state) {
  WriteStateLines(CycleStateFile(mailboxFolder),
                  {"Time=" + std::to_string(state.time), "TimeText=" + UtcText(state.time),
                   "Outcome=" + Clean(state.outcome), "Failures=" + std::to_string(state.failures),
                   "DurationMs=" + std::to_string(state.durationMs)});
}

std::optional<TvlCycleState> ReadCycleState(const std::string& mailboxFolder) {
  const std::vector<std::string> lines = ReadStateLines(CycleStateFile(mailboxFolder));
  TvlCycleState state;
  state.time = Number(ValueFor(lines, "Time"), 0);
  // Without a positive Time the file counts as absent, so a missing or damaged state reads as no
  // cycle yet.
  if (state.time <= 0) return std::nullopt;
  state.outcome = Clean(Trim(ValueFor(lines, "Outcome")));
  state.failures = static_cast<int>(Number(ValueFor(lines, "Failures"), 0));
  state.durationMs = Number(ValueFor(lines, "DurationMs"), 0);
  return state;
}

std::string RunStateFile(const std::string& home) { return Slash(home) + "run.state"; }

void WriteRunState(const std::string& home, const TvlRunState& state) {
  std::vector<std::string> lines = {"Pid=" + std::to_string(state.pid), "Started=" + std::to_string(state.started),
                                    "StartedText=" + UtcText(state.started)};
  for (const TvlEndpointState& e : state.endpoints) {
    // Endpoint=<port> <state> <name>: the name last, since it may hold blanks.
    lines.push_back("Endpoint=" + std::to_string(e.port) + " " + Clean(e.state.empty() ? "Unknown" : e.state) +
                    " " + Clean(e.name));
  }
  WriteStateLines(RunStateFile(home), lines);
}

std::optional<TvlRunState> ReadRunState(const std::string& home) {
  const std::vector<std::string> lines = ReadStateLines(RunStateFile(home));
  TvlRunState state;
  state.pid = static_cast<long>(Number(ValueFor(lines, "Pid"), 0));
  // Without a positive Pid there is no run state at all, whatever else the file holds.
  if (state.pid <= 0) return std::nullopt;
  state.started = Number(ValueFor(lines, "Started"), 0);
  for (const std::string& line : lines) {
    if (!SameText(NameOf(line), "Endpoint")) continue;
    // For "Endpoint=21443 Active Web Server 1" this gives port 21443, state Active and name "Web
    // Server 1"; a port that is not a number becomes 0.
    std::istringstream in(ValueOf(line));
    TvlEndpointState e;
    std::string port;
    in >> port >> e.state;
    std::getline(in >> std::ws, e.name);
    e.port = static_cast<int>(Number(port, 0));
    state.endpoints.push_back(e);
  }
  return state;
}

// The result of unlink is ignored, so a file already gone is no error.
void RemoveRunState(const std::string& home) { ::unlink(RunStateFile(home).c_str()); }

bool ProcessAlive(long pid) {
  if (pid <= 0) return false;
  // Signal 0 only probes: success, or EPERM (the process exists but may not be signalled by this
  // user), both count as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// ---------------------------------------------------------------------------
// Status

TvlStatusOptions StatusOptionsFromSettings(const std::string& home) {
  TvlStatusOptions o;
  const std::vector<std::string> lines = ReadStateLines(Slash(home) + "velora.settings");
  // Out-of-range settings are ignored and keep the defaults: warning days from 0 to 3650, queue
  // age and cycle staleness from 1 minute to a year, given in minutes and stored in seconds.
  const std::int64_t days = Number(ValueFor(lines, "CertificateWarningDays"), o.certificateWarningDays);
  if (days >= 0 && days <= 3650) o.certificateWarningDays = static_cast<int>(days);
  // A missing or non-numeric value uses 60, so queueAgeWarningSeconds becomes 3600 whatever its
  // initial value; QueueAgeWarningMinutes=30 gives 1800.
  const std::int64_t queueMinutes = Number(ValueFor(lines, "QueueAgeWarningMinutes"), 60);
  if (queueMinutes >= 1 && queueMinutes <= 60 * 24 * 365) o.queueAgeWarningSeconds = queueMinutes * 60;
  const std::int64_t staleMinutes = Number(ValueFor(lines, "CycleStaleMinutes"), 10);
  if (staleMinutes >= 1 && staleMinutes <= 60 * 24 * 365) o.cycleStaleSeconds = staleMinutes * 60;
  return o;
}

TvlNodeStatus CollectNodeStatus(const std::string& homeIn, const TvlStatusOptions& options) {
  TvlNodeStatus s;
  s.home = Slash(homeIn);
  s.now = options.now != 0 ? options.now : SystemNow();
  // Nothing else is checked for a folder that is not a start folder, and startFolder stays false.
  if (homeIn.empty() || !IsStartFolder(s.home)) {
    Add(s, TvlHealth::Failing, "not a start folder: " + s.home);
    return s;
  }
  s.startFolder = true;
  const std::optional<TvlRunState> run = ReadRunState(s.home);
  // A run.state whose process is gone leaves running false, so a node that died without cleaning
  // up reads as not running.
  if (run && ProcessAlive(run->pid)) {
    s.running = true;
    s.pid = run->pid;
    s.started = run->started;
  }

  for (const std::string& name : ProfileNames(s.home)) {
    TvlProfileStatus p = ProfileStatus(s.home, name, options, s.now);
    const std::string who = "profile " + name;
    if (!p.error.empty()) Add(s, TvlHealth::Failing, who + ": " + p.error);
    for (const TvlCertificateStatus& c : p.certificates) {
      if (c.health == TvlHealth::Healthy) continue;
      Add(s, c.health, who + ": " + c.kind + " certificate " + (c.subject.empty() ? "" : c.subject + " ") + c.note);
    }
    for (const TvlQueueStatus& q : p.queues) {
      // Only ages strictly over the limit warn; an age of 0 (empty folder or unknown times) never
      // does.
      if (q.oldestAgeSeconds > options.queueAgeWarningSeconds) {
        Add(s, TvlHealth::Warning, who + ": the oldest item of the " + q.name + " queue waits for " +
                                       AgeText(q.oldestAgeSeconds));
      }
    }
    if (p.undeliverable > 0) {
      Add(s, TvlHealth::Warning, who + ": " + Count(p.undeliverable, "document") +
                                     " undeliverable (velora queue undeliverable lists them)");
    }
    if (p.rejected > 0) {
      Add(s, TvlHealth::Warning, who + ": " + Count(p.rejected, "received file") +
                                     " rejected (velora queue rejected lists them)");
    }
    if (p.lastCycle && p.lastCycle->failures > 0) {
      Add(s, TvlHealth::Warning, who + ": the last cycle had " + std::to_string(p.lastCycle->failures) +
                                     " failed steps");
    }
    // Staleness is judged only while the node runs and the profile opened; with no recorded cycle
    // it counts from the node's start, so a node started 15 minutes ago with a 10-minute limit and
    // no cycle is failing.
    if (s.running && p.error.empty()) {
      const std::int64_t since = p.lastCycle ? p.lastCycle->time : s.started;
      if (since > 0 && s.now - since > options.cycleStaleSeconds) {
        Add(s, TvlHealth::Failing, who + ": no cycle for " + AgeText(s.now - since));
      }
    }
    s.profiles.push_back(std::move(p));
  }

  int unnamed = 0;
  for (const std::vector<std::string>& block : ServerBlocks(s.home + "velora.servers")) {
    TvlEndpointStatus e;
    e.name = Clean(Trim(ValueFor(block, "Name")));
    // Blocks without a Name are numbered in file order, "Web Server 1", "Web Server 2", so each
    // still gets a name in the report.
    if (e.name.empty()) e.name = "Web Server " + std::to_string(++unnamed);
    e.profile = Clean(Trim(ValueFor(block, "ProfileName")));
    // 21443 is used when the block gives no port or one that is not a number.
    e.port = static_cast<int>(Number(ValueFor(block, "Port"), 21443));
    e.state = s.running ? "not started" : "stopped";
    if (s.running) {
      // run is set whenever s.running is, since running is only set from it; the last matching
      // run.state entry wins, and a port of 0 there keeps the servers file's port.
      for (const TvlEndpointState& r : run->endpoints) {
        if (r.name == e.name) {
          e.state = r.state;
          if (r.port > 0) e.port = r.port;
        }
      }
      // Any state but "Active", including "not started" for an endpoint absent from run.state, is
      // a warning.
      if (e.state != "Active") Add(s, TvlHealth::Warning, "endpoint " + e.name + " is " + e.state);
    }
    s.endpoints.push_back(std::move(e));
  }
  // Configured endpoints while the node is down make the whole node failing.
  if (!s.running && !s.endpoints.empty()) {
    Add(s, TvlHealth::Failing, "the node is not running: the endpoints of velora.servers are stopped (velora run starts them)");
  }

  // Without trusted roots no peer's certificate can be accepted.
  const std::string trustFile = s.home + "certs/vlCertTrust.pem";
  try {
    TvlTrustStore trust;
    trust.Open(trustFile);
    s.trustedRoots = static_cast<int>(trust.Count());
    // A trust file that opens but holds no roots is failing just like one that cannot be read.
    if (s.trustedRoots == 0) {
      Add(s, TvlHealth::Failing, "no trusted roots in " + trustFile + " (velora trust add --home " + s.home + " PEM)");
    }
  } catch (const std::exception& e) {
    Add(s, TvlHealth::Failing, "the trusted roots cannot be read: " + Clean(e.what()));
  }
  return s;
}

std::string StatusText(const TvlNodeStatus& s) {
  std::ostringstream out;
  out << "Start folder: " << s.home << "\n";
  // Outside a start folder only the problems and the verdict are printed.
  if (!s.startFolder) {
    for (const TvlProblem& p : s.problems) out << HealthName(p.level) << ": " << p.text << "\n";
    out << "Status: " << HealthName(s.health) << "\n";
    return out.str();
  }
  if (s.running) {
    out << "Node: running (pid " << s.pid << ", since " << UtcText(s.started) << ")\n";
  } else {
    out << "Node: not running\n";
  }
  for (const TvlProfileStatus& p : s.profiles) {
    out << "Profile " << p.name << (p.userID.empty() ? "" : " (" + p.userID + ")") << "\n";
    if (!p.error.empty()) out << "  cannot be read: " << p.error << "\n";
    for (const TvlCertificateStatus& c : p.certificates) {
      out << "  " << c.kind << " certificate: ";
      if (!c.present) {
        out << "missing\n";
        continue;
      }
      out << c.note << " (until " << UtcText(c.notAfter) << ") " << c.subject << "\n";
    }
    for (const TvlQueueStatus& q : p.queues) {
      out << "  queue " << q.name << ": " << q.count;
      if (q.count > 0) out << ", oldest " << AgeText(q.oldestAgeSeconds);
      out << "\n";
    }
    out << "  undeliverable: " << p.undeliverable << ", rejected: " << p.rejected << "\n";
    if (p.lastCycle) {
      // The age is measured from the collection time s.now, not from the time of printing.
      out << "  last cycle: " << UtcText(p.lastCycle->time) << " (" << AgeText(s.now - p.lastCycle->time)
          << " ago), " << (p.lastCycle->outcome.empty() ? "unknown" : p.lastCycle->outcome) << ", "
          << p.lastCycle->durationMs << " ms\n";
    } else {
      out << "  last cycle: never\n";
    }
  }
  if (s.trustedRoots >= 0) out << "Trusted roots: " << s.trustedRoots << "\n";
  for (const TvlEndpointStatus& e : s.endpoints) {
    out << "Endpoint " << e.name << ": port " << e.port << ", " << e.state
        << (e.profile.empty() ? "" : ", profile " + e.profile) << "\n";
  }
  for (const TvlProblem& p : s.problems) out << HealthName(p.level) << ": " << p.text << "\n";
  out << "Status: " << HealthName(s.health) << "\n";
  return out.str();
}

std::string StatusJson(const TvlNodeStatus& s) {
  std::ostringstream out;
  // Keys and their order are fixed, every string goes through JsonString, numbers are written
  // bare, and pid and started appear only while the node runs.
  out << "{\"home\":" << JsonString(s.home) << ",\"time\":" << s.now << ",\"status\":"
      << JsonString(HealthName(s.health)) << ",\"startFolder\":" << (s.startFolder ? "true" : "false")
      << ",\"running\":" << (s.running ? "true" : "false") << ",\"trustedRoots\":" << s.trustedRoots;
  if (s.running) out << ",\"pid\":" << s.pid << ",\"started\":" << s.started;
  out << ",\"profiles\":[";
  for (size_t i = 0; i < s.profiles.size(); ++i) {
    const TvlProfileStatus& p = s.profiles[i];
    out << (i ? "," : "") << "{\"name\":" << JsonString(p.name) << ",\"userID\":" << JsonString(p.userID);
    if (!p.error.empty()) out << ",\"error\":" << JsonString(p.error);
    out << ",\"certificates\":[";
    for (size_t j = 0; j < p.certificates.size(); ++j) {
      const TvlCertificateStatus& c = p.certificates[j];
      out << (j ? "," : "") << "{\"kind\":" << JsonString(c.kind) << ",\"present\":" << (c.present ? "true" : "false");
      if (c.present) {
        out << ",\"subject\":" << JsonString(c.subject) << ",\"notAfter\":" << c.notAfter
            << ",\"daysLeft\":" << c.daysLeft;
      }
      out << ",\"status\":" << JsonString(HealthName(c.health)) << ",\"note\":" << JsonString(c.note) << "}";
    }
    // Queues form an object keyed by JsonKey of their names, unlike the arrays used for
    // certificates, endpoints and problems.
    out << "],\"queues\":{";
    for (size_t j = 0; j < p.queues.size(); ++j) {
      const TvlQueueStatus& q = p.queues[j];
      out << (j ? "," : "") << JsonString(JsonKey(q.name)) << ":{\"count\":" << q.count
          << ",\"oldestAgeSeconds\":" << q.oldestAgeSeconds << "}";
    }
    out << "},\"undeliverable\":" << p.undeliverable << ",\"rejected\":" << p.rejected << ",\"lastCycle\":";
    // lastCycle is JSON null for a profile with no readable cycle.state.
    if (p.lastCycle) {
      out << "{\"time\":" << p.lastCycle->time << ",\"outcome\":" << JsonString(p.lastCycle->outcome)
          << ",\"failures\":" << p.lastCycle->failures << ",\"durationMs\":" << p.lastCycle->durationMs << "}";
    } else {
      out << "null";
    }
    out << "}";
  }
  out << "],\"endpoints\":[";
  for (size_t i = 0; i < s.endpoints.size(); ++i) {
    const TvlEndpointStatus& e = s.endpoints[i];
    out << (i ? "," : "") << "{\"name\":" << JsonString(e.name) << ",\"profile\":" << JsonString(e.profile)
        << ",\"port\":" << e.port << ",\"state\":" << JsonString(e.state) << "}";
  }
  out << "],\"problems\":[";
  for (size_t i = 0; i < s.problems.size(); ++i) {
    out << (i ? "," : "") << "{\"level\":" << JsonString(HealthName(s.problems[i].level))
        << ",\"text\":" << JsonString(s.problems[i].text) << "}";
  }
  out << "]}\n";
  return out.str();
}

// ---------------------------------------------------------------------------
// Certificate expiry warnings

std::vector<TvlExpiryWarning> DueCertificateWarnings(const std::string& homeIn, const TvlStatusOptions& options,
                                                     const std::string& only) {
  const std::string home = Slash(homeIn);
  const std::int64_t now = options.now != 0 ? options.now : SystemNow();
  const std::string today = LocalDay(now);
  const std::string stateFile = home + "certwarn.state";
  // certwarn.state remembers, per certificate, the local day it was last warned about, so each
  // troubled certificate is reported at most once per local day.
  std::vector<std::string> state = ReadStateLines(stateFile);
  std::vector<TvlExpiryWarning> due;
  bool changed = false;
  for (const std::string& name : ProfileNames(home)) {
    // only limits the check to one profile; the memories of other profiles in the state file are
    // kept as they are.
    if (!only.empty() && name != only) continue;
    const TvlProfileStatus p = ProfileStatus(home, name, options, now);
    for (const TvlCertificateStatus& c : p.certificates) {
      // Missing certificates are never warned about here; the status report lists them instead.
      if (!c.present || c.health == TvlHealth::Healthy) continue;
      // One memory per certificate: a renewed certificate is warned about anew.
      const std::string key = name + "." + c.kind + "." + std::to_string(c.notAfter);
      // The key for profile p's TLS certificate is "p.TLS." followed by its notAfter seconds; a
      // stored value equal to today's LocalDay skips it.
      if (Trim(ValueFor(state, key)) == today) continue;
      TvlExpiryWarning w;
      w.profile = name;
      w.certificate = c;
      w.text = "The " + c.kind + " certificate of profile " + name + " (" + c.subject + ") " + c.note +
               " (valid until " + UtcText(c.notAfter) + "). Renew it before it stops all delivery.";
      // A failing certificate gets this stronger text in place of the renewal advice.
      if (c.health == TvlHealth::Failing) {
        w.text = "The " + c.kind + " certificate of profile " + name + " (" + c.subject + ") " + c.note +
                 " (valid until " + UtcText(c.notAfter) + "): messages cannot be sealed, opened or posted with it.";
      }
      due.push_back(std::move(w));
      // The day is recorded as the warning is returned; a caller that drops the list does not see
      // it again until the next local day.
      SetValue(state, key, today);
      changed = true;
    }
  }
  if (changed) {
    try {
      WriteStateLines(stateFile, state);
    } catch (const std::exception&) {
      // The warning then repeats on the next call; better than none.
    }
  }
  return due;
}

}  // namespace velora

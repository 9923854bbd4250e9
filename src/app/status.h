// Health of a start folder as the people who keep a node running see it: per
// profile the certificates with the days they have left, the queue lengths
// with the age of the oldest item, the last background cycle and the
// undeliverable documents; per endpoint its port and state; and one verdict:
// healthy, warning or failing.
//
// The running node leaves two small state files (name=value lines, written
// whole through a temporary file) that the status reads:
//   <mailbox folder>cycle.state   the last cycle of that profile (WriteCycleState)
//   <start folder>run.state       the process of `velora run` and its endpoints
//                                 (WriteRunState; removed when it stops)
// The status itself reads only: it changes no file of the start folder.
//
// Certificate expiry warnings (DueCertificateWarnings) remember, in
// <start folder>certwarn.state, the day each certificate was last warned
// about, so a node that runs a cycle every 30 seconds warns once a day.
//
// Settings (velora.settings in the start folder): CertificateWarningDays (30),
// QueueAgeWarningMinutes (60), CycleStaleMinutes (10).
//
// Threads: every function is stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velora {

class TvlCredential;

// The verdict; its number is the exit code of `velora status`.
enum class TvlHealth { Healthy = 0, Warning = 1, Failing = 2 };
// "healthy", "warning", "failing".
std::string HealthName(TvlHealth health);

// ---------------------------------------------------------------------------
// State files written by the running node

// The last cycle of one profile. time and the duration are in seconds since
// the epoch and milliseconds.
struct TvlCycleState {
  std::int64_t time = 0;     // when the cycle ended
  std::string outcome;       // "ok", or "failed" when a step raised
  int failures = 0;          // steps that raised
  std::int64_t durationMs = 0;
};
// mailboxFolder + "cycle.state".
std::string CycleStateFile(const std::string& mailboxFolder);
// Writes the state whole (temporary file and rename). Throws
// std::runtime_error when it cannot be written.
void WriteCycleState(const std::string& mailboxFolder, const TvlCycleState& state);
// Nothing when the file is missing or unreadable.
std::optional<TvlCycleState> ReadCycleState(const std::string& mailboxFolder);

struct TvlEndpointState {
  std::string name;
  int port = 0;
  std::string state;  // the server's status name ("Active", "Paused", ...)
};
// The process of `velora run`.
struct TvlRunState {
  long pid = 0;
  std::int64_t started = 0;  // seconds since the epoch
  std::vector<TvlEndpointState> endpoints;
};
// home + "run.state".
std::string RunStateFile(const std::string& home);
// Writes the state whole. Throws std::runtime_error on failure.
void WriteRunState(const std::string& home, const TvlRunState& state);
// Nothing when the file is missing or holds no process id.
std::optional<TvlRunState> ReadRunState(const std::string& home);
// Removes the file (a missing file is fine).
void RemoveRunState(const std::string& home);
// Whether a process with that id exists (also when it belongs to another user).
bool ProcessAlive(long pid);

// ---------------------------------------------------------------------------
// Status

struct TvlStatusOptions {
  int certificateWarningDays = 30;
  std::int64_t queueAgeWarningSeconds = 3600;
  std::int64_t cycleStaleSeconds = 600;
  std::int64_t now = 0;  // seconds since the epoch; 0: the system clock
};
// The defaults with the settings of home's velora.settings applied (values
// out of range are ignored).
TvlStatusOptions StatusOptionsFromSettings(const std::string& home);

struct TvlProblem {
  TvlHealth level = TvlHealth::Warning;
  std::string text;
};

struct TvlCertificateStatus {
  std::string kind;     // "signing", "encryption", "TLS"
  std::string subject;  // one-line subject; empty when there is none
  bool present = false;
  std::int64_t notAfter = 0;  // seconds since the epoch
  // Whole days until notAfter, rounded down; once expired, minus the whole
  // days since (0 on the first day after its end).
  int daysLeft = 0;
  TvlHealth health = TvlHealth::Healthy;
  // "expired less than a day ago", "expired 1 day ago", "expired N days ago",
  // "expires today", "expires in N days", "valid for N days", "not yet valid",
  // "missing"
  std::string note;
};

// The certificate of the credential judged at options.now (0: the system
// clock), as the status judges a profile's own certificates.
TvlCertificateStatus CertificateStatusOf(const std::string& kind, const TvlCredential& credential,
                                         const TvlStatusOptions& options);

struct TvlQueueStatus {
  std::string name;  // "outbound", "outbox", "inbox", "transport responses"
  std::string folder;
  int count = 0;
  std::int64_t oldestAgeSeconds = -1;  // -1: empty
};

struct TvlProfileStatus {
  std::string name;  // profile file name without ".yri"
  std::string userID;
  std::string error;  // the profile could not be read
  std::vector<TvlCertificateStatus> certificates;
  std::vector<TvlQueueStatus> queues;
  int undeliverable = 0;  // documents refused into the outbound folder's "undeliverable/"
  int rejected = 0;       // received files that could not be read ("inbox/rejected/")
  std::optional<TvlCycleState> lastCycle;
};

struct TvlEndpointStatus {
  std::string name;
  std::string profile;
  int port = 0;
  std::string state;  // from the run state; "stopped" when the node does not run
};

struct TvlNodeStatus {
  std::string home;
  std::int64_t now = 0;
  bool startFolder = false;  // home is a start folder (IsStartFolder); nothing else is filled in otherwise
  bool running = false;      // `velora run` runs on this start folder (its run state names a live process)
  long pid = 0;
  std::int64_t started = 0;
  std::vector<TvlProfileStatus> profiles;
  std::vector<TvlEndpointStatus> endpoints;
  int trustedRoots = -1;             // certificates in certs/vlCertTrust.pem; -1: not read
  std::vector<TvlProblem> problems;  // what made the verdict, in order found
  TvlHealth health = TvlHealth::Healthy;
};

// The profiles of the start folder: the names of its "*.yri" files without
// the extension, sorted.
std::vector<std::string> StartFolderProfiles(const std::string& home);

// Whether folder looks like a start folder: it holds velora.settings, the
// servers file, installation data (smd.interfaces.conf, vlInterfaces/), ACI
// records (aci/), trusted roots or a profile. A mistyped --home does not.
bool IsStartFolder(const std::string& folder);

// Looks at the start folder home (trailing "/" optional): every "*.yri"
// profile, the servers file "velora.servers", the trusted roots and the state
// files. Never throws for a damaged profile or state file: it becomes a
// problem. Failing: a home that is not a start folder ("not a start folder:
// DIR", and nothing else is looked at), a profile that cannot be read, an
// own certificate expired, missing or not yet valid, a servers file whose
// node is not running, no trusted roots, no cycle for cycleStaleSeconds while
// the node runs. Warning: a certificate within the warning period, an old
// queue item, undeliverable documents or rejected received files (with their
// count), a failed step in the last cycle, an endpoint not active.
TvlNodeStatus CollectNodeStatus(const std::string& home, const TvlStatusOptions& options);

// Readable report, one line per fact, ending with the verdict.
std::string StatusText(const TvlNodeStatus& status);
// The same as one JSON object; its keys hold no blanks (the queue
// "transport responses" is "transportResponses").
std::string StatusJson(const TvlNodeStatus& status);

// text as a JSON string, quotes included (control characters escaped).
std::string JsonQuote(const std::string& text);
// A duration as the status shows ages: "45 s", "12 min", "5 h", "3 days".
std::string DurationText(std::int64_t seconds);

// ---------------------------------------------------------------------------
// Certificate expiry warnings

struct TvlExpiryWarning {
  std::string profile;
  TvlCertificateStatus certificate;
  std::string text;  // the line to log
};

// The certificates of every profile of home that are within the warning
// period, expire today or have expired, and were not yet warned about today
// (local date). Those returned are remembered in home + "certwarn.state", so
// the next call on the same day returns nothing for them. A state file that
// cannot be written is ignored (the warning then repeats). The title to
// escalate with is kCertificateExpiryTitle.
// With a profile name, only that profile's certificates are looked at.
std::vector<TvlExpiryWarning> DueCertificateWarnings(const std::string& home, const TvlStatusOptions& options,
                                                     const std::string& profile = "");
inline constexpr const char* kCertificateExpiryTitle = "Certificate Expiry Alert";

}  // namespace velora

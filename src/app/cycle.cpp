// The background send and receive cycle of one profile.
#include "app/cycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "app/metrics.h"
#include "app/status.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "common/common.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "soap/validation.h"
#include "xml/textxml.h"

namespace velora {
namespace {

struct StatusRow {
  const char* text;
  bool running;
};
constexpr StatusRow kStatusRows[] = {
    {"Endpoint status: Idle", false}, {"Requesting message list", true}, {"Receiving Message list", true},
    {"Messages received", false},     {"List Fault", false},             {"Requesting Messages", true},
    {"Receiving Messages", true},     {"Messages Received", false},      {"Receive Fault", false},
    {"Decrypting Messages", false},   {"Acknowleging Messages", true},   {"Acknowledged", false},
    {"Failing Messages", true},       {"Some Messages Failed", false},
};

constexpr const char* kStepAlert = "Background Task Alert";

// The longest a step seals or opens before it lets the main thread go: the
// completions and log lines of running exchanges wait for it meanwhile. What
// is left goes on in the next run, which follows at once.
constexpr auto kStepSlice = std::chrono::milliseconds(50);

// A text from a file or a peer as one log line: control characters as "\xNN".
std::string OneLogLine(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::mutex& SendCritical() {
  static std::mutex lock;
  return lock;
}

std::string EndpointStatusText(vlREPSTATUS status) {
  const auto i = static_cast<size_t>(status);
  return i < std::size(kStatusRows) ? kStatusRows[i].text : "";
}

bool EndpointStatusRunning(vlREPSTATUS status) {
  const auto i = static_cast<size_t>(status);
  return i < std::size(kStatusRows) && kStatusRows[i].running;
}

TvlBackgroundCycle::TvlBackgroundCycle(MainThread& mainThread, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                                       const TSOAPMessageInterface& templates, TvlCycleEvents events)
    : fMainThread(mainThread), fProfile(profile), fTrust(trust), fTemplates(templates), fEvents(std::move(events)) {
  // 0 (the default): no fixed batch, the exchange slots pace the run.
  receivedBatch = std::max(0, static_cast<int>(VeloraNumberSetting("ReceivedBatch", 0)));
  outboundBatch = std::max(0, static_cast<int>(VeloraNumberSetting("OutboundBatch", 0)));
  maxExchanges = std::clamp(static_cast<int>(VeloraNumberSetting("MaxExchanges", 16)), 1, 256);
  maxExchangesPerPeer =
      std::clamp(static_cast<int>(VeloraNumberSetting("MaxExchangesPerPeer", 4)), 1, maxExchanges);
  settleSeconds = VeloraNumberSetting("OutboundSettleSeconds", 5);
}

TvlBackgroundCycle::~TvlBackgroundCycle() {
  if (fTimerId != 0) fMainThread.StopTimer(fTimerId);
  if (fDelayedKickId != 0) fMainThread.StopTimer(fDelayedKickId);
  Shutdown();
}

void TvlBackgroundCycle::Log(const std::string& message) {
  if (fEvents.logEvent) fEvents.logEvent(message);
}

void TvlBackgroundCycle::Escalate(const std::string& title, const std::string& message) {
  if (fEvents.escalate) fEvents.escalate(title, message);
}

void TvlBackgroundCycle::Report(const std::string& text) {
  for (const std::string& line : SplitLines(text)) {
    if (!line.empty()) Log(line);
  }
}

void TvlBackgroundCycle::ClientLogEvent(const std::string& message, TvlSecureSoapClient&) { Log(message); }

// ---------------------------------------------------------------------------
// Timer

void TvlBackgroundCycle::StartTimer() {
  if (fTimerId != 0) return;
  WatchFolders();
  fTimerId = fMainThread.StartTimer(fInterval, [this] { DoSendTasks(); });
  if (fEvents.timerChanged) fEvents.timerChanged(true);
}

void TvlBackgroundCycle::StopTimer() {
  if (fTimerId == 0) return;
  fMainThread.StopTimer(fTimerId);
  fTimerId = 0;
  if (fEvents.timerChanged) fEvents.timerChanged(false);
}

void TvlBackgroundCycle::Kick() {
  if (fKickPending.exchange(true)) return;
  fMainThread.Post([this, alive = std::weak_ptr<int>(fAlive)] {
    if (alive.expired()) return;
    fKickPending = false;
    // A closed link (the timer off) runs nothing until it is opened again.
    if (TimerEnabled()) DoSendTasks();
  });
}

void TvlBackgroundCycle::WatchFolders() {
  if (fOutboundWatched && fInboxWatched) return;
  try {
    if (!fWatch) {
      fOutbound = IncludeTrailingPathDelimiter(OutboundFolder(fProfile));
      fInbox = IncludeTrailingPathDelimiter(InboxQueueFolder(fProfile));
      fWatch = std::make_unique<TvlFolderWatch>([this, alive = std::weak_ptr<int>(fAlive)](const std::string& path) {
        fMainThread.Post([this, alive, path] {
          if (!alive.expired()) FileComplete(path);
        });
      });
    }
    // A folder not made yet (the inbox before the first message) is made
    // now: a watch added only once it exists would miss what made it.
    if (!fOutboundWatched) fOutboundWatched = ForcePrivateDirectories(fOutbound) && fWatch->Watch(fOutbound);
    if (!fInboxWatched) fInboxWatched = ForcePrivateDirectories(fInbox) && fWatch->Watch(fInbox);
    if ((!fOutboundWatched || !fInboxWatched) && !fWatchRefusalLogged) {
      fWatchRefusalLogged = true;
      Log("The outbound folder or the inbox cannot be watched (" + std::string(std::strerror(errno)) +
          "); the timer picks up what arrives there.");
    }
  } catch (const std::exception& e) {
    Log(std::string("The folders cannot be watched; the timer picks up new files: ") + e.what());
  }
}

void TvlBackgroundCycle::FileComplete(const std::string& path) {
  if (path.empty()) {  // events were lost: the next run looks at everything
    Kick();
    return;
  }
  if (path.compare(0, fOutbound.size(), fOutbound) == 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (fClosed.size() >= 100000) fClosed.clear();  // bounded; the settle time still applies
    fClosed[path] = {st.st_size, st.st_mtim};
  }
  Kick();
}

bool TvlBackgroundCycle::Complete(const std::string& file, const struct stat& st,
                                  std::chrono::system_clock::time_point now) {
  if (const auto it = fClosed.find(file); it != fClosed.end()) {
    if (it->second.size == st.st_size && it->second.modified.tv_sec == st.st_mtim.tv_sec &&
        it->second.modified.tv_nsec == st.st_mtim.tv_nsec) {
      return true;
    }
    fClosed.erase(it);  // written again since it was closed: it settles
  }
  const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const double age = std::chrono::duration<double>(now - modified).count();
  if (age >= settleSeconds) return true;
  const double left = std::min(settleSeconds - age, settleSeconds);  // a clock set back waits no longer
  fSettleWait = fSettleWait < 0 ? left : std::min(fSettleWait, left);
  return false;
}

void TvlBackgroundCycle::KickAfter(std::chrono::milliseconds delay) {
  if (fDelayedKickId != 0) return;  // one is already on its way, never later than needed
  fDelayedKickId = fMainThread.StartTimer(std::max(delay, std::chrono::milliseconds(1)),
                                          [this, alive = std::weak_ptr<int>(fAlive)] {
                                            if (alive.expired()) return;
                                            fMainThread.StopTimer(fDelayedKickId);
                                            fDelayedKickId = 0;
                                            Kick();
                                          });
}

void TvlBackgroundCycle::btnCloseLinkClick() {
  if (TimerEnabled()) {
    StopTimer();
  } else {
    StartTimer();
  }
}

// ---------------------------------------------------------------------------
// One cycle

// What `velora status` and the metrics endpoint read about this cycle, and
// once a day the warnings about the profile's certificates near or past their
// end. Never fails the cycle.
void TvlBackgroundCycle::RecordCycle(int failures, long long durationMs) {
  const std::string profile = Label("profile", fProfile.ProfileName());
  NodeMetrics().Set("velora_cycle_duration_seconds", "Duration of the last background cycle",
                    static_cast<double>(durationMs) / 1000.0, profile);
  try {
    WriteCycleState(MailboxFolder(fProfile), {static_cast<std::int64_t>(std::time(nullptr)),
                                              failures == 0 ? "ok" : "failed", failures, durationMs});
  } catch (const std::exception& e) {
    Log(std::string("The cycle could not be recorded for velora status: ") + e.what());
  }
  try {
    const std::string home = ProfileFolder(fProfile);
    for (const TvlExpiryWarning& w :
         DueCertificateWarnings(home, StatusOptionsFromSettings(home), fProfile.ProfileName())) {
      Log(w.text);
      Escalate(kCertificateExpiryTitle, w.text);
    }
  } catch (const std::exception& e) {
    Log(std::string("The certificates could not be checked for expiry: ") + e.what());
  }
}

int TvlBackgroundCycle::DoSendTasks() {
  // No tick may arrive while the cycle runs; whatever happens, the timer is
  // on again and the lock free at the end.
  if (fTimerId != 0) {
    fMainThread.StopTimer(fTimerId);
    fTimerId = 0;
  }
  struct Restore {
    TvlBackgroundCycle& cycle;
    ~Restore() {
      try {
        cycle.fTimerId = 0;
        cycle.StartTimer();
      } catch (...) {
        // The loop refused the timer (it is shutting down): nothing to restore.
      }
    }
  } restore{*this};
  std::lock_guard lock(SendCritical());
  fSkipped.clear();
  fPeersAtShare.clear();
  fAdmitRefused = 0;
  fMoreWork = false;
  fSettleWait = -1;
  fProfile.ACI->Credentials.TrustCertPointer = fTrust;

  const auto started = std::chrono::steady_clock::now();
  int failures = 0;
  const std::pair<const char*, int (TvlBackgroundCycle::*)()> steps[] = {
      {"Sending transport responses", &TvlBackgroundCycle::SendTransportResponses},
      {"Opening received messages", &TvlBackgroundCycle::DecryptReceivedMessages},
      {"Sending queued messages", &TvlBackgroundCycle::SendEncryptedMessages},
      {"Sealing new documents", &TvlBackgroundCycle::CreateEncryptedMessages},
  };
  // Files handed over per step, for the metrics endpoint.
  const char* counters[][2] = {
      {"velora_transport_responses_posted_total", "Transport responses posted (retries included)"},
      {kMetricReceived, "Received messages opened"},
      {"velora_deliver_requests_posted_total", "Queued deliver requests posted (retries included)"},
      {kMetricSealed, "New documents handed to sealing"},
  };
  int index = 0;
  for (const auto& [name, step] : steps) {
    if (fEvents.stopRequested && fEvents.stopRequested()) {
      Log(std::string("Stop requested: the cycle ends before \"") + name + "\"");
      break;
    }
    try {
      const int handed = (this->*step)();
      const std::string profile = Label("profile", fProfile.ProfileName());
      NodeMetrics().Add(counters[index][0], counters[index][1], handed, profile);
    } catch (const std::exception& e) {
      ++failures;
      Log(std::string(name) + " failed: " + e.what());
      Escalate(kStepAlert, std::string(name) + " failed: " + e.what());
    }
    ++index;
  }
  Idle();
  const auto ended = std::chrono::steady_clock::now();
  // A drain runs many short cycles: the record for `velora status` (and the
  // service manager's status line) is written at most once a second, and at
  // once after a failure.
  if (failures > 0 || ended - fLastRecorded >= std::chrono::seconds(1)) {
    fLastRecorded = ended;
    const long long durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
    RecordCycle(failures, durationMs);
    if (fEvents.cycleEnded) fEvents.cycleEnded(failures, durationMs);
  }
  // Work a step left for lack of room in this run follows at once; a
  // document still settling is looked at again when its settle time is up.
  if (fMoreWork) Kick();
  if (fSettleWait >= 0) KickAfter(std::chrono::milliseconds(static_cast<long long>(fSettleWait * 1000) + 50));
  return failures;
}

int TvlBackgroundCycle::Running() const {
  int running = 0;
  for (const auto& e : fExchanges) running += e->ended ? 0 : 1;
  return running;
}

bool TvlBackgroundCycle::WrittenBeforeStart(const std::string& file) const {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return modified < fMadeAt;
}

bool TvlBackgroundCycle::InFlight(const std::string& record) const {
  for (const auto& e : fExchanges) {
    if (!e->ended && e->record == record) return true;
  }
  return false;
}

int TvlBackgroundCycle::RunningWith(const std::string& peer) const {
  int running = 0;
  for (const auto& e : fExchanges) running += !e->ended && e->peer == peer ? 1 : 0;
  return running;
}

bool TvlBackgroundCycle::Admit(const std::string& url) {
  if (Running() >= maxExchanges) {
    ++fAdmitRefused;
    return false;
  }
  const std::string peer = PeerOfUrl(url);
  if (RunningWith(peer) < std::min(maxExchangesPerPeer, maxExchanges)) return true;
  ++fAdmitRefused;
  if (fPeersAtShare.insert(peer).second) {
    Log("Exchanges with " + OneLogLine(peer) + " are at their share (" + std::to_string(maxExchangesPerPeer) +
        " of " + std::to_string(maxExchanges) + "); its records wait for a later run.");
  }
  return false;
}

// Hooks of the exchanges that post transport responses: their replies end in
// TRSPDone, and the clients are kept until their threads have finished.
TReceiveHooks TvlBackgroundCycle::TransportResponseHooks() {
  TReceiveHooks hooks;
  hooks.mainThread = &fMainThread;
  hooks.onLog = [this](const std::string& m, TvlSecureSoapClient& c) { ClientLogEvent(m, c); };
  hooks.onDone = [this](std::iostream& s, const std::string& m, bool& h, TvlSecureSoapClient& c) {
    TRSPDone(s, m, h, c);
  };
  hooks.adopt = [this](std::unique_ptr<TvlSecureSoapClient> c) { Adopt(std::move(c)); };
  hooks.socketTimeout = socketTimeout;
  hooks.admit = [this](const std::string& url) { return Admit(url); };
  return hooks;
}

int TvlBackgroundCycle::SendTransportResponses() {
  Idle();
  TReceiveHooks hooks = TransportResponseHooks();
  int handed = 0;
  for (const std::string& record : ListQueueFiles(TransportResponseQueueFolder(fProfile), "*.xml")) {
    if (Running() >= maxExchanges) break;
    if (fSkipped.count(record) != 0 || InFlight(record)) continue;
    hooks.postNow = WrittenBeforeStart(record);
    try {
      bool posted = false;
      Report(SendTransportResponse(record, fProfile, fTrust, hooks, &posted));
      if (posted) ++handed;
    } catch (const std::exception& e) {
      Log("Transport response " + record + " skipped: " + e.what());
      fSkipped.insert(record);
    }
  }
  return handed;
}

int TvlBackgroundCycle::DecryptReceivedMessages() {
  RemoveOrphanedDecryptFolders();
  TReceiveHooks hooks = TransportResponseHooks();
  int opened = 0;
  // Without a fixed batch a run opens as many as there are exchange slots
  // for their transport responses, and the next run follows at once.
  const int batch = receivedBatch > 0 ? receivedBatch : maxExchanges;
  const auto sliceEnd = std::chrono::steady_clock::now() + kStepSlice;
  for (const std::string& file : ListQueueFiles(InboxQueueFolder(fProfile), "*.xml")) {
    if (opened >= batch || Running() >= maxExchanges) {
      if (receivedBatch == 0 && Running() < maxExchanges) fMoreWork = true;
      break;
    }
    if (opened > 0 && receivedBatch == 0 && std::chrono::steady_clock::now() > sliceEnd) {
      fMoreWork = true;
      break;
    }
    if (fSkipped.count(file) != 0) continue;
    try {
      Report(DecryptMessage(file, fProfile, fTrust, fTemplates, hooks, false));
    } catch (const std::exception& e) {
      Log("Received message " + file + ": " + e.what());
    }
    if (FileExists(file)) {
      Log("Received message " + file + " stays in the inbox; it is tried again in a later run.");
      fSkipped.insert(file);
    } else {
      ++opened;
    }
  }
  return opened;
}

namespace {

TSendHooks SendHooksOf(TvlBackgroundCycle& cycle, MainThread& mainThread, std::chrono::milliseconds timeout,
                       const std::function<void(std::unique_ptr<TvlSecureSoapClient>)>& adopt,
                       const std::function<bool(const std::string&)>& admit) {
  TSendHooks hooks;
  hooks.mainThread = &mainThread;
  hooks.onLog = [&cycle](const std::string& m, TvlSecureSoapClient& c) { cycle.ClientLogEvent(m, c); };
  hooks.onDone = [&cycle](std::iostream& s, const std::string& m, bool& h, TvlSecureSoapClient& c) {
    cycle.EncryptDone(s, m, h, c);
  };
  hooks.adopt = adopt;
  hooks.socketTimeout = timeout;
  hooks.admit = admit;
  return hooks;
}

}  // namespace

int TvlBackgroundCycle::SendEncryptedMessages() {
  Idle();
  TSendHooks hooks =
      SendHooksOf(*this, fMainThread, socketTimeout, [this](std::unique_ptr<TvlSecureSoapClient> c) { Adopt(std::move(c)); },
                  [this](const std::string& url) { return Admit(url); });
  Report(RecoverInterruptedSealing(fProfile));
  int handed = 0;
  for (const std::string& record : ListQueueFiles(OutboxQueueFolder(fProfile), "*.xml")) {
    if (Running() >= maxExchanges) break;
    if (fSkipped.count(record) != 0 || InFlight(record)) continue;
    hooks.postNow = WrittenBeforeStart(record);
    try {
      bool posted = false;
      Report(SendEncryptedMessage(record, fProfile, fTrust, fTemplates, hooks, &posted));
      if (posted) ++handed;
    } catch (const std::exception& e) {
      Log("Outbox record " + record + " skipped: " + e.what());
      fSkipped.insert(record);
    }
  }
  return handed;
}

int TvlBackgroundCycle::CreateEncryptedMessages() {
  const TSendHooks hooks =
      SendHooksOf(*this, fMainThread, socketTimeout, [this](std::unique_ptr<TvlSecureSoapClient> c) { Adopt(std::move(c)); },
                  [this](const std::string& url) { return Admit(url); });
  int sealed = 0;
  // Without a fixed batch, sealing runs ahead of the posting by at most the
  // exchange slots: records already waiting for a slot in this run count
  // against it. At least one document is sealed per run, so that a peer at
  // its share does not hold up the documents for the others.
  const int batch = outboundBatch > 0 ? outboundBatch : std::max(1, maxExchanges - fAdmitRefused);
  const auto wallNow = std::chrono::system_clock::now();
  const auto sliceEnd = std::chrono::steady_clock::now() + kStepSlice;
  // The folders written for the documents of this run are flushed once for
  // all of them, before any document is removed or its record posted.
  std::vector<TQueuedDocument> queued;
  auto group = std::make_unique<TFolderSyncGroup>();
  for (const std::string& file : ListQueueFiles(OutboundFolder(fProfile))) {
    const int inFlight = Running() + static_cast<int>(queued.size());
    if (sealed >= batch || inFlight >= maxExchanges) {
      if (outboundBatch == 0 && inFlight < maxExchanges && fAdmitRefused == 0) fMoreWork = true;
      break;
    }
    if (sealed > 0 && outboundBatch == 0 && std::chrono::steady_clock::now() > sliceEnd) {
      fMoreWork = true;
      break;
    }
    if (fSkipped.count(file) != 0) continue;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    if (!Complete(file, st, wallNow)) continue;
    fClosed.erase(file);
    try {
      Report(EncryptMessage(file, fProfile, fTrust, fTemplates, queued));
    } catch (const std::exception& e) {
      Log(e.what());
    }
    if (FileExists(file)) {
      Log("File " + file + " stays in the outbound folder; it is retried in a later run.");
      fSkipped.insert(file);
    } else {
      ++sealed;
    }
  }
  const bool flushed = group->Flush() == 0;
  group.reset();
  for (const TQueuedDocument& q : queued) {
    try {
      Report(LetGoQueued(q, flushed, fProfile, fTrust, fTemplates, hooks));
    } catch (const std::exception& e) {
      Log(e.what());
    }
  }
  return sealed;
}

// ---------------------------------------------------------------------------
// Completions

std::string TvlBackgroundCycle::ReplyOf(std::iostream& stream, TvlSecureSoapClient& client, bool& none) {
  none = client.StartOfResponse() < 0 || client.FatalError();
  if (none) return {};
  stream.clear();
  stream.seekg(client.StartOfResponse());
  std::string reply(static_cast<size_t>(std::max<int64_t>(client.SizeofDocument(), 0)), '\0');
  stream.read(reply.data(), static_cast<std::streamsize>(reply.size()));
  reply.resize(static_cast<size_t>(std::max<std::streamsize>(stream.gcount(), 0)));
  return reply;
}

void TvlBackgroundCycle::EncryptDone(std::iostream& stream, const std::string& message, bool& handled,
                                     TvlSecureSoapClient& client) {
  handled = true;
  try {
    Report(CompleteDeliverExchange(stream, message, client, fProfile));
  } catch (const std::exception& e) {
    Log(std::string("Deliver Response: ") + e.what());
  }
  client.releaseDataFile();
  client.setFinishedWithThread(true);
}

void TvlBackgroundCycle::TRSPDone(std::iostream& stream, const std::string& message, bool& handled,
                                  TvlSecureSoapClient& client) {
  handled = true;
  try {
    bool none = false;
    const std::string reply = ReplyOf(stream, client, none);
    if (client.DestinationRefused()) {
      // The route record named an address the node may not post to: retrying
      // would be refused the same way, so the response is given up for good.
      if (!client.RelatestTo().empty()) ::unlink(client.RelatestTo().c_str());
      Log("Transport response " + OneLogLine(client.RelatestTo()) + " given up. " + OneLogLine(message));
    } else if (none) {
      Log("No response received..");
    } else {
      std::string failure;
      const std::string verdict = ValidateSoapRequest(reply, client.URL(), failure, false, false);
      if (!failure.empty() || (!verdict.empty() && verdict[0] == '<')) {
        Log(failure.empty() ? verdict : failure);
      } else {
        const std::string node = TextParseNode("status", NS_TRANSPORT_RESPONSE_DELIVERY, reply);
        // The bare value (without the description column of the plain form).
        const std::string values = TextParseValues(node, kTvoNoDescription);
        const size_t eq = values.find('=');
        const std::string status = eq == std::string::npos ? std::string() : Trim(values.substr(eq + 1));
        if (status.empty()) {
          Log("Unexpected response for a Transport response request.");
          Escalate("Transport Response Alert!", "Unexpected response for a Transport response request.");
        } else {
          Log("Delivery Response Acknowledged with status  " + status);
          // Only an acknowledgement ends the retries; anything else is posted again.
          if (status == "ok" && !client.RelatestTo().empty()) ::unlink(client.RelatestTo().c_str());
        }
      }
    }
  } catch (const std::exception& e) {
    Log(std::string("Transport Response: ") + e.what());
  }
  client.releaseDataFile();
  client.setFinishedWithThread(true);
}

std::string TvlBackgroundCycle::CheckForExpiredMessages() {
  const std::string list = ResendExpiredMessages(fProfile, "*");
  if (!list.empty()) {
    Log("Found Expired messages: The following messages will be resent:\r\n" + list);
    Escalate("Message Expiry Alert",
             "Messages that reached expiry time have been requeued for transmission.\r\nPlease Review.");
  }
  return list;
}

void TvlBackgroundCycle::EndpointStatus(vlREPSTATUS status, const std::string& message, bool&) {
  Log(EndpointStatusText(status));
  fIndicatorRunning = EndpointStatusRunning(status);
  if (fEvents.indicatorChanged) fEvents.indicatorChanged(fIndicatorRunning);
  Log(message);
}

// ---------------------------------------------------------------------------
// Exchanges

void TvlBackgroundCycle::Adopt(std::unique_ptr<TvlSecureSoapClient> client) {
  auto exchange = std::make_unique<Exchange>();
  exchange->record = client->RelatestTo();
  exchange->peer = PeerOfUrl(client->URL());
  exchange->client = std::move(client);
  Exchange* raw = exchange.get();
  // An ended exchange frees a slot: the next run follows at once, so that a
  // burst flows on without waiting for the timer. Shutdown joins the watcher
  // before the cycle goes.
  exchange->watcher = std::thread([this, raw] {
    raw->client->WaitFor();
    raw->ended = true;
    Kick();
  });
  fExchanges.push_back(std::move(exchange));
}

bool TvlBackgroundCycle::Idle() {
  bool idle = true;
  for (auto it = fExchanges.begin(); it != fExchanges.end();) {
    if ((*it)->ended) {
      if ((*it)->watcher.joinable()) (*it)->watcher.join();
      it = fExchanges.erase(it);
    } else {
      idle = false;
      ++it;
    }
  }
  return idle;
}

void TvlBackgroundCycle::Shutdown() {
  for (auto& e : fExchanges) e->client->Terminate();
  for (auto& e : fExchanges) {
    if (e->watcher.joinable()) e->watcher.join();
  }
  fExchanges.clear();
}

}  // namespace velora

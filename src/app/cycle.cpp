// The background send and receive cycle of one profile.
#include "app/cycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
  receivedBatch = std::max(1, static_cast<int>(VeloraNumberSetting("ReceivedBatch", 1)));
  outboundBatch = std::max(1, static_cast<int>(VeloraNumberSetting("OutboundBatch", 1)));
  maxExchanges = std::clamp(static_cast<int>(VeloraNumberSetting("MaxExchanges", 16)), 1, 256);
  maxExchangesPerPeer =
      std::clamp(static_cast<int>(VeloraNumberSetting("MaxExchangesPerPeer", 4)), 1, maxExchanges);
  settleSeconds = VeloraNumberSetting("OutboundSettleSeconds", 5);
}

TvlBackgroundCycle::~TvlBackgroundCycle() {
  if (fTimerId != 0) fMainThread.StopTimer(fTimerId);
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
  fTimerId = fMainThread.StartTimer(fInterval, [this] { DoSendTasks(); });
  if (fEvents.timerChanged) fEvents.timerChanged(true);
}

void TvlBackgroundCycle::StopTimer() {
  if (fTimerId == 0) return;
  fMainThread.StopTimer(fTimerId);
  fTimerId = 0;
  if (fEvents.timerChanged) fEvents.timerChanged(false);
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
  const long long durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  RecordCycle(failures, durationMs);
  if (fEvents.cycleEnded) fEvents.cycleEnded(failures, durationMs);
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
  if (Running() >= maxExchanges) return false;
  const std::string peer = PeerOfUrl(url);
  if (RunningWith(peer) < std::min(maxExchangesPerPeer, maxExchanges)) return true;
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
  for (const std::string& file : ListQueueFiles(InboxQueueFolder(fProfile), "*.xml")) {
    if (opened >= receivedBatch || Running() >= maxExchanges) break;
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
  const auto wallNow = std::chrono::system_clock::now();
  for (const std::string& file : ListQueueFiles(OutboundFolder(fProfile))) {
    if (sealed >= outboundBatch || Running() >= maxExchanges) break;
    if (fSkipped.count(file) != 0) continue;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (std::chrono::duration<double>(wallNow - modified).count() < settleSeconds) continue;  // still being written
    try {
      Report(EncryptMessage(file, fProfile, fTrust, fTemplates, hooks));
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
  exchange->watcher = std::thread([raw] {
    raw->client->WaitFor();
    raw->ended = true;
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

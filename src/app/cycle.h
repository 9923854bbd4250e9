// The background send and receive cycle of one profile: it posts the due
// transport responses, opens received messages, posts the due deliver
// requests and seals new documents, in that order, under the process-wide
// lock SendCritical. The completions of the exchanges it starts (EncryptDone,
// TRSPDone) interpret the replies.
//
// When a run happens: while the timer is on (the link open), a run follows at
// once when a document in the outbound folder or a message in the inbox is
// complete (TvlFolderWatch: closed after writing or moved in), when an
// exchange ends (its slot is free), when a run left work for lack of room,
// and when a document still settling has been unchanged for the settle time.
// The timer (every 30 seconds, and "Send Files") stays as the sweep that
// catches whatever the watch cannot see. A document is sealed once it is
// complete: closed after writing, or moved in, and unchanged since; a file
// its writer keeps open only once it has been unchanged for the settle time.
//
// The cycle never blocks on one file: files are taken oldest first, a file
// that fails is skipped for the rest of the run and does not count against
// the batch, and a step that raises is logged and escalated while the other
// steps still run. The lock is released and the timer restored on every
// path. Every due queued record is posted each run; a record whose exchange
// is still running is not handed out again.
//
// Exchanges are shared out: at most MaxExchanges run at once, and at most
// MaxExchangesPerPeer of them with one peer (host and port), so that a peer
// that answers slowly holds its share and no more. A record whose peer is at
// its share waits for a later run while the records of other peers go ahead;
// every exchange ends by its deadline (ExchangeTimeout, see
// net/soapclient.h), so a slot is never held longer.
//
// No fixed batch by default: the exchange slots pace a burst. A run seals no
// more documents than there are slots left (records of this run that wait
// for a slot count against them, and at least one document is sealed, so
// that a peer at its share does not hold up the others), and opens no more
// received messages than there are slots; the next run follows at once.
//
// Settings (velora.settings in the start folder): ReceivedBatch (received
// messages opened per run; unset: no fixed batch), OutboundBatch (new
// documents sealed per run, for sites that pace; unset: no fixed batch),
// OutboundSettleSeconds (a document its writer keeps open waits until it has
// been unchanged this long, 5), MaxExchanges (16), MaxExchangesPerPeer (4, at
// most MaxExchanges).
//
// Threads: everything runs on the main thread; the client threads'
// callbacks are synchronised to it. Free of any user interface: the window
// and the command line connect through TvlCycleEvents.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <map>
#include <sys/stat.h>

#include "app/folderwatch.h"
#include "common/mainthread.h"
#include "net/soapclient.h"

namespace velora {

class tlegacyVeloraProfile;
class TSOAPMessageInterface;
class TvlTrustStore;
struct TReceiveHooks;

// The lock held for the whole of one cycle, shared by every profile's cycle.
std::mutex& SendCritical();

// The status a receiving endpoint reports.
enum vlREPSTATUS {
  repStIdle,
  repSTRequestingList,
  repSTReceivingList,
  repSTReceivedList,
  repSTListFault,
  repSTRequestingMessages,
  repSTReceivingMessages,
  repSTReceivedMessages,
  repSTReceiveFault,
  repSTDecryptingMessages,
  repSTAcknowledgingMessages,
  repSTAcknowledgedMessages,
  repSTFailingMessages,
  repSTFailedMessages
};
// The event-log text of a status and whether the link indicator runs.
std::string EndpointStatusText(vlREPSTATUS status);
bool EndpointStatusRunning(vlREPSTATUS status);

// How the cycle reaches its front end; each may be empty. Main thread.
struct TvlCycleEvents {
  std::function<void(const std::string& message)> logEvent;
  std::function<void(const std::string& title, const std::string& message)> escalate;
  std::function<void(bool enabled)> timerChanged;       // "Close Link" follows: on exactly when off
  std::function<void(bool running)> indicatorChanged;  // the link activity indicator
  // Asked before each step: true ends the cycle there (a stop of the node);
  // the steps left run in the next cycle. Called on the main thread.
  std::function<bool()> stopRequested;
  // After each cycle: the steps that raised and how long it took.
  std::function<void(int failures, long long durationMs)> cycleEnded;
};

class TvlBackgroundCycle {
 public:
  // profile, trust and templates are borrowed and must outlive the cycle.
  // The timer is not started: call StartTimer.
  TvlBackgroundCycle(MainThread& mainThread, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                     const TSOAPMessageInterface& templates, TvlCycleEvents events);
  // Stops the timer and ends the running exchanges (Shutdown).
  ~TvlBackgroundCycle();
  TvlBackgroundCycle(const TvlBackgroundCycle&) = delete;
  TvlBackgroundCycle& operator=(const TvlBackgroundCycle&) = delete;

  // One cycle (timer tick and "Send Files"). Returns the number of steps that
  // raised (each was logged and escalated). A queued record last written
  // before this cycle object was made is posted at once, due or not: after a
  // start nothing waits for the answer to an exchange that a stop or a crash
  // cut off. At most maxExchanges exchanges run at once; what is left waits
  // for a later run.
  int DoSendTasks();
  // The four steps; each returns the number of files it handed over.
  int SendTransportResponses();
  int DecryptReceivedMessages();
  int SendEncryptedMessages();
  int CreateEncryptedMessages();

  // Completion of a deliver request's exchange.
  void EncryptDone(std::iostream& stream, const std::string& message, bool& handled, TvlSecureSoapClient& client);
  // Completion of a transport response's exchange.
  void TRSPDone(std::iostream& stream, const std::string& message, bool& handled, TvlSecureSoapClient& client);
  // Log callback of the client threads.
  void ClientLogEvent(const std::string& message, TvlSecureSoapClient& client);
  // Requeues every expired, undelivered sent message ("Fetch Files").
  // Returns the list of requeued messages, empty when none.
  std::string CheckForExpiredMessages();
  // Status callback of a receiving endpoint.
  void EndpointStatus(vlREPSTATUS status, const std::string& message, bool& handled);

  // The timer: every interval, DoSendTasks. "Close Link" toggles it.
  void StartTimer();
  void StopTimer();
  bool TimerEnabled() const { return fTimerId != 0; }
  void btnCloseLinkClick();
  void setInterval(std::chrono::milliseconds interval) { fInterval = interval; }
  std::chrono::milliseconds Interval() const { return fInterval; }
  bool IndicatorRunning() const { return fIndicatorRunning; }

  // True when no exchange started by this cycle is still running.
  bool Idle();
  // Asks running exchanges to stop and waits for their threads. Call it
  // after running the loop until Idle, or from another thread than the main
  // one: a completion still waiting for the main thread would block it.
  void Shutdown();

  // Per run; 0: no fixed batch (the exchange slots pace the run).
  int receivedBatch = 0;
  int outboundBatch = 0;
  // Exchanges in flight at most ("MaxExchanges", default 16): a peer's
  // endpoint sheds connections beyond its own limit.
  int maxExchanges = 16;
  // Exchanges in flight with one peer at most ("MaxExchangesPerPeer",
  // default 4, at most maxExchanges).
  int maxExchangesPerPeer = 4;
  double settleSeconds = 5;
  // Longest wait of a client thread without progress; 0: the client's default.
  std::chrono::milliseconds socketTimeout{0};

 private:
  struct Exchange {
    std::unique_ptr<TvlSecureSoapClient> client;
    std::string record;
    std::string peer;  // PeerOfUrl of the client's URL
    std::thread watcher;
    std::atomic<bool> ended{false};
  };
  void Adopt(std::unique_ptr<TvlSecureSoapClient> client);
  // Asks for a run on the main thread soon (any thread); runs already asked
  // for are one. Nothing runs while the timer is off.
  void Kick();
  void KickAfter(std::chrono::milliseconds delay);  // main thread
  // Watches the outbound folder and the inbox, where not yet watched.
  void WatchFolders();
  void FileComplete(const std::string& path);  // main thread
  // Whether a document of the outbound folder may be sealed now (see above).
  bool Complete(const std::string& file, const struct stat& st, std::chrono::system_clock::time_point now);
  void Report(const std::string& text);
  void RecordCycle(int failures, long long durationMs);
  void Log(const std::string& message);
  void Escalate(const std::string& title, const std::string& message);
  bool InFlight(const std::string& record) const;
  // Whether an exchange with url may start now: a slot is free and its peer
  // is below its share. A refusal for a peer is logged once per run.
  bool Admit(const std::string& url);
  int RunningWith(const std::string& peer) const;  // exchanges with the peer still running
  TReceiveHooks TransportResponseHooks();
  std::string ReplyOf(std::iostream& stream, TvlSecureSoapClient& client, bool& none);

  MainThread& fMainThread;
  tlegacyVeloraProfile& fProfile;
  TvlTrustStore* fTrust;
  const TSOAPMessageInterface& fTemplates;
  TvlCycleEvents fEvents;
  int fTimerId = 0;
  std::chrono::milliseconds fInterval{30000};
  bool fIndicatorRunning = false;
  std::set<std::string> fSkipped;  // files that failed in this run
  std::set<std::string> fPeersAtShare;  // peers whose records wait, logged in this run
  // When the cycle object was made: older queued records are posted at once.
  std::chrono::system_clock::time_point fMadeAt = std::chrono::system_clock::now();
  int Running() const;  // exchanges of this cycle still running
  bool WrittenBeforeStart(const std::string& file) const;
  std::vector<std::unique_ptr<Exchange>> fExchanges;

  // Expires with the cycle: tasks it posted check it before they touch it.
  std::shared_ptr<int> fAlive = std::make_shared<int>(0);
  std::atomic<bool> fKickPending{false};
  int fDelayedKickId = 0;
  int fAdmitRefused = 0;   // records of this run that waited for a slot
  bool fMoreWork = false;  // a step of this run stopped at its batch
  double fSettleWait = -1;  // seconds until a settling document may be sealed; -1: none
  std::chrono::steady_clock::time_point fLastRecorded{};
  // Documents of the outbound folder reported complete, and their size and
  // modification time then: sealed at once while they stay so.
  struct Closed {
    off_t size;
    struct timespec modified;
  };
  std::map<std::string, Closed> fClosed;
  std::string fOutbound, fInbox;  // the watched folders
  bool fOutboundWatched = false, fInboxWatched = false, fWatchRefusalLogged = false;
  std::unique_ptr<TvlFolderWatch> fWatch;  // last: its thread ends first
};

}  // namespace velora

// Sending: a document dropped into a profile's outbound folder becomes a
// sealed SMD deliver request, queued as an outbox record and posted to the
// receiver's endpoint on a retry schedule until the receiver answers.
//
//   EncryptMessage        finds the receiver (file name, else the HL7 header)
//                         and its ACI record, checks both organisations'
//                         certificates, chooses the service category, seals
//                         the document, builds the deliver request from
//                         template "0101", queues it, keeps a sent copy and
//                         tracking records, deletes the document and posts the
//                         record at once. A refused document is moved into the
//                         "undeliverable" folder beside it, with a reason.
//   SendEncryptedMessage  posts a queued record when it is due (attempts
//                         0-4: 1 minute apart, 5-9: 5, 10-14: 10, 15-19: 30,
//                         20-25: 60; the record expires after attempt 25).
//   HandleDeliverResponse settles a record from the receiver's reply: "ok" or
//                         "duplicate" finish it, a servicePermanentUnavailable
//                         fault makes it undeliverable, anything else leaves
//                         it for the next attempt.
//   TvlSender             one run of the sending steps over a profile's
//                         folders, and the completion of its exchanges.
//
// Outbox record: MailboxFolder(profile) + "outbox/unprocessed/<id>.xml", CR LF
// lines: invocation identifier, endpoint URL, attempt count, next attempt (a
// local date-time number), an empty line, then the deliver request.
//
// Settings (velora.settings in the start folder): CurrentMessageExpiryTime
// (hours, 200), OutboundSettleSeconds (a document changed more recently is
// left for the next run, 5), OutboundBatch (documents `velora send` seals per
// run; unset: MaxExchanges, 16),
// MaxDocumentMB (the largest document sealed, see MaxDocumentBytes).
//
// Threads: everything here runs on the main thread (the thread of the event
// loop that the client threads synchronise their callbacks to).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/mainthread.h"
#include "net/soapclient.h"

namespace velora {

class tlegacyVeloraProfile;
class TVeloraClientInformationFile;
class TSOAPMessageInterface;
class TvlTrustStore;

inline constexpr const char* kTestServiceCategory = "http://ns.electronichealth.net.au/smd/sc/Test/2012";
inline constexpr const char* kAnyServiceCategory = "http://ns.zoda.com.au/smd/sc/ANY";
inline constexpr const char* kPdfServiceCategory = "http://ns.zoda.com.au/smd/sc/PDF";
inline constexpr const char* kXlsServiceCategory = "http://ns.zoda.com.au/smd/sc/XLS";
inline constexpr const char* kCdaServiceCategory = "http://ns.zoda.com.au/smd/sc/HL7CDA";

// getRecipientACI found more than one ACI record for the document.
class TAmbiguousRecipient : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the client threads of the sending side are run.
struct TSendHooks {
  MainThread* mainThread = nullptr;  // where callbacks run; null: on the client thread
  TClientThreadEvent onLog;
  TMessageDoneEvent onDone;
  // When set, the caller takes each started client thread (it is then not
  // freed on termination: the caller must keep it until its thread ended).
  std::function<void(std::unique_ptr<TvlSecureSoapClient>)> adopt;
  std::chrono::milliseconds socketTimeout{0};  // 0: the client's default
  // Post a queued record even when its next attempt is still to come (the
  // first run after a start: an exchange cut off by a stop or a crash left
  // its record waiting for an answer that never comes).
  bool postNow = false;
  // When set, asked with the record's URL before a due record is posted:
  // false leaves the record as it is (no attempt counted) for a later run,
  // so that one peer cannot take every exchange slot.
  std::function<bool(const std::string& url)> admit;
};

// The largest document sent, in MB of 2^20 bytes. A document travels as
// Base64 inside the signed payload (4/3 of its size); the signed payload is
// encrypted (at most 32 bytes more) and travels as Base64 again (4/3): the
// deliver request is 16/9 of the document, plus the envelope, the signature
// and the certificates (a few kilobytes). A receiver like this node takes
// requests of up to 64 MB by default (ServerMaxRequestMB); keeping 1 MB for
// the rest, (64 - 1) * 9 / 16 = 35.4, so 35 MB.
inline constexpr int kReceiverDefaultRequestMB = 64;
inline constexpr int kDefaultMaxDocumentMB = (kReceiverDefaultRequestMB - 1) * 9 / 16;
static_assert(kDefaultMaxDocumentMB == 35);
// The "MaxDocumentMB" setting (whole MB, 1 to 1024), else the default.
int MaxDocumentMB();
std::uint64_t MaxDocumentBytes();
// The refusal of a document over the limit: names the file, its size and the
// limit. Used by the sending steps and by `velora seal`.
std::string DocumentSizeRefusal(const std::string& file, std::uint64_t size);

// Attempts a queued record gets before it expires (counts 1 to 26).
inline constexpr int kMaxDeliverAttempts = 26;

// MailboxFolder(profile) + "outbox/". The time argument of the older
// interface is not used and left out.
std::string getOutboxFolderName(const tlegacyVeloraProfile& profile);
// getOutboxFolderName + "unprocessed/": the queued records.
std::string OutboxQueueFolder(const tlegacyVeloraProfile& profile);
// defaultLogFolder + "VELORA_CLIENT/": the exchange logs of deliver requests.
std::string ClientLogFolder();

// The receiver named in an HL7 document's MSH-6 (an HPI-O after the HPI-O
// root, else an e-mail style address); empty for other documents or none.
std::string getRecipientFromFile(const std::string& file);
// The receiver's ACI record, loaded, from the ACI folder of the profile's own
// record: "<mailbox>.aci", "<stem>@<domain>.aci", "<stem>.aci", or the single
// "<stem>*.aci". Null when none is found or the mailbox name holds "/", "\\"
// or "..". Throws TAmbiguousRecipient when several "<stem>*.aci" match.
std::unique_ptr<TVeloraClientInformationFile> getRecipientACI(const std::string& file,
                                                              const tlegacyVeloraProfile& profile);
// The HPI-O a document is addressed to: its file-name stem (the text before
// the first "_") when that is an HPI-O, else, without a stem, the HPI-O of
// an HL7 document's MSH-6; empty otherwise.
std::string RecipientHPIOOfFile(const std::string& file);
// The service categories the document may travel under, in the order
// GetServiceCategory prefers them, the catch-all last (what an Endpoint
// Location Service is asked for).
std::vector<std::string> DocumentServiceCategories(const std::string& file);
// The service category URI for the document at this receiver, or a text
// beginning "ERROR: " that names the cause and the cure: an HL7 key without a
// line in the category list, or a category the receiver's record does not
// list. The receiver's encryption credential should be loaded and refreshed
// (its test flag chooses the test category).
std::string GetServiceCategory(const TVeloraClientInformationFile& aci, const std::string& file);

// Seals and queues one document and posts it (see above). Returns the log
// lines (CR LF). Throws std::runtime_error when the profile has no transport
// endpoint or no organisation, and for unexpected failures while sealing; the
// document then stays where it is.
std::string EncryptMessage(const std::string& file, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                           const TSOAPMessageInterface& templates, const TSendHooks& hooks);

// A document sealed and queued inside a TFolderSyncGroup whose letting go
// (the removal of the document, then the posting) waits for the group's flush.
struct TQueuedDocument {
  std::string file;     // where it was found
  std::string claimed;  // where it waits in its sealing folder
  std::string record;   // its outbox record
  std::string copy;     // its sent copy
  std::string url;
  std::string invocationId;
};
// The same as EncryptMessage up to the document's removal; a document that
// got that far is added to queued instead of being let go.
std::string EncryptMessage(const std::string& file, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                           const TSOAPMessageInterface& templates, std::vector<TQueuedDocument>& queued);
// Lets go of documents queued by the call above, once the folders written for
// them are flushed: flushed, the document is removed and its record posted;
// not flushed (false), record and copy are removed and the document returns
// to its folder. Returns the log lines (CR LF).
std::string LetGoQueued(const TQueuedDocument& queued, bool flushed, tlegacyVeloraProfile& profile,
                        TvlTrustStore* trust, const TSOAPMessageInterface& templates, const TSendHooks& hooks);

// While EncryptMessage queues a document, the document waits in the hidden
// folder ".sealing/<invocation id>/" of its folder. This finishes or undoes
// what a stop or crash interrupted there: with both the outbox record and the
// sent copy in place the document is removed; otherwise record and copy are
// removed and the document returns to the outbound folder, to be sealed
// again. Call it before the outbox is posted (a record may exist whose
// document was never let go). Returns the log lines (CR LF).
std::string RecoverInterruptedSealing(const tlegacyVeloraProfile& profile);

// Retry interval in minutes after attempt count n; -1 when expired (n < 0 or
// n > 25).
int RetryIntervalMinutes(int attempts);

// Posts the record when it is due: updates its attempt count and next time
// first (a record whose update cannot be saved is not posted), expires it
// after attempt 25. Returns the log lines (CR LF); empty when nothing
// happened. *posted tells whether an exchange was started.
std::string SendEncryptedMessage(const std::string& record, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                                 const TSOAPMessageInterface& templates, const TSendHooks& hooks,
                                 bool* posted = nullptr);

// Settles the record the client thread posted (its RelatestTo) from the reply
// text. The profile is the sending profile (tracking is written for it).
// Returns the text for the log.
std::string HandleDeliverResponse(const std::string& response, const std::string& outcome,
                                  TvlSecureSoapClient& client, const tlegacyVeloraProfile& profile);

// How a deliver exchange ended for its message.
enum class TDeliverOutcome { Delivered, Retry, Refused };

// The completion of a deliver request's exchange (the client's
// OnMessageDone, on the main thread), reading the reply from the exchange
// stream:
//  - a SOAP reply is settled by HandleDeliverResponse;
//  - a reply of HTTP status 400-499 other than 408 and 429 that is not a
//    SOAP reply refuses the message for good (RefuseDeliverByHttpStatus);
//  - anything else (no reply, a reply that is not SOAP) leaves the record
//    queued.
// Whenever the record stays queued, one line says so: message id, URL,
// attempt n of kMaxDeliverAttempts, the error and the next attempt time.
// Returns the log text (CR LF lines); *result tells the outcome. Leaves the
// client's data file and thread to the caller.
std::string CompleteDeliverExchange(std::iostream& stream, const std::string& outcome, TvlSecureSoapClient& client,
                                    const tlegacyVeloraProfile& profile, TDeliverOutcome* result = nullptr);

// The receiver refused the message the client posted with an HTTP status
// that will not change on a retry (413: too large, 403, 404, ...): tracking
// says undeliverable, the record is deleted, and the document returns from
// its sent copy into the outbound folder's "undeliverable" folder (the copy
// is finished, so that the sent store never requeues it). Returns the log
// line, which names the status.
std::string RefuseDeliverByHttpStatus(int status, TvlSecureSoapClient& client, const tlegacyVeloraProfile& profile);

// One queued record as `velora outbox` lists it.
struct TOutboxRecord {
  std::string file;
  std::string invocationId;
  std::string url;
  int attempts = 0;
  TDateTime nextAttempt = 0;
  // When the message was queued (local time; kNoDate when unknown): the
  // deliver request's creation time, which retries leave as it is.
  TDateTime firstQueued = kNoDate;
};
// The queued records, oldest file first; reads only the head of each record.
std::vector<TOutboxRecord> ListOutbox(const tlegacyVeloraProfile& profile);

// Runs the sending steps for one profile and completes their exchanges: the
// due outbox records are posted, then up to the batch of new documents is
// sealed (and posted). Replies are validated as SOAP and handed to
// HandleDeliverResponse. The sender owns its client threads; it must live
// until Idle() (or Shutdown has returned).
class TvlSender {
 public:
  using TLogLine = std::function<void(const std::string& line)>;
  // profile, trust and templates are borrowed; mainThread is the loop the
  // caller runs (EventLoop::RunUntil) while exchanges are in flight.
  TvlSender(tlegacyVeloraProfile& profile, TvlTrustStore* trust, const TSOAPMessageInterface& templates,
            MainThread& mainThread, TLogLine log);
  ~TvlSender();  // Shutdown()
  TvlSender(const TvlSender&) = delete;
  TvlSender& operator=(const TvlSender&) = delete;

  // One run of the steps. Failures of one document or record are logged and
  // skipped for the rest of the run (and of later runs of this sender); the
  // other steps still run. A document still settling is named with the
  // seconds it has left.
  void RunOnce();
  // Documents and messages that failed so far: refused into the undeliverable
  // folder, left in the outbound folder by an error, expired, refused by the
  // receiver, or an attempt that ended without delivery.
  int Failures() const { return failures_; }
  // True when no exchange started by this sender is still running.
  bool Idle();
  // Asks every running exchange to stop (within half a second); keep running
  // the main loop until Idle, since a stopping exchange may still log.
  void Terminate();
  // Terminate, then waits for the exchange threads. Call it with the loop run
  // until Idle (an exchange waiting for a callback on the main thread would
  // otherwise wait for this call), or from a thread other than the main one.
  void Shutdown();

  int batch = 16;  // from the settings, see above
  double settleSeconds = 5;
  std::chrono::milliseconds socketTimeout{0};

 private:
  struct Exchange;
  void OnDone(std::iostream& stream, const std::string& message, bool& handled, TvlSecureSoapClient& client);
  void Adopt(std::unique_ptr<TvlSecureSoapClient> client);
  TSendHooks Hooks();

  tlegacyVeloraProfile& profile_;
  TvlTrustStore* trust_;
  const TSOAPMessageInterface& templates_;
  MainThread& mainThread_;
  TLogLine log_;
  std::set<std::string> skipped_;
  std::vector<std::unique_ptr<Exchange>> exchanges_;
  int failures_ = 0;
};

}  // namespace velora

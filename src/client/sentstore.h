// Sent-message store: for every document it queues, the sender keeps a
// compressed copy, one mail-style text file per message, so that a message
// can be sent again when it expires undelivered or when the receiver reports
// an error. The receiving endpoint stamps the receiver's transport response
// on top of the copy.
//
// Sent folder: MailboxFolder(profile) + "sent/"; a copy lives in the bucket
// folder named by the first four characters of its invocation identifier
// (upper case; a leading "urn:uuid:" removed), as "<identifier>.eml". Its
// lines, separated by CR LF:
//   x-expiry-time: <UTC timestamp>
//   To: <receiver mailbox>"<receiver organisation>"
//   From: <own user ID> "<own organisation>"
//   SMD File ("<document file name without folder>")
//   message-id: <invocation identifier>
//   Content-Encoding: deflate
//   Content-Type: text/plain
//   (empty line)
//   <the document, zlib-compressed and Base64-encoded, on one line>
// Delivery lines ("x-delivered-...: ") may be added on top; a copy with a
// non-empty "x-delivered-time: " counts as delivered. A copy that is finished
// with (delivered, or requeued) is renamed to "<identifier>.eml.done".
//
// Identifiers that name a copy must be UUIDs (IsStrictUUID); others are
// refused. Every read-modify-write of a copy holds the mailbox lock
// (TMailboxLock on MailboxFolder(profile)); copies are written atomically.
// Thread-safe: main thread and server connection threads alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/common.h"

namespace velora {

class tlegacyVeloraProfile;
class TVeloraClientInformationFile;

// The clock of the sending side (local time). Tests replace it; an empty
// function restores the system clock. Not to be changed while sending runs.
using TClientClock = std::function<TDateTime()>;
void SetClientClock(TClientClock clock);
TDateTime ClientNow();

// A value of the start folder's "velora.settings" (name=value lines, first
// occurrence wins, names without regard to case); empty when absent.
std::string VeloraSetting(const std::string& name);
// A setting as a number; fallback when absent, not a number or not finite.
double VeloraNumberSetting(const std::string& name, double fallback);

inline constexpr double kDefaultMessageExpiryHours = 200;
// Hours a message stays valid after queuing: the "CurrentMessageExpiryTime"
// setting (may have a fraction; at most ten years), else 200.
double CurrentMessageExpiryTime();

// The largest document the store restores (zlib inflation is bounded by it).
inline constexpr std::size_t kMaxStoredDocument = 512u * 1024u * 1024u;

// MailboxFolder(profile) + "sent/", and with a non-empty identifier its bucket
// folder. Throws std::runtime_error for an identifier that is not a UUID.
std::string GetSentFolderName(const tlegacyVeloraProfile& profile, const std::string& invocationId);
// The path of the copy "<identifier>.eml" (identifier upper-cased, without
// "urn:uuid:"). Throws std::runtime_error for an identifier that is not a UUID.
std::string SentMessageFile(const tlegacyVeloraProfile& profile, const std::string& invocationId);

// Writes the copy of a queued document. receiver may be null ("Unknown@smd",
// "Unknown Recipient"). Throws std::runtime_error when the document cannot be
// read or the copy cannot be written: the caller must then not queue it.
void StoreSentMessage(const std::string& documentFile, const std::string& invocationId,
                      const std::string& expiryTime, const tlegacyVeloraProfile& profile,
                      TVeloraClientInformationFile* receiver);

// The text of a stored copy: the header lines for it (line 1 to 8 above, each
// followed by CR LF) and the encoded body. Exposed for tests and tools.
std::string SentMessageText(const std::string& document, const std::string& documentName,
                            const std::string& invocationId, const std::string& expiryTime,
                            const std::string& toLine, const std::string& fromLine);

// True when the clock's UTC timestamp compares greater than or equal to the
// expiry text (the fixed-width form sorts by time); an empty expiry is expired.
bool IsMessageExpired(const std::string& expiryTime);

// Puts lines (without line ends) on top of the copy of invocationId, under
// the mailbox lock, writing the file atomically. The live copy is stamped;
// when only the finished one ("...eml.done") exists, that one; when neither
// exists, a copy holding just the lines is created if createIfMissing.
// Returns false when nothing was written because no copy exists. Throws
// std::runtime_error for an identifier that is not a UUID, a line holding CR
// or LF, or a write failure.
bool StampSentMessage(const tlegacyVeloraProfile& profile, const std::string& invocationId,
                      const std::vector<std::string>& lines, bool createIfMissing);

// Scans the sent store. list: identifiers, one per line; "*"; or empty.
//  - A delivered copy is finished (renamed to ".eml.done"), never requeued.
//  - Empty list: nothing is requeued; each expired, undelivered copy is
//    reported.
//  - "*": each expired, undelivered copy is requeued and finished.
//  - Identifiers: only those copies are looked at; each undelivered one is
//    requeued and finished, expired or not. Lines that are not UUIDs are
//    skipped.
// Requeueing restores the document into the profile's outbound folder under
// its stored name (a "-n" suffix when that name is taken; written under a
// hidden name and renamed); a copy whose document cannot be restored stays as
// it is. The result holds one entry per requeued (or reported) copy,
// document name + " (" + the text after "message-id:" + ")", each followed by
// CR LF. A damaged copy is skipped; the scan goes on.
std::string CheckExpiredMessages(const tlegacyVeloraProfile& profile, const std::string& list);
// CheckExpiredMessages with an empty list taken as "*".
std::string ResendExpiredMessages(const tlegacyVeloraProfile& profile, const std::string& list);

// One stored copy as listed by `velora sent`.
struct TSentMessageInfo {
  std::string file;           // full path of the copy
  std::string invocationId;   // from the "message-id:" line
  std::string documentName;   // from the "SMD File (" line
  std::string to;             // the "To:" line's value
  std::string expiryTime;
  std::string deliveredTime;  // empty: not delivered
  std::string deliveredClass;
  bool done = false;          // the copy is finished (".eml.done")
};
// Every copy of the sent store (finished ones when includeDone), oldest first.
std::vector<TSentMessageInfo> ListSentMessages(const tlegacyVeloraProfile& profile, bool includeDone);
// The stored document of a copy (decoded and inflated). Throws
// std::runtime_error when the copy is missing or damaged.
std::string SentMessageDocument(const tlegacyVeloraProfile& profile, const std::string& invocationId);

}  // namespace velora

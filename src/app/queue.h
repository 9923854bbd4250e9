// The queues of a start folder as an administrator works them, in the manner
// of mail-queue tools: list what waits where and why, send refused documents
// again, delete what must not go.
//
// Queues per profile (their folders and record formats belong to the sending
// and receiving sides; this module reads them and moves or deletes whole
// files only):
//   outbox         sealed deliver requests waiting for the receiver's answer
//                  (outbox records; the document's name and receiver come
//                  from the message's sent copy)
//   undeliverable  documents refused before sealing or given up on, in the
//                  outbound folder's "undeliverable/", each with the reason
//                  noted beside it (client/setaside.h)
//   rejected       received files that could not be read as deliver requests
//                  ("inbox/rejected/" of the mailbox folder)
//   inbox          received deliver requests waiting to be opened
//
// Item ids: the invocation identifier for outbox records, the received
// file's name without ".xml" for the inbox, the file name for undeliverable
// documents and rejected files.
//
// Retrying moves an undeliverable document back into the outbound folder,
// where the next cycle seals it as a new message (a new invocation
// identifier, the normal checks). A document whose bytes are already waiting
// there, being queued, or queued in the outbox is not moved: it would be sent
// twice. Removing deletes the item; an outbox record's sent copy is finished
// with it, so that no later resend of expired messages brings it back.
//
// These work while `velora run` runs on the folder: every change is one
// rename or unlink, which the node's scans see whole.
//
// The profiles are opened read-only from the start folder named by
// VELORA_HOME (their ACI passphrase comes from its settings). Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velora {

enum class TvlQueueKind { Outbox, Undeliverable, Rejected, Inbox };
inline constexpr TvlQueueKind kAllQueues[] = {TvlQueueKind::Outbox, TvlQueueKind::Undeliverable,
                                              TvlQueueKind::Rejected, TvlQueueKind::Inbox};
// "outbox", "undeliverable", "rejected", "inbox".
const char* QueueName(TvlQueueKind kind);
// The queue of that name; nothing for another word.
std::optional<TvlQueueKind> QueueKindNamed(const std::string& name);

struct TvlQueueItem {
  std::string profile;  // profile name (its file name without ".yri")
  TvlQueueKind queue = TvlQueueKind::Outbox;
  std::string id;
  std::string path;       // the item's file
  std::string file;       // the document's name; empty when unknown
  std::string recipient;  // the receiver's mailbox (inbox: this profile's user ID); empty when unknown
  std::int64_t ageSeconds = 0;  // since first queued (outbox), set aside (undeliverable, rejected) or received
  int attempts = -1;            // posts made (outbox only); -1 elsewhere
  std::string reason;           // why it waits there; empty when unknown
};

struct TvlQueueListing {
  std::string home;
  std::vector<TvlQueueItem> items;  // by profile, then queue, then oldest first
  std::vector<std::string> errors;  // what could not be read: a profile, a folder
};

// The items of the start folder's profiles (only `profile` when not empty)
// in the queues given (all when empty), at now (seconds since the epoch; 0:
// the system clock). Never throws for a damaged profile or record: it becomes
// an error of the listing. A home that is not a start folder, or a profile
// that does not exist, is an error too.
TvlQueueListing ListQueueItems(const std::string& home, const std::string& profile,
                               const std::vector<TvlQueueKind>& queues, std::int64_t now = 0);
// One block per item and a closing count.
std::string QueueListingText(const TvlQueueListing& listing);
// The same as one JSON object (keys without blanks).
std::string QueueListingJson(const TvlQueueListing& listing);
// The exit code `velora queue` gives for a listing: 2 with errors, 1 when
// undeliverable documents or rejected files are listed, else 0.
int QueueListingVerdict(const TvlQueueListing& listing);

// What became of one id asked for.
struct TvlQueueOutcome {
  std::string id;
  bool done = false;
  std::string text;  // one line for the administrator
};

// Moves the undeliverable documents with these ids (every undeliverable
// document when all) of the start folder's profiles (only `profile` when not
// empty) back into their outbound folder; see above. An id found in several
// profiles is refused (name the profile).
std::vector<TvlQueueOutcome> RetryUndeliverable(const std::string& home, const std::string& profile,
                                                const std::vector<std::string>& ids, bool all);
// Deletes the items with these ids from whichever queue holds them. An id
// found in several places is refused.
std::vector<TvlQueueOutcome> RemoveQueueItems(const std::string& home, const std::string& profile,
                                              const std::vector<std::string>& ids);

}  // namespace velora

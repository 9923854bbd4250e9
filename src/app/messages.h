// The message history of a start folder as the window's "Messages" tab shows
// it, computed without any user interface:
//   sent       every sent copy of the profiles' sent stores, with what became
//              of it: queued (an outbox record waits for the receiver's
//              answer), transmitted (the receiver took the deliver request),
//              delivered (its transport response, class Success or
//              Information, is stamped on the copy), error (a transport
//              response of class Error or Warning, or a copy finished without
//              delivery) or expired (undelivered past its expiry time)
//   received   every deliver request the endpoint received and the receiving
//              side filed in the inbox's month folders (named by the message
//              id with the delivered document's extension) or that waits to
//              be opened, with the sender and the document it delivered (in
//              the delivery folder, else the mailbox's copies)
//   problems   undeliverable documents and rejected received files, with
//              their reason (the queues of app/queue.h; retried and removed
//              through the same functions as `velora queue`)
//
// Reading is bounded per item: only the head of each sent copy and received
// file is read, and folder listings are read once per load, so a history of
// ten thousand items loads in well under a second. Nothing here changes a
// file.
//
// Threads: stateless; LoadMessageHistory may run on a worker thread (it only
// reads files and opens profiles read-only), its result is then handed to
// the main thread by value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/queue.h"

namespace velora {

enum class TvlSentState { Queued, Transmitted, Delivered, Error, Expired };
// "queued", "transmitted", "delivered", "error", "expired".
const char* SentStateName(TvlSentState state);

struct TvlSentMessage {
  std::string profile;         // profile name (file name without ".yri")
  std::int64_t time = 0;       // when the document was queued, seconds since the epoch
  std::string recipientName;   // the receiving organisation (its record's name, else the copy's "To:" name)
  std::string recipientHpio;   // empty when unknown
  std::string recipientMailbox;
  std::string file;            // the document's file name
  std::string messageId;       // the invocation identifier
  TvlSentState state = TvlSentState::Queued;
  std::string responseClass;   // the transport response's class; empty when none came
  std::string responseText;    // its text, or why the message is where it is
  std::string path;            // the sent copy
};

struct TvlReceivedMessage {
  std::string profile;
  std::int64_t time = 0;     // when the deliver request was received
  std::string senderName;    // the sender's record name; empty when unknown
  std::string senderHpio;    // from the request's sender organisation
  std::string file;          // the delivered document (full path); empty when none (yet)
  std::string messageId;     // the invocation identifier (canonical form)
  std::string path;          // the received deliver request
  bool waiting = false;      // not opened yet (else filed with its verdict)
};

struct TvlProblemMessage {
  std::string profile;
  TvlQueueKind queue = TvlQueueKind::Undeliverable;  // Undeliverable or Rejected
  std::string id;            // the queue item's id (velora queue retry/remove)
  std::int64_t time = 0;     // when it was set aside
  std::string file;          // the file's name
  std::string recipient;     // undeliverable: the receiver the document names
  std::string reason;
  std::string path;
};

struct TvlMessageHistory {
  std::vector<TvlSentMessage> sent;          // newest first
  std::vector<TvlReceivedMessage> received;  // newest first
  std::vector<TvlProblemMessage> problems;   // newest first
  std::vector<std::string> errors;           // profiles or folders that could not be read
};

// The history of the start folder's profiles (only `profile` when not empty)
// at now (seconds since the epoch; 0: the system clock). Never throws: what
// cannot be read becomes an error of the history.
TvlMessageHistory LoadMessageHistory(const std::string& home, const std::string& profile = "",
                                     std::int64_t now = 0);

// Whether the item holds every blank-separated word of search (letter case
// ignored) in its names, HPI-O, file or id. An empty search matches all.
bool MatchesSearch(const TvlSentMessage& item, const std::string& search);
bool MatchesSearch(const TvlReceivedMessage& item, const std::string& search);
bool MatchesSearch(const TvlProblemMessage& item, const std::string& search);

// Retry and Remove of a problem item, as `velora queue retry|remove ID
// --profile P` do them. Retry applies to undeliverable documents only.
TvlQueueOutcome RetryProblem(const std::string& home, const TvlProblemMessage& item);
TvlQueueOutcome RemoveProblem(const std::string& home, const TvlProblemMessage& item);

}  // namespace velora

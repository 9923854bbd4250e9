// Message-ID journal: per profile, the invocation identifiers of received
// messages, so that a message delivered twice is recognised. The journal
// folder is StartDir() + userID + "/smdmsgn/"; it holds append-only bucket
// files "<key>.smdn", the key being the first five letters, digits or "-" of
// the identifier. Each record is the byte 0x01 followed by the identifier.
//
// Identifiers are compared without regard to letter case (a UUID is the same
// in either case) and journaled in their canonical form (upper case). Records
// of earlier runs that kept a peer's case, in buckets named in that case, are
// still found.
//
// Safe to use from several threads and processes at once: a look-up holds a
// shared lock on its bucket file, an add an exclusive one for the whole
// look-up and append (open-file-description locks, so threads of one process
// exclude each other too). A locked bucket is retried 25 times with random
// waits of 0-199 ms.
#pragma once

#include <string>

namespace velora {

// Results of the journal functions.
inline constexpr int kJournalFound = 0;         // already in the journal
inline constexpr int kJournalNotFound = -1;     // absent (look-up), just added (add), or nothing done
inline constexpr int kJournalLocked = -2;       // bucket file could not be opened or updated
inline constexpr int kJournalNoFolder = -3;     // journal folder could not be created

// The journal folder of a profile's user ID, with a trailing "/".
std::string SMDMessageIDFolder(const std::string& userID);

// The canonical form of a message identifier, as journaled: a leading
// "urn:uuid:" (any letter case) removed and ASCII letters in upper case (the
// case this node's own identifiers are made in). Journal records, delivered
// documents, queued transport responses and sent copies are named by it, so
// that identifiers differing only in case name one message.
std::string NormaliseSMDMessageID(const std::string& MessageNumber);
// The bucket key of a normalised identifier (at most five of [A-Za-z0-9-]).
std::string SMDMessageIDBucket(const std::string& id);

// Looks the identifier up (ignoring letter case: in the canonical bucket and
// in every bucket whose name differs from it only in case) and, unless
// AReadOnly, appends its canonical form to the canonical bucket when absent.
// Returns kJournalFound, kJournalNotFound, kJournalLocked or kJournalNoFolder
// (kJournalLocked also when a bucket named in another case stays locked). An
// empty folder or identifier, or an identifier holding the record separator
// 0x01, does nothing and returns kJournalNotFound; a look-up in a missing
// folder or bucket creates nothing. Never throws.
int addSMDMessageID(const std::string& Folder, const std::string& MessageNumber, bool AReadOnly);

// addSMDMessageID with AReadOnly true.
int CheckSMDMessageID(const std::string& Folder, const std::string& MessageNumber);

}  // namespace velora

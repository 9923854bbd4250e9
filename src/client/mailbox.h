// Mailbox plumbing shared by sending, receiving, the receiving endpoint and
// transport-response notifications: where a profile's mailbox lives, how its
// queue folders are listed and written, how identifiers from peers are
// checked before they name a file, and the one-shot zlib coding of stored
// documents.
//
// Mailbox folder: the folder of the profile file (the start folder for the
// default profile and for a profile made from an ACI file) + the user ID in
// lower case + "/". Everything a profile queues lives below it: "outbox/",
// "inbox/", "sent/", "smdmsgn/" (the message-ID journal) and the per-message
// folders of the response readers. Every caller that names one of these
// folders goes through MailboxFolder.
//
// Queue files: written under a hidden temporary name (leading ".") in the
// target folder and renamed into place, so a crash never leaves half a file
// and ListQueueFiles (which skips hidden names) never picks one up; the folder
// is flushed after the rename. Queued documents and requests hold clinical
// content: unless a caller asks for another mode they are private files
// (PrivateFileMode, common.h), and every folder made here is created with
// PrivateFolderMode. The umask applies to every mode.
//
// All functions are stateless and safe on any thread; the per-mailbox lock
// serialises read-modify-write of shared files between threads of one process
// and between processes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace velora {

class tlegacyVeloraProfile;

// ---------------------------------------------------------------------------
// Folders

// The folder of the profile file, or the profile's start folder when it has
// no file (default profile, profile made from an ACI file); trailing "/".
std::string ProfileFolder(const tlegacyVeloraProfile& profile);
// profileFolder + lower-cased userID + "/". Throws std::runtime_error for an
// empty user ID or one holding "/", "\\", ".." or a control character.
std::string MailboxFolder(const std::string& profileFolder, const std::string& userID);
std::string MailboxFolder(const tlegacyVeloraProfile& profile);
// MailboxFolder + "smdmsgn/": the message-ID journal folder of the profile.
std::string JournalFolder(const tlegacyVeloraProfile& profile);
// The profile's outbound folder (Folders.outbound), else MailboxFolder +
// "outbound/"; trailing "/".
std::string OutboundFolder(const tlegacyVeloraProfile& profile);

// ---------------------------------------------------------------------------
// Listing

// Full paths of the regular files of folder (symbolic links, folders and
// names beginning with "." left out) whose names match the shell pattern
// (fnmatch, e.g. "*.xml"), oldest first by modification time, then by name.
// A missing or unreadable folder gives an empty list.
std::vector<std::string> ListQueueFiles(const std::string& folder, std::string_view pattern = "*");

// ---------------------------------------------------------------------------
// Writing

// Writes bytes to path through a hidden temporary file in the same folder
// (created with `mode`), flushed to disk and renamed over path. Creates the
// folder when missing. Throws std::runtime_error on failure; path is then
// untouched, unless only the final flush of the folder failed.
void WriteQueueFile(const std::string& path, std::string_view bytes, unsigned mode = PrivateFileMode());

enum class TQueueCreate { Created, Exists };
// As WriteQueueFile, but never replaces: when path already exists nothing is
// written and Exists is returned (a duplicate). Throws std::runtime_error on
// other failures.
TQueueCreate CreateQueueFile(const std::string& path, std::string_view bytes, unsigned mode = PrivateFileMode());

// name with "-n" inserted: before the extension when the extension's "." comes
// after the first "_" (or the name has no "_"), otherwise at the end, so the
// part before the first "_" (the recipient address of an outbound document)
// stays the same. n <= 0 gives name unchanged.
std::string SuffixedFileName(const std::string& name, int n);

// Creates folder/name with bytes; when that name exists, folder/name-1,
// name-2, ... (SuffixedFileName) up to 999. Returns the path written. Throws
// std::runtime_error on failure.
std::string CreateQueueFileUnique(const std::string& folder, const std::string& name,
                                  std::string_view bytes, unsigned mode = PrivateFileMode());
// Moves the file into folder (created when missing) under its own name, or
// the first free SuffixedFileName; never replaces a file. Returns the new
// path. Throws std::runtime_error on failure (the file then stays).
std::string MoveFileUnique(const std::string& path, const std::string& folder);

// ---------------------------------------------------------------------------
// Per-mailbox lock

// Held for every read-modify-write of a file that several writers share (the
// sent copies, which the sender and the receiving endpoint both rewrite).
// An open-file-description lock on the hidden file mailboxFolder + ".lock"
// (the folder is created when missing), so it excludes other threads of this
// process as well as other processes. Blocks until the lock is free. Throws
// std::runtime_error when the lock file cannot be opened or locked.
class TMailboxLock {
 public:
  explicit TMailboxLock(const std::string& mailboxFolder);
  ~TMailboxLock();
  TMailboxLock(const TMailboxLock&) = delete;
  TMailboxLock& operator=(const TMailboxLock&) = delete;

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Identifiers from outside

// True when text, after an optional "urn:uuid:" (any letter case), is exactly
// a UUID: 8-4-4-4-12 hexadecimal digits of either case.
bool IsStrictUUID(std::string_view text);
// text without a leading "urn:uuid:" (any letter case).
std::string StripUrnUuid(std::string_view text);

// ---------------------------------------------------------------------------
// zlib (RFC 1950) in one call

// The zlib form of data at the given level (default: zlib's default level).
// Throws std::runtime_error when zlib fails.
std::string ZlibCompress(std::string_view data, int level = -1);
// Inflates a complete zlib stream. Throws std::runtime_error for damaged or
// truncated data, trailing bytes, or output longer than maxSize bytes.
std::string ZlibInflate(std::string_view data, std::size_t maxSize);

}  // namespace velora

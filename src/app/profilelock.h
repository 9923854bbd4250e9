// One worker per profile, one node per start folder, across processes.
//
// `velora run`, `velora cycle`, `velora send` and the window each work a
// profile's queues (outbound folder, outbox, sent copies, inbox); two of them
// at once on one profile could undo each other's work (one recovering an
// interrupted sealing while the other is sealing, say). So each holds the
// profile's lock file, "<mailbox folder>.velora.lock", for as long as it
// works the profile: `run` and the window for their lifetime, `cycle` and
// `send` for their run. `velora run` first takes the start folder's lock file,
// "<start folder>.velora.lock", so that a second node on the same folder stops
// before it touches anything; the window takes it too, and when it cannot,
// runs no endpoint or cycle and only shows what the node holding it does.
//
// A lock is an advisory flock on the file, released by the kernel when its
// holder ends, however it ends; no stale lock survives a crash. While held
// the file holds the holder's process id, for the refusal text. The lock
// belongs to the open file: a second TvlWorkerLock on the same file in the
// same process is refused too.
//
// Threads: a TvlWorkerLock is used by one thread at a time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace velora {

class tlegacyVeloraProfile;

class TvlWorkerLock {
 public:
  TvlWorkerLock() = default;
  // Releases the lock when held.
  ~TvlWorkerLock();
  TvlWorkerLock(const TvlWorkerLock&) = delete;
  TvlWorkerLock& operator=(const TvlWorkerLock&) = delete;

  // Takes the lock on file without waiting; the file (0600) and a missing
  // folder (PrivateFolderMode) are created. True when taken: the file then
  // holds this process's id. False when another holder has it: Holder() then
  // gives its process id (0 when it could not be read). Throws
  // std::runtime_error when the file cannot be opened or locked for another
  // reason. A held lock is released first.
  bool TryAcquire(const std::string& file);
  // Empties the file and releases the lock; nothing when not held.
  void Release();
  bool Held() const { return fd_ >= 0; }
  long Holder() const { return holder_; }

 private:
  int fd_ = -1;
  long holder_ = 0;
};

// MailboxFolder(profile) + ".velora.lock". Throws std::runtime_error as
// MailboxFolder does for a user ID that cannot name a folder.
std::string ProfileLockFile(const tlegacyVeloraProfile& profile);
// The start folder (with or without its trailing "/") + ".velora.lock".
std::string NodeLockFile(const std::string& startFolder);

// The refusal when a profile is held: "profile NAME is in use by process N
// (velora run, cycle or send, or the window)".
std::string ProfileBusyText(const std::string& profileName, long holder);

// Raised by callers that give up on a held profile; holder as Holder().
class TvlProfileBusy : public std::runtime_error {
 public:
  TvlProfileBusy(const std::string& profileName, long holder)
      : std::runtime_error(ProfileBusyText(profileName, holder)), holder_(holder) {}
  long holder() const { return holder_; }

 private:
  long holder_;
};

// The lock of the profile, taken without waiting; throws TvlProfileBusy when
// another process (or another lock of this one) holds it, std::runtime_error
// when the lock file cannot be used.
std::unique_ptr<TvlWorkerLock> LockProfile(const tlegacyVeloraProfile& profile);

}  // namespace velora

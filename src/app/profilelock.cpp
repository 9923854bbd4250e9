#include "app/profilelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "client/mailbox.h"
#include "common/common.h"
#include "identity/profile.h"

namespace velora {

namespace {

// The process id written in the lock file; 0 when there is none.
long ReadHolder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  const int pid = DigitsValue(Trim(std::string_view(text, static_cast<size_t>(n))));
  return pid > 0 ? pid : 0;
}

}  // namespace

TvlWorkerLock::~TvlWorkerLock() { Release(); }

bool TvlWorkerLock::TryAcquire(const std::string& file) {
  Release();
  holder_ = 0;
  const size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) ForcePrivateDirectories(file.substr(0, slash));
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Cannot open lock file \"" + file + "\": " + std::strerror(errno));
  // A holder writes its id just after it has the lock: look again briefly
  // when the file is still empty.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("Cannot write lock file \"" + file + "\": " + std::strerror(err));
      }
      fd_ = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error("Cannot lock \"" + file + "\": " + std::strerror(err));
    }
    holder_ = ReadHolder(fd);
    if (holder_ != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return false;
}

void TvlWorkerLock::Release() {
  if (fd_ < 0) return;
  // No holder's id is left behind (one left would be read only while a new
  // holder has the lock, after it wrote its own); closing releases the lock.
  const int emptied = ::ftruncate(fd_, 0);
  (void)emptied;
  ::close(fd_);
  fd_ = -1;
}

std::string ProfileLockFile(const tlegacyVeloraProfile& profile) { return MailboxFolder(profile) + ".velora.lock"; }

std::string NodeLockFile(const std::string& startFolder) {
  return IncludeTrailingPathDelimiter(startFolder) + ".velora.lock";
}

std::string ProfileBusyText(const std::string& profileName, long holder) {
  return "profile " + profileName + " is in use by process " + (holder > 0 ? std::to_string(holder) : "?") +
         " (velora run, cycle or send, or the window)";
}

std::unique_ptr<TvlWorkerLock> LockProfile(const tlegacyVeloraProfile& profile) {
  auto lock = std::make_unique<TvlWorkerLock>();
  if (!lock->TryAcquire(ProfileLockFile(profile))) throw TvlProfileBusy(profile.ProfileName(), lock->Holder());
  return lock;
}

}  // namespace velora

// Watching the folders the cycle works.
#include "app/folderwatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/common.h"

namespace velora {

TvlFolderWatch::TvlFolderWatch(TOnComplete onComplete) : onComplete_(std::move(onComplete)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0 || wake_ < 0) return;  // no watching: Watch reports false
  thread_ = std::thread([this] { Run(); });
}

TvlFolderWatch::~TvlFolderWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

// A folder can be watched only while the thread runs. The path gets its trailing delimiter first,
// so reported paths are folder plus name.
bool TvlFolderWatch::Watch(const std::string& folder) {
  if (!thread_.joinable()) return false;
  const std::string path = IncludeTrailingPathDelimiter(folder);
  // Only complete files are reported: closed after writing, or moved in. IN_ONLYDIR makes a
  // non-folder path fail. Watching a folder again returns the same descriptor, which overwrites
  // its entry in folders_.
  const int wd = ::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
  if (wd < 0) return false;
  std::lock_guard lock(mutex_);
  folders_[wd] = path;
  return true;
}

void TvlFolderWatch::Run() {
  // The buffer is aligned for inotify_event, so the casts below read whole records.
  alignas(struct inotify_event) char buffer[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake check comes first, so events still pending when the destructor signals are dropped.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      // Each record is a header followed by len bytes of NUL-padded name. For example, a 16-byte
      // header plus len 16 moves at on by 32.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // An overflow means events were lost, and the empty path tells the caller to look at every
        // folder again.
        onComplete_("");
        continue;
      }
      std::string folder;
      {
        std::lock_guard lock(mutex_);
        const auto it = folders_.find(event->wd);
        // The lock is held only for the lookup, so the callback runs without it and may call
        // Watch.
        if (it == folders_.end()) continue;
        if ((event->mask & IN_IGNORED) != 0) {  // the folder went: Watch may add it again
          folders_.erase(it);
          continue;
        }
        folder = it->second;
      }
      if (event->len == 0 || (event->mask & IN_ISDIR) != 0) continue;
      // strnlen drops the NUL padding that len includes.
      const std::string name(event->name, ::strnlen(event->name, event->len));
      if (name.empty() || name[0] == '.') continue;
      onComplete_(folder + name);
    }
  }
}

}  // namespace velora

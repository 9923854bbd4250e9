// Watching the folders the cycle works: a document that is complete in one
// of them (closed after writing, or moved in) is reported at once, so that
// the cycle need not wait for its timer. Linux inotify; where a folder cannot
// be watched (no inotify, the folder missing, the watch limit reached) Watch
// says so and the caller keeps to its timer.
//
// Threads: the callback runs on the watch's own thread; Watch and the
// destructor on any one thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velora {

class TvlFolderWatch {
 public:
  // path: the folder (with its trailing delimiter) and the file's name; an
  // empty path when events were lost (the queue overflowed): look at every
  // folder again.
  using TOnComplete = std::function<void(const std::string& path)>;
  explicit TvlFolderWatch(TOnComplete onComplete);
  ~TvlFolderWatch();  // stops the thread; no callback runs after it returns
  TvlFolderWatch(const TvlFolderWatch&) = delete;
  TvlFolderWatch& operator=(const TvlFolderWatch&) = delete;

  // Starts watching folder (a trailing delimiter is added); true when it is
  // watched, also when it already was. Hidden files (".name") are ignored.
  bool Watch(const std::string& folder);

 private:
  void Run();

  TOnComplete onComplete_;
  int fd_ = -1;    // the inotify instance
  int wake_ = -1;  // an eventfd that ends the thread
  std::mutex mutex_;  // guards folders_
  std::map<int, std::string> folders_;  // watch descriptor -> folder
  std::thread thread_;
};

}  // namespace velora

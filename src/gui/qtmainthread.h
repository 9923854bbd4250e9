// The main thread of the desktop window: the Qt event loop. Tasks posted from
// any thread run as queued invocations on the thread that created this
// object (the GUI thread); timers are QTimers living there.
//
// Threads: Post, RunAndWait, StartTimer and StopTimer may be called from any
// thread; the timers map is guarded by timersMutex_. Destroy on the GUI
// thread; tasks still queued then are dropped.
#pragma once

#include <QObject>

#include <map>
#include <mutex>
#include <thread>

#include "common/mainthread.h"

class QTimer;

namespace velora {

class QtMainThread : public MainThread {
 public:
  QtMainThread();
  ~QtMainThread() override;
  QtMainThread(const QtMainThread&) = delete;
  QtMainThread& operator=(const QtMainThread&) = delete;

  void Post(Task task) override;
  void RunAndWait(Task task) override;
  int StartTimer(std::chrono::milliseconds interval, Task task) override;
  void StopTimer(int id) override;
  bool IsMainThread() const override;

 private:
  QObject context_;  // lives on the GUI thread; queued tasks are delivered to it
  std::thread::id owner_;
  std::mutex timersMutex_;  // guards timers_ and nextTimerId_
  std::map<int, QTimer*> timers_;
  int nextTimerId_ = 1;
};

}  // namespace velora

/*
 * Runs tasks on the thread that constructed the object by queueing them to context_ in that
 * thread's event loop. RunAndWait blocks until its task has run and rethrows any exception from
 * it. Timers are created and stopped on that thread, keyed by ids handed out under a mutex.
 */
#include "gui/qtmainthread.h"

#include <QMetaObject>
#include <QTimer>

#include <exception>
#include <future>

namespace velora {

QtMainThread::QtMainThread() : owner_(std::this_thread::get_id()) {}

QtMainThread::~QtMainThread() {
  std::lock_guard lock(timersMutex_);
  for (auto& [id, timer] : timers_) delete timer;
  timers_.clear();
}

void QtMainThread::Post(Task task) {
  QMetaObject::invokeMethod(&context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

void QtMainThread::RunAndWait(Task task) {
  // On the owning thread the task runs directly, because waiting on that thread's own queue would
  // never return.
  if (IsMainThread()) {
    task();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // Capturing by reference works because this call waits until the task has finished.
  Post([&task, &done] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

int QtMainThread::StartTimer(std::chrono::milliseconds interval, Task task) {
  int id = 0;
  {
    std::lock_guard lock(timersMutex_);
    id = nextTimerId_++;
  }
  auto start = [this, id, interval, task = std::move(task)]() mutable {
    auto* timer = new QTimer(&context_);
    timer->setInterval(static_cast<int>(interval.count()));
    QObject::connect(timer, &QTimer::timeout, timer, [task] { task(); });
    std::lock_guard lock(timersMutex_);
    timers_[id] = timer;
    timer->start();
  };
  // The id is returned at once, even when the timer is created later by the queued start.
  if (IsMainThread()) {
    start();
  } else {
    Post(std::move(start));
  }
  return id;
}

void QtMainThread::StopTimer(int id) {
  auto stop = [this, id] {
    std::lock_guard lock(timersMutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  };
  if (IsMainThread()) {
    stop();
  } else {
    Post(stop);
  }
}

bool QtMainThread::IsMainThread() const { return std::this_thread::get_id() == owner_; }

}  // namespace velora

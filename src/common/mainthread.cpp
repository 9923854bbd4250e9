/*
 * Implements EventLoop with a queue of tasks and a map of repeating timers, both guarded by one
 * mutex and woken through one condition variable. Post and StartTimer may come from any thread.
 * RunOnce, driven by Run or RunUntil, moves due timer tasks onto the queue, sleeps until the next
 * due time or the deadline, then runs one task outside the lock. RunAndWait posts a wrapper that
 * settles a shared promise, so its caller blocks until the loop has run the task.
 */
#include "common/mainthread.h"

#include <exception>
#include <future>

namespace velora {

EventLoop::EventLoop() : owner_(std::this_thread::get_id()) {}
EventLoop::~EventLoop() = default;

void EventLoop::Post(Task task) {
  // Notify under the lock: the loop may be destroyed as soon as it is released.
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  wake_.notify_all();
}

void EventLoop::RunAndWait(Task task) {
  if (IsMainThread()) {
    task();
    return;
  }
  // The promise is shared by the posted lambda and this frame, so it lives until both are done; an
  // exception from task is stored in it and rethrown by finished.get().
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Post([task = std::move(task), done] {
    try {
      task();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  finished.get();
}

int EventLoop::StartTimer(std::chrono::milliseconds interval, Task task) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only increase, so a stopped timer's id is not handed out again.
  int id = nextTimerId_++;
  // The first run is due one interval from now, not at once.
  timers_[id] = Timer{interval, std::chrono::steady_clock::now() + interval, std::move(task)};
  wake_.notify_all();
  return id;
}

void EventLoop::StopTimer(int id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

bool EventLoop::IsMainThread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == owner_;
}

bool EventLoop::RunOnce(std::chrono::steady_clock::time_point deadline) {
  Task task;
  {
    std::unique_lock lock(mutex_);
    // Whichever thread runs the loop becomes the thread IsMainThread answers true for.
    owner_ = std::this_thread::get_id();
    while (!quit_ && queue_.empty()) {
      auto now = std::chrono::steady_clock::now();
      auto next = deadline;
      for (auto& [id, timer] : timers_) {
        if (timer.due <= now) {
          // A due timer is rescheduled from now, not from its old due time, so missed periods are
          // skipped rather than run in a burst. Its task is copied into the queue, so a StopTimer
          // after this point does not cancel that run.
          timer.due = now + timer.interval;
          queue_.push_back(timer.task);
        } else if (timer.due < next) {
          next = timer.due;
        }
      }
      if (!queue_.empty()) break;
      if (now >= deadline) return true;
      wake_.wait_until(lock, next);
    }
    if (quit_) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  // The task runs without the lock held, so it can call Post, StartTimer or Quit without deadlock.
  task();
  return true;
}

void EventLoop::Run() {
  {
    std::lock_guard lock(mutex_);
    quit_ = false;
  }
  while (RunOnce(std::chrono::steady_clock::now() + std::chrono::milliseconds(500))) {
  }
}

bool EventLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    quit_ = false;
  }
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // Example: a 120 ms timeout gives waits of at most 50, 50 and 20 ms, with done() checked
    // between them.
    auto slice = std::min(end, now + std::chrono::milliseconds(50));
    if (!RunOnce(slice)) break;
  }
  return done();
}

void EventLoop::Quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  wake_.notify_all();
}

}  // namespace velora

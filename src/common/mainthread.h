// The main thread as an event loop: start-up, window handlers, the background
// cycle and every client callback run on it. Worker threads hand work to it
// through this interface. The Qt front end implements it on the Qt event
// loop; the command line uses EventLoop below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace velora {

class MainThread {
 public:
  using Task = std::function<void()>;
  virtual ~MainThread() = default;

  // Queues task to run on the main thread; returns at once. Any thread.
  virtual void Post(Task task) = 0;
  // Runs task on the main thread and waits for it to finish; runs it inline
  // when called on the main thread. Any thread. A task that throws has its
  // exception rethrown to the waiting caller. The main thread must keep
  // running its loop until the task has run: a worker that the main thread
  // waits for must not call this.
  virtual void RunAndWait(Task task) = 0;
  // Calls task on the main thread every interval until StopTimer; returns
  // the timer's id. Any thread.
  virtual int StartTimer(std::chrono::milliseconds interval, Task task) = 0;
  virtual void StopTimer(int id) = 0;
  // True when called on the main thread.
  virtual bool IsMainThread() const = 0;
};

// A plain event loop for the command line and the tests. The thread that
// calls Run (or RunUntil) is the main thread; before that, the thread that
// created the loop is.
class EventLoop : public MainThread {
 public:
  EventLoop();
  ~EventLoop() override;

  void Post(Task task) override;
  void RunAndWait(Task task) override;
  int StartTimer(std::chrono::milliseconds interval, Task task) override;
  void StopTimer(int id) override;
  bool IsMainThread() const override;

  // Runs tasks and timers until Quit is called. Main thread only.
  void Run();
  // Runs tasks and timers until done() is true (checked after every task and
  // at least every 50 ms) or the timeout passes; returns done(). Main thread only.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Makes Run return after the task now running. Any thread.
  void Quit();

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
    Task task;
  };
  // Runs what is due, waiting at most until deadline; false once quit.
  bool RunOnce(std::chrono::steady_clock::time_point deadline);

  mutable std::mutex mutex_;  // guards queue_, timers_, nextTimerId_, quit_, owner_
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::map<int, Timer> timers_;
  int nextTimerId_ = 1;
  bool quit_ = false;
  std::thread::id owner_;
};

}  // namespace velora

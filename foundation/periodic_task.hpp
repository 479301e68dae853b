#pragma once
// A function run every period on a thread the task owns, until Stop. Beats
// keep a fixed rate from Start; a run that overruns skips the beats it missed
// instead of firing them back to back. Pause holds the beats; Resume starts
// them again one full period later.
//
// Every member may be called from any thread, including from inside the
// function itself (Join is then a no-op). The destructor stops and joins.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/time.hpp"

namespace tolvu {

class PeriodicTask {
 public:
  // `stopped_line`, when not empty, is logged at DEBUG as the thread ends.
  PeriodicTask(Duration period, std::function<void()> fn, std::string stopped_line = {});
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // The first run comes one period after Start. Calling Start twice starts one thread.
  void Start();
  void Pause();
  void Resume();
  void Stop();  // signals; Join waits for a run under way to finish
  void Join();
  bool OnThisThread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  void Run();
  Duration period_;
  std::function<void()> fn_;
  std::string stopped_line_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tolvu

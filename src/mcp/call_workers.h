#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velquoran {

// Runs jobs side by side on up to `limit` threads, started as the jobs come; the jobs beyond
// that wait in the order they came. The threads end with the object, after every job.
class CallWorkers {
 public:
  explicit CallWorkers(std::size_t limit);
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  void submit(std::function<void()> job);

  // Returns once no job is running or waiting.
  void wait_until_idle();
  // The same for at most `limit`; whether that came.
  bool wait_until_idle_for(std::chrono::milliseconds limit);

 private:
  void work();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::thread> threads_;
  std::size_t idle_threads_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace velquoran

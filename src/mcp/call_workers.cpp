#include "mcp/call_workers.h"

#include <system_error>
#include <utility>

namespace velquoran {

CallWorkers::CallWorkers(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

CallWorkers::~CallWorkers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void CallWorkers::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  waiting_.push_back(std::move(job));
  // An idle thread takes one waiting job; a job that no idle thread will take gets a thread.
  if (waiting_.size() > idle_threads_ && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had: a job still runs, on the threads there are or, with none, here.
      if (threads_.empty()) {
        std::function<void()> now = std::move(waiting_.back());
        waiting_.pop_back();
        ++running_;
        lock.unlock();
        now();
        lock.lock();
        --running_;
        changed_.notify_all();
        return;
      }
    }
  }
  lock.unlock();
  changed_.notify_all();
}

void CallWorkers::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.empty() && running_ == 0; });
}

bool CallWorkers::wait_until_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiting_.empty() && running_ == 0; });
}

void CallWorkers::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_threads_;
    changed_.wait(lock, [&] { return !waiting_.empty() || stopping_; });
    --idle_threads_;
    if (waiting_.empty()) return;
    std::function<void()> job = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the job counts as done
    lock.lock();
    --running_;
    changed_.notify_all();
  }
}

}  // namespace velquoran

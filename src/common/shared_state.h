#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace velquoran {

// State that two threads share and hand work to each other through: every look at it and every
// change of it happens under its lock, and a thread may wait until it shows what that thread
// needs.
template <typename State>
class SharedState {
 public:
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Runs `use(state)` under the lock and returns what it returns; threads waiting in use_when
  // look again once it is done.
  template <typename Use>
  decltype(auto) use(Use&& use) {
    Wake wake{std::unique_lock(mutex_), changed_};
    return std::forward<Use>(use)(state_);
  }

  // Runs `use(state)` under the lock, which tells whether waiting threads should look again:
  // for a change that most often leaves them waiting.
  template <typename Use>
  bool use_and_wake_if(Use&& use) {
    std::unique_lock lock(mutex_);
    const bool wake = std::forward<Use>(use)(state_);
    lock.unlock();
    if (wake) changed_.notify_all();
    return wake;
  }

  // Waits until `ready(state)` holds, then runs `use(state)` under the lock, waking nobody.
  template <typename Ready, typename Use>
  decltype(auto) use_when_quietly(Ready&& ready, Use&& use) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready(state_); });
    return std::forward<Use>(use)(state_);
  }

  // Waits until `ready(state)` holds, then does as use(`use`).
  template <typename Ready, typename Use>
  decltype(auto) use_when(Ready&& ready, Use&& use) {
    Wake wake{std::unique_lock(mutex_), changed_};
    changed_.wait(wake.lock, [&] { return ready(state_); });
    return std::forward<Use>(use)(state_);
  }

 private:
  // Unlocks, then wakes the waiters, once the result is in place.
  struct Wake {
    std::unique_lock<std::mutex> lock;
    std::condition_variable& changed;
    ~Wake() {
      lock.unlock();
      changed.notify_all();
    }
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  State state_{};
};

}  // namespace velquoran

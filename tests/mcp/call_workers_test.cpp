#include "mcp/call_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velquoran {

namespace {

using namespace std::chrono_literals;

// Jobs that each wait (bounded) until `expected` of them have started at once.
struct StartTogether {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::atomic<int> met{0};

  void job(int expected) {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    if (changed.wait_for(lock, 5s, [&] { return started >= expected; })) ++met;
  }
};

}  // namespace

TEST(CallWorkers, JobsSubmittedInARowRunAtOnceUpToTheBound) {
  // However quickly they come, and whether or not a thread is already idle, each job below the
  // bound gets a thread of its own instead of waiting behind another.
  for (const int round : {0, 1}) {
    StartTogether together;
    CallWorkers workers(8);
    if (round == 1) {
      workers.submit([] {});  // leaves an idle thread behind
      workers.wait_until_idle();
    }
    for (int k = 0; k < 8; ++k) workers.submit([&] { together.job(8); });
    workers.wait_until_idle();
    EXPECT_EQ(together.met.load(), 8) << "round " << round;
  }
}

TEST(CallWorkers, JobsBeyondTheBoundWaitAndAllRun) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  {
    CallWorkers workers(2);
    for (int k = 0; k < 10; ++k) {
      workers.submit([&] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(5ms);
        --running;
        ++done;
      });
    }
  }  // the destructor waits for the waiting jobs too
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(most.load(), 2);
}

}  // namespace velquoran

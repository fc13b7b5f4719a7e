#include "common/shared_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velquoran {

namespace {

// A waiter sees the state it waited for, whichever way the change came: with a wake, or with
// a quiet change followed later by one that wakes.
TEST(SharedStateTest, AWaiterSeesTheChangeItWaitsFor) {
  struct Counts {
    int arrived = 0;
    int awaited = 0;
    std::vector<int> seen;
  };
  SharedState<Counts> shared;
  std::thread waiter([&] {
    for (const int target : {3, 6}) {
      shared.use_and_wake_if([&](Counts& counts) {
        counts.awaited = target;
        return false;
      });
      const int seen =
          shared.use_when_quietly([&](const Counts& counts) { return counts.arrived >= target; },
                                  [](Counts& counts) {
                                    counts.awaited = 0;
                                    return counts.arrived;
                                  });
      shared.use([&](Counts& counts) { counts.seen.push_back(seen); });
    }
  });
  for (int k = 1; k <= 6; ++k) {
    // Wakes only a waiter whose target is reached; the last count wakes whatever happens.
    const bool woke = shared.use_and_wake_if([&](Counts& counts) {
      counts.arrived = k;
      return counts.awaited != 0 && counts.arrived >= counts.awaited;
    });
    if (k == 6 && !woke) shared.use([](Counts&) {});
    std::this_thread::yield();
  }
  waiter.join();
  const std::vector<int> seen = shared.use([](Counts& counts) { return counts.seen; });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[0], 3);
  EXPECT_EQ(seen[1], 6);
  EXPECT_FALSE(shared.use_and_wake_if([](Counts&) { return false; }));
}

}  // namespace

}  // namespace velquoran

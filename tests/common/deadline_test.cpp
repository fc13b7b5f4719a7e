#include "common/deadline.h"

#include <gtest/gtest.h>

namespace velquoran {

namespace {

TEST(DeadlineTest, ZeroAndUnrepresentableLimitsMeanNone) {
  EXPECT_EQ(deadline_after(0), std::nullopt);
  EXPECT_EQ(deadline_after(UINT64_MAX), std::nullopt);
  EXPECT_EQ(deadline_after(std::uint64_t{1} << 62), std::nullopt);

  const auto before = std::chrono::steady_clock::now();
  const Deadline deadline = deadline_after(30);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + std::chrono::seconds(30));
  EXPECT_LE(*deadline, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

}  // namespace

}  // namespace velquoran

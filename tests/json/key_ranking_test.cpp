// Both ways of counting where members go in key order must agree with the plain definition,
// on prefixes with repeats, at both ends of the unsigned range and across the sign bit, for
// every count up to the limit (so that every tail of a vector step is met).

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "json/detail/key_ranking.h"

namespace velquoran {

namespace {

constexpr std::uint64_t TOP = std::numeric_limits<std::uint64_t>::max();

struct Counts {
  std::vector<std::uint8_t> smaller;
  std::vector<std::uint8_t> equal;
};

Counts counted_by_definition(const std::vector<std::uint64_t>& prefixes) {
  Counts counts;
  for (const std::uint64_t mine : prefixes) {
    std::uint8_t smaller = 0;
    std::uint8_t equal = 0;
    for (const std::uint64_t theirs : prefixes) {
      if (theirs < mine) ++smaller;
      if (theirs == mine) ++equal;
    }
    counts.smaller.push_back(smaller);
    counts.equal.push_back(equal);
  }
  return counts;
}

TEST(KeyRankingTest, BothWaysAgreeWithTheDefinition) {
  const std::uint64_t values[] = {0,
                                  1,
                                  0x6162636400000000,
                                  0x6162636500000000,
                                  0x7FFFFFFFFFFFFFFF,
                                  0x8000000000000000,
                                  0x8000000000000001,
                                  0xE4B8AD0000000000,
                                  TOP - 1,
                                  TOP};
  std::uint64_t state = 11;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::uint64_t one_prefix = 0;
  std::uint8_t one_count[2] = {};
  const bool has_vector_path =
      count_smaller_and_equal_vectorised(&one_prefix, 1, &one_count[0], &one_count[1]);
#if defined(__x86_64__)
  EXPECT_EQ(has_vector_path, __builtin_cpu_supports("avx2") != 0);
#endif
  for (std::size_t count = 0; count <= RANKED_MEMBERS_LIMIT; ++count) {
    for (int round = 0; round < 50; ++round) {
      std::vector<std::uint64_t> prefixes;
      for (std::size_t i = 0; i < count; ++i) {
        // Half from the edge values, so that repeats are common; half anywhere.
        prefixes.push_back(next() % 2 == 0 ? values[next() % std::size(values)]
                                           : (next() << 32) ^ next() ^ (next() << 50));
      }
      const Counts expected = counted_by_definition(prefixes);
      Counts portable{std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count)};
      count_smaller_and_equal_portable(prefixes.data(), count, portable.smaller.data(),
                                       portable.equal.data());
      EXPECT_EQ(portable.smaller, expected.smaller) << count;
      EXPECT_EQ(portable.equal, expected.equal) << count;
      if (!has_vector_path) continue;
      Counts vectorised{std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count)};
      ASSERT_TRUE(count_smaller_and_equal_vectorised(
          prefixes.data(), count, vectorised.smaller.data(), vectorised.equal.data()));
      EXPECT_EQ(vectorised.smaller, expected.smaller) << count;
      EXPECT_EQ(vectorised.equal, expected.equal) << count;
    }
  }
}

}  // namespace

}  // namespace velquoran

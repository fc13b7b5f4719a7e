#pragma once

#include <cstddef>
#include <cstdint>

namespace velquoran {

// Where each member of a small object goes in key order, counted from the first eight bytes
// of the keys as numbers (key prefixes): comparisons without branches to mispredict, which
// put the members of the many small objects of a large reply in order faster than a sort.

// Objects mostly hold a few dozen members at most; larger ones are sorted.
inline constexpr std::size_t RANKED_MEMBERS_LIMIT = 32;

// For each of `count` prefixes (at most RANKED_MEMBERS_LIMIT), how many are smaller and how
// many are equal, itself included. Uses AVX2 where the processor has it.
void count_smaller_and_equal(const std::uint64_t* prefixes, std::size_t count,
                             std::uint8_t* smaller, std::uint8_t* equal);

// The two ways of counting, for tests: the loop that runs everywhere, and the AVX2 one, which
// answers false without counting on processors that lack it.
void count_smaller_and_equal_portable(const std::uint64_t* prefixes, std::size_t count,
                                      std::uint8_t* smaller, std::uint8_t* equal);
bool count_smaller_and_equal_vectorised(const std::uint64_t* prefixes, std::size_t count,
                                        std::uint8_t* smaller, std::uint8_t* equal);

}  // namespace velquoran

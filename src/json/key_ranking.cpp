#include "json/detail/key_ranking.h"

#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velquoran {

namespace {

#if defined(__x86_64__)
// Four prefixes to a step.
[[gnu::target("avx2")]] void count_with_avx2(const std::uint64_t* prefixes, std::size_t count,
                                             std::uint8_t* smaller, std::uint8_t* equal) {
  // The lanes past the last prefix hold the largest value: never smaller than another, and
  // equal only to a prefix of eight 0xFF bytes, which the caller's check of equal keys sorts
  // out.
  alignas(32) std::uint64_t padded[RANKED_MEMBERS_LIMIT + 3];
  if (count > 0) std::memcpy(padded, prefixes, count * sizeof(std::uint64_t));
  for (std::size_t i = count; i < (count + 3) / 4 * 4; ++i) padded[i] = ~std::uint64_t{0};
  const std::size_t steps = (count + 3) / 4;
  // AVX2 compares signed numbers: flipping the top bit orders unsigned ones the same way.
  const __m256i top_bit = _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::min());
  for (std::size_t i = 0; i < count; ++i) {
    const __m256i mine = _mm256_set1_epi64x(static_cast<std::int64_t>(prefixes[i]));
    const __m256i mine_flipped = _mm256_xor_si256(mine, top_bit);
    __m256i below = _mm256_setzero_si256();
    __m256i same = _mm256_setzero_si256();
    for (std::size_t step = 0; step < steps; ++step) {
      const __m256i theirs = _mm256_load_si256(reinterpret_cast<const __m256i*>(padded + 4 * step));
      // A true comparison gives -1 in its lane.
      below = _mm256_sub_epi64(below,
                               _mm256_cmpgt_epi64(mine_flipped, _mm256_xor_si256(theirs, top_bit)));
      same = _mm256_sub_epi64(same, _mm256_cmpeq_epi64(theirs, mine));
    }
    alignas(32) std::uint64_t below_lanes[4];
    alignas(32) std::uint64_t same_lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(below_lanes), below);
    _mm256_store_si256(reinterpret_cast<__m256i*>(same_lanes), same);
    smaller[i] = static_cast<std::uint8_t>(below_lanes[0] + below_lanes[1] + below_lanes[2] +
                                           below_lanes[3]);
    equal[i] =
        static_cast<std::uint8_t>(same_lanes[0] + same_lanes[1] + same_lanes[2] + same_lanes[3]);
  }
}
#endif

}  // namespace

void count_smaller_and_equal_portable(const std::uint64_t* prefixes, std::size_t count,
                                      std::uint8_t* smaller, std::uint8_t* equal) {
  for (std::size_t i = 0; i < count; ++i) {
    unsigned below = 0;
    unsigned same = 0;
    for (std::size_t j = 0; j < count; ++j) {
      below += prefixes[j] < prefixes[i];
      same += prefixes[j] == prefixes[i];
    }
    smaller[i] = static_cast<std::uint8_t>(below);
    equal[i] = static_cast<std::uint8_t>(same);
  }
}

bool count_smaller_and_equal_vectorised(const std::uint64_t* prefixes, std::size_t count,
                                        std::uint8_t* smaller, std::uint8_t* equal) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    count_with_avx2(prefixes, count, smaller, equal);
    return true;
  }
#endif
  return false;
}

void count_smaller_and_equal(const std::uint64_t* prefixes, std::size_t count,
                             std::uint8_t* smaller, std::uint8_t* equal) {
  if (!count_smaller_and_equal_vectorised(prefixes, count, smaller, equal)) {
    count_smaller_and_equal_portable(prefixes, count, smaller, equal);
  }
}

}  // namespace velquoran

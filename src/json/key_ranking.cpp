#include "json/detail/key_ranking.h"

#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/cpu_features.h"

namespace velquoran {

namespace {

#if defined(__x86_64__)
// Eight members at a time are compared with every member: the counts build up in the lanes of
// the members they belong to, with no sums across lanes.
[[gnu::target("avx2")]] void count_with_avx2(const std::uint64_t* prefixes, std::size_t count,
                                             std::uint8_t* smaller, std::uint8_t* equal) {
  constexpr std::size_t BLOCK = 8;
  // AVX2 compares signed numbers: flipping the top bit orders unsigned ones the same way.
  // Lanes past the last member are compared too, but their counts are dropped.
  alignas(32) std::int64_t flipped[RANKED_MEMBERS_LIMIT + BLOCK];
  for (std::size_t i = 0; i < count; ++i) {
    flipped[i] = static_cast<std::int64_t>(prefixes[i] ^ (std::uint64_t{1} << 63));
  }
  // Rounds count up to whole blocks and fills the gap, so that the loads below read initialised
  // memory: with 10 members slots 10 to 15 are zeroed, with 8 none are.
  for (std::size_t i = count; i < (count + BLOCK - 1) / BLOCK * BLOCK; ++i) flipped[i] = 0;
  // The stores write whole blocks too, hence the same spare room and the 32-byte alignment that
  // aligned loads and stores demand.
  alignas(32) std::int64_t below_lanes[RANKED_MEMBERS_LIMIT + BLOCK];
  alignas(32) std::int64_t same_lanes[RANKED_MEMBERS_LIMIT + BLOCK];
  for (std::size_t block = 0; block < count; block += BLOCK) {
    const __m256i mine_low = _mm256_load_si256(reinterpret_cast<const __m256i*>(flipped + block));
    const __m256i mine_high =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(flipped + block + 4));
    __m256i below_low = _mm256_setzero_si256();
    __m256i below_high = _mm256_setzero_si256();
    __m256i same_low = _mm256_setzero_si256();
    __m256i same_high = _mm256_setzero_si256();
    for (std::size_t j = 0; j < count; ++j) {
      // One member is spread over all four lanes; j stops at count, so padding is not counted as a
      // member.
      const __m256i theirs = _mm256_set1_epi64x(flipped[j]);
      // A true comparison gives -1 in its lane.
      below_low = _mm256_sub_epi64(below_low, _mm256_cmpgt_epi64(mine_low, theirs));
      below_high = _mm256_sub_epi64(below_high, _mm256_cmpgt_epi64(mine_high, theirs));
      same_low = _mm256_sub_epi64(same_low, _mm256_cmpeq_epi64(mine_low, theirs));
      same_high = _mm256_sub_epi64(same_high, _mm256_cmpeq_epi64(mine_high, theirs));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(below_lanes + block), below_low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(below_lanes + block + 4), below_high);
    _mm256_store_si256(reinterpret_cast<__m256i*>(same_lanes + block), same_low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(same_lanes + block + 4), same_high);
  }
  for (std::size_t i = 0; i < count; ++i) {
    smaller[i] = static_cast<std::uint8_t>(below_lanes[i]);
    equal[i] = static_cast<std::uint8_t>(same_lanes[i]);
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
      // j also reaches i itself, so same ends up at least 1, and exactly 1 for a unique prefix.
      same += prefixes[j] == prefixes[i];
    }
    smaller[i] = static_cast<std::uint8_t>(below);
    equal[i] = static_cast<std::uint8_t>(same);
  }
}

bool count_smaller_and_equal_vectorised(const std::uint64_t* prefixes, std::size_t count,
                                        std::uint8_t* smaller, std::uint8_t* equal) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) {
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

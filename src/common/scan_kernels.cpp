#include "common/scan_kernels.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
// The header's inline helpers are written in C, whose boolean type clang does not know in C++
// (g++ takes it as an extension).
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define VELQUORAN_CPU_FEATURES_FROM_LIBC 1
#endif

namespace velquoran::scan {

namespace {

// Bytes that a string can hold as they are: everything but the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> PLAIN_STRING_BYTES = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

}  // namespace

const char* find_string_special_far(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const unsigned mask = string_special_mask(load16(p));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
#endif
  while (p != end && PLAIN_STRING_BYTES[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

const char* find_quote(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const auto quotes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), _mm_set1_epi8('"'))));
    if (quotes != 0) return p + __builtin_ctz(quotes);
  }
#endif
  const void* const quote = std::memchr(p, '"', static_cast<std::size_t>(end - p));
  return quote != nullptr ? static_cast<const char*>(quote) : end;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

#if defined(__SSE2__)

namespace {

// All ones in the lanes whose byte, as an unsigned number, is `floor` or more.
[[gnu::always_inline]] inline __m128i at_least(__m128i bytes, std::uint8_t floor) {
  return _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(static_cast<char>(floor))), bytes);
}

[[gnu::always_inline]] inline __m128i below(__m128i bytes, std::uint8_t ceiling) {
  return _mm_andnot_si128(at_least(bytes, ceiling), _mm_set1_epi8(-1));
}

[[gnu::always_inline]] inline __m128i equal_to(__m128i bytes, std::uint8_t value) {
  return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
}

// In each lane, the byte N places before it: the top of `previous` comes in below `current`.
template <int N>
[[gnu::always_inline]] inline __m128i bytes_back(__m128i current, __m128i previous) {
  return _mm_or_si128(_mm_slli_si128(current, N), _mm_srli_si128(previous, 16 - N));
}

struct Utf8Steps {
  __m128i faults;
  __m128i previous;  // the 16 bytes before the ones being checked
};

// Every rule of the encoding is about a lead byte and the three bytes after it: which of them
// must be continuations, and the range the first of them lies in after E0, ED, F0 and F4. So
// each byte is checked against the three before it.
[[gnu::always_inline]] inline void check_step(Utf8Steps& steps, __m128i input) {
  const __m128i back1 = bytes_back<1>(input, steps.previous);
  const __m128i back2 = bytes_back<2>(input, steps.previous);
  const __m128i back3 = bytes_back<3>(input, steps.previous);
  // Continuation bytes, 10xxxxxx, are the signed bytes below -64.
  const __m128i continuation = _mm_cmplt_epi8(input, _mm_set1_epi8(-64));
  const __m128i must_continue = _mm_or_si128(
      _mm_or_si128(at_least(back1, 0xC0), at_least(back2, 0xE0)), at_least(back3, 0xF0));
  __m128i faults = _mm_xor_si128(continuation, must_continue);
  // Bytes that never appear: C0 and C1 (overlong), F5 to FF (past U+10FFFF).
  faults = _mm_or_si128(faults, at_least(input, 0xF5));
  faults =
      _mm_or_si128(faults, below(_mm_sub_epi8(input, _mm_set1_epi8(static_cast<char>(0xC0))), 2));
  // Overlong three- and four-byte forms, surrogates, and four-byte forms past U+10FFFF.
  faults = _mm_or_si128(faults, _mm_and_si128(equal_to(back1, 0xE0), below(input, 0xA0)));
  faults = _mm_or_si128(faults, _mm_and_si128(equal_to(back1, 0xED), at_least(input, 0xA0)));
  faults = _mm_or_si128(faults, _mm_and_si128(equal_to(back1, 0xF0), below(input, 0x90)));
  faults = _mm_or_si128(faults, _mm_and_si128(equal_to(back1, 0xF4), at_least(input, 0x90)));
  steps.faults = _mm_or_si128(steps.faults, faults);
  steps.previous = input;
}

}  // namespace

std::optional<bool> is_valid_utf8_in_steps(std::string_view bytes) {
  Utf8Steps steps{_mm_setzero_si128(), _mm_setzero_si128()};
  // Where the bytes before a step of ASCII left a sequence unfinished: a lead byte in one of its
  // last three lanes that needs more bytes than follow it there.
  const __m128i last_allowed =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                    static_cast<char>(0xDF), static_cast<char>(0xBF));
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  for (; end - p >= 16; p += 16) {
    const __m128i input = load16(p);
    if (_mm_movemask_epi8(input) == 0) {
      steps.faults = _mm_or_si128(steps.faults, _mm_subs_epu8(steps.previous, last_allowed));
      steps.previous = input;
    } else {
      check_step(steps, input);
    }
  }
  // The last bytes, then zeros: ASCII, which no sequence cut short by the end may go on into.
  alignas(16) char last[16] = {};
  std::memcpy(last, p, static_cast<std::size_t>(end - p));
  check_step(steps, load16(last));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(steps.faults, _mm_setzero_si128())) == 0xFFFF;
}

#else

std::optional<bool> is_valid_utf8_in_steps(std::string_view) {
  return std::nullopt;
}

#endif

// ---------------------------------------------------------------------------------------------
// Counting key prefixes

namespace {

#if defined(__x86_64__)

// Whether this processor and the system let the program run AVX2 instructions. Asked of the C
// library, which looked when the process started: asking the processor again costs, on a
// virtual machine, a trap to the host for every question, and the compiler's own check asks
// about twenty of them in a start-up constructor whether or not anything needs the answer.
bool cpu_has_avx2() noexcept {
#if defined(VELQUORAN_CPU_FEATURES_FROM_LIBC)
  static const bool active = CPU_FEATURE_ACTIVE(AVX2);
  return active;
#else
  return __builtin_cpu_supports("avx2");
#endif
}

// Eight numbers at a time are compared with every number: the counts build up in the lanes of
// the numbers they belong to, with no sums across lanes.
[[gnu::target("avx2")]] void count_with_avx2(const std::uint64_t* prefixes, std::size_t count,
                                             std::uint8_t* smaller, std::uint8_t* equal) {
  constexpr std::size_t BLOCK = 8;
  // AVX2 compares signed numbers: flipping the top bit orders unsigned ones the same way.
  // Lanes past the last number are compared too, but their counts are dropped.
  alignas(32) std::int64_t flipped[MOST_COUNTED_PREFIXES + BLOCK];
  for (std::size_t i = 0; i < count; ++i) {
    flipped[i] = static_cast<std::int64_t>(prefixes[i] ^ (std::uint64_t{1} << 63));
  }
  for (std::size_t i = count; i < (count + BLOCK - 1) / BLOCK * BLOCK; ++i) flipped[i] = 0;
  alignas(32) std::int64_t below_lanes[MOST_COUNTED_PREFIXES + BLOCK];
  alignas(32) std::int64_t same_lanes[MOST_COUNTED_PREFIXES + BLOCK];
  for (std::size_t block = 0; block < count; block += BLOCK) {
    const __m256i mine_low = _mm256_load_si256(reinterpret_cast<const __m256i*>(flipped + block));
    const __m256i mine_high =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(flipped + block + 4));
    __m256i below_low = _mm256_setzero_si256();
    __m256i below_high = _mm256_setzero_si256();
    __m256i same_low = _mm256_setzero_si256();
    __m256i same_high = _mm256_setzero_si256();
    for (std::size_t j = 0; j < count; ++j) {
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
      same += prefixes[j] == prefixes[i];
    }
    smaller[i] = static_cast<std::uint8_t>(below);
    equal[i] = static_cast<std::uint8_t>(same);
  }
}

bool count_smaller_and_equal_avx2(const std::uint64_t* prefixes, std::size_t count,
                                  std::uint8_t* smaller, std::uint8_t* equal) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) {
    count_with_avx2(prefixes, count, smaller, equal);
    return true;
  }
#endif
  static_cast<void>(prefixes);
  static_cast<void>(count);
  static_cast<void>(smaller);
  static_cast<void>(equal);
  return false;
}

void count_smaller_and_equal(const std::uint64_t* prefixes, std::size_t count,
                             std::uint8_t* smaller, std::uint8_t* equal) {
  if (!count_smaller_and_equal_avx2(prefixes, count, smaller, equal)) {
    count_smaller_and_equal_portable(prefixes, count, smaller, equal);
  }
}

}  // namespace velquoran::scan

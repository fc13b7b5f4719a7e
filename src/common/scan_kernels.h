#pragma once

// The loops over bytes that reading, ranking and writing JSON and checking UTF-8 spend their
// time in. Each kernel has one form that runs anywhere and, where the processor has it, a
// vector form: SSE2, which every x86-64 processor has, and for counting key prefixes AVX2,
// asked about once. Callers name the kernel and never learn which form ran; this header and
// scan_kernels.cpp are the only places that know about vector instructions.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/ascii.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velquoran::scan {

#if defined(__SSE2__)
// Bit i set when byte i of `bytes` cannot stand in a JSON string as it is: a quote, a backslash
// or a control character.
[[gnu::always_inline]] inline unsigned string_special_mask(__m128i bytes) {
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

[[gnu::always_inline]] inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

// find_string_special past its first step.
const char* find_string_special_far(const char* p, const char* end);

// The first byte from `p` on that a JSON string cannot hold as it is (a quote, a backslash or a
// control character), or `end`. The first step is inline: it decides most keys and short
// strings.
[[gnu::always_inline]] inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    const unsigned mask = string_special_mask(load16(p));
    if (mask != 0) return p + __builtin_ctz(mask);
    return find_string_special_far(p + 16, end);
  }
#endif
  return find_string_special_far(p, end);
}

// Copies the bytes from `p` on to `out` up to the first that find_string_special finds, and
// returns where that is; `out` moves past what was copied. It may overwrite up to 15 bytes past
// what it copies, but none beyond `end - p` bytes from `out`.
[[gnu::always_inline]] inline const char* copy_to_string_special(const char* p, const char* end,
                                                                 char*& out) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16, out += 16) {
    const __m128i bytes = load16(p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    if (const unsigned mask = string_special_mask(bytes); mask != 0) {
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
      out += plain;
      return p + plain;
    }
  }
#endif
  const char* const special = find_string_special_far(p, end);
  std::memcpy(out, p, static_cast<std::size_t>(special - p));
  out += special - p;
  return special;
}

// The first quote from `p` on, or `end`.
const char* find_quote(const char* p, const char* end);

// The number of decimal digits from `p` on.
[[gnu::always_inline]] inline std::size_t count_digits(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  // Numbers are short: one step of 16 bytes decides nearly all of them.
  for (; end - p >= 16; p += 16) {
    const __m128i offset = _mm_sub_epi8(load16(p), _mm_set1_epi8('0'));
    // A digit is at most 9 above '0', compared as unsigned bytes.
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset);
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFF;
    if (other != 0) return static_cast<std::size_t>(p - start) + __builtin_ctz(other);
  }
#endif
  while (p != end && is_ascii_digit(*p)) ++p;
  return static_cast<std::size_t>(p - start);
}

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF), checked 16 bytes a step; nothing where the processor has no such step, and the
// caller then checks byte by byte.
std::optional<bool> is_valid_utf8_in_steps(std::string_view bytes);

// The most prefixes count_smaller_and_equal takes.
inline constexpr std::size_t MOST_COUNTED_PREFIXES = 32;

// For each of `count` numbers (at most MOST_COUNTED_PREFIXES), how many of them are smaller and
// how many are equal, itself included: where each goes in order, without a branch to
// mispredict.
void count_smaller_and_equal(const std::uint64_t* prefixes, std::size_t count,
                             std::uint8_t* smaller, std::uint8_t* equal);

// The two forms of count_smaller_and_equal, for tests: the loop that runs everywhere, and the
// AVX2 one, which answers false without counting on processors that lack it.
void count_smaller_and_equal_portable(const std::uint64_t* prefixes, std::size_t count,
                                      std::uint8_t* smaller, std::uint8_t* equal);
bool count_smaller_and_equal_avx2(const std::uint64_t* prefixes, std::size_t count,
                                  std::uint8_t* smaller, std::uint8_t* equal);

}  // namespace velquoran::scan

#pragma once

// The building blocks that the reader (json_reader.h) and the writers share: scanning, the
// exact slow paths for strings, numbers and literals, and the layout of numbers. Internal to
// src/json.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/scan_kernels.h"
#include "json/json.h"

namespace velquoran {

namespace json_text {

// A number begins with a minus sign or a digit.
constexpr bool starts_number(char c) {
  return c == '-' || is_ascii_digit(c);
}

constexpr bool is_json_white_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Whether the digits of an integer without fraction or exponent read as one of the integer
// kinds. "-0" reads as the floating-point zero.
inline bool is_exact_integer(bool negative, const char* digits, std::size_t count) {
  if (negative) {
    if (*digits == '0') return false;
    return count < 19 || (count == 19 && std::memcmp(digits, "9223372036854775808", 19) <= 0);
  }
  return count < 20 || (count == 20 && std::memcmp(digits, "18446744073709551615", 20) <= 0);
}

// The parts of the number text at `p` as far as its shape goes (which digits lie where, not
// whether they are allowed there): the one scan of numbers, for the reader and the writers.
struct NumberParts {
  bool negative = false;
  const char* integer;  // first digit before the point
  const char* integer_end;
  const char* fraction;      // first digit after the point; nothing without a point
  const char* fraction_end;  // equal to `integer_end` without a point
  const char* exponent;      // first byte past the `e`, sign or digit; nothing without one
  const char* end;
};

[[gnu::always_inline]] inline NumberParts split_number(const char* p, const char* end) {
  NumberParts number{.fraction = nullptr, .exponent = nullptr};
  number.negative = *p == '-';
  if (number.negative) ++p;
  number.integer = p;
  p += scan::count_digits(p, end);
  number.integer_end = p;
  if (p != end && *p == '.') {
    number.fraction = ++p;
    p += scan::count_digits(p, end);
  }
  number.fraction_end = p;
  if (p != end && (*p == 'e' || *p == 'E')) {
    number.exponent = ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    p += scan::count_digits(p, end);
  }
  number.end = p;
  return number;
}

// Waits for more of a text whose bytes are still arriving, in order, into the place they will
// keep: until they reach past `end` by at least `wanted` bytes, unless the text ends sooner or
// nothing more will come. Returns where they reach.
using ArrivingText = std::function<const char*(const char* end, std::size_t wanted)>;

struct Reader;

// Where a second reader's reading of the latter part of a text may be taken over by the first:
// called at each comma from `Reader::join_from` on, with the containers open there (`depth`,
// and whether the innermost is an array). It returns where the reading goes on when it took the
// part, which ends at that array's closing bracket, or nothing to read on; it may move
// `join_from` on, or clear `Reader::join` when no part is to be had.
using ReaderJoin =
    std::function<const char*(Reader& r, const char* comma, std::size_t depth, bool in_array)>;

// A position in a text being read, and why and where reading failed.
struct Reader {
  std::string_view text;
  const char* p;
  const char* end;  // of the bytes that can be read now
  const char* failure_reason = nullptr;
  const char* failure_at = nullptr;  // the offending byte, or `end` when input ran out
  // Set when the text is still arriving: `end` then moves on as it does.
  const ArrivingText* arriving = nullptr;
  const ReaderJoin* join = nullptr;
  const char* join_from = nullptr;
};

inline Reader make_reader(std::string_view text) {
  return Reader{.text = text, .p = text.data(), .end = text.data() + text.size()};
}

// Each reads the token at `r.p` with every rule and message of the grammar and moves past it;
// on failure, `r` tells why and where.
bool parse_string(Reader& r, std::string& out);       // `r.p` at the opening quote
bool check_string(Reader& r);                         // the same, without decoding it
bool check_number(Reader& r);                         // checks the number, range included
bool parse_number(Reader& r, JsonValue& out);         // checks it and gives its value
bool read_literal(Reader& r, std::string_view word);  // the first letter chose the word

// read_decimal_double (json_number.h) for a text already known to have its form, as every
// number the reader accepted has.
std::optional<double> decimal_form_double(std::string_view text);

// The value of a number that check_number accepted.
JsonValue number_value(std::string_view number, bool exact_integer);

// Reads the one value at offset `at` of a text already read whole, as parse_json reads it.
bool read_value_at(std::string_view text, std::size_t at, JsonValue& out);

// "reason at line L column C" for a failed reading.
std::string failure_message(const Reader& r);

// Sorts by `less`, keeping equal elements in their order. Objects mostly hold a handful of
// members, which an insertion sort puts in order without the temporary buffer that
// std::stable_sort allocates on every call.
template <typename Iterator, typename Less>
void stable_sort_members(Iterator begin, Iterator end, Less less) {
  constexpr std::ptrdiff_t INSERTION_SORT_LIMIT = 24;
  if (end - begin > INSERTION_SORT_LIMIT) {
    std::stable_sort(begin, end, less);
    return;
  }
  for (Iterator it = begin + (begin == end ? 0 : 1); it < end; ++it) {
    auto moving = std::move(*it);
    Iterator hole = it;
    for (; hole != begin && less(moving, *std::prev(hole)); --hole) {
      *hole = std::move(*std::prev(hole));
    }
    *hole = std::move(moving);
  }
}

// Writes `s` as a JSON string, quotes included.
void write_string(std::string& out, std::string_view s);

// Of a string token in a text read without fault, at its opening quote: writes at `out` what
// write_string writes for its decoded text, sets `past` past its closing quote and returns the
// end of what it wrote; nothing, when the token reaches `stop` (at most the text's end). It
// writes no byte beyond `stop - quote` bytes from `out`.
char* rewrite_string_token(char* out, const char* quote, const char* stop, const char*& past);

// Writes a value that holds no array or object; returns false for containers.
bool write_scalar(std::string& out, const JsonValue& value);

// Lays out a number given by its significant digits d1 d2 ... dn (no trailing zeros, n >= 1)
// and the power of ten of d1, as the shortest form of a double is written: plain decimals for
// powers from -5 to 15, with ".0" after a whole number, else d.ddd followed by e±x. Returns
// the end of what it wrote.
char* write_decimal_layout(char* t, bool negative, const char* digits, int n, int e);

// Whether the pretty form writes the number of a text read without fault as the text has it:
// an exact integer, or a plain decimal that is already what the layout above writes for its
// value (at most 15 significant digits, no exponent, no trailing zero after the point but for
// a lone ".0" after an integer part, and a power of ten from -5 to 15).
bool prints_as_its_text(const NumberParts& number);

// Space for the longest layout: 17 digits, 15 zeros, sign, point, ".0" or an exponent.
inline constexpr std::size_t DECIMAL_LAYOUT_BYTES = 48;

// Writes a finite double in the layout above, with its shortest digits; DECIMAL_LAYOUT_BYTES
// bytes must be free at `out`. Returns the end of what it wrote.
char* write_finite_double(char* out, double value);

}  // namespace json_text

}  // namespace velquoran

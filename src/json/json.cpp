#include "json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/json_text.h"

namespace velquoran {

JsonValue::JsonValue(std::int64_t n) {
  if (n >= 0) {
    data = static_cast<std::uint64_t>(n);
  } else {
    data = n;
  }
}

const JsonValue* JsonValue::find_member(std::string_view key) const {
  const JsonObject* object = as_object();
  return object ? object->find(key) : nullptr;
}

namespace {

template <typename Members>
auto lower_bound_key(Members& members, std::string_view key) {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const JsonMember& m, std::string_view k) { return m.key < k; });
}

}  // namespace

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = lower_bound_key(members, key);
  return (it != members.end() && it->key == key) ? &it->value : nullptr;
}

void JsonObject::set(std::string key, JsonValue value) {
  auto it = lower_bound_key(members, key);
  if (it != members.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    members.insert(it, JsonMember{std::move(key), std::move(value)});
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace json_text {

// Bytes that a string can hold as they are: everything but the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> PLAIN_STRING_BYTES = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// The first byte from `p` on that a string cannot hold as it is (a quote, a backslash or a
// control character), or `end`. Strings are most of a reply, so they are scanned 16 bytes at
// a time where the processor allows.
const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const unsigned mask = string_special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
#endif
  while (p != end && PLAIN_STRING_BYTES[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace json_text

using namespace json_text;

namespace {

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Where the byte at `index` lies: the column counts that byte itself. With `index` equal to the
// text's length (the end of input) the column counts the bytes of the last line.
TextPosition position_in(std::string_view text, std::size_t index) {
  const std::string_view before = text.substr(0, index);
  TextPosition position;
  position.line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  position.column = index - line_start + (index < text.size() ? 1 : 0);
  return position;
}

// Moves forward through a text, one position after another, so that many positions in
// ascending order cost one pass over the text.
struct PositionTracker {
  std::size_t scanned = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
};

TextPosition advance_to(PositionTracker& tracker, std::string_view text, std::size_t index) {
  for (; tracker.scanned < index; ++tracker.scanned) {
    if (text[tracker.scanned] == '\n') {
      ++tracker.line;
      tracker.line_start = tracker.scanned + 1;
    }
  }
  return {tracker.line, index - tracker.line_start + 1};
}

bool fail(Reader& r, const char* reason, const char* at) {
  r.failure_reason = reason;
  r.failure_at = at;
  return false;
}

bool fail_at_end(Reader& r, const char* reason) {
  return fail(r, reason, r.end);
}

std::string failure_message(const Reader& r) {
  const TextPosition where =
      position_in(r.text, static_cast<std::size_t>(r.failure_at - r.text.data()));
  std::string message = r.failure_reason;
  message += " at line ";
  message += std::to_string(where.line);
  message += " column ";
  message += std::to_string(where.column);
  return message;
}

void skip_white_space_run(Reader& r) {
  while (r.p != r.end && is_json_white_space(*r.p)) ++r.p;
}

// Most replies come without white space: one comparison, kept inline, settles the common case.
[[gnu::always_inline]] inline void skip_white_space(Reader& r) {
  if (r.p != r.end && static_cast<unsigned char>(*r.p) > ' ') return;
  skip_white_space_run(r);
}

bool read_literal(Reader& r, std::string_view word) {
  // The first letter already chose the word.
  ++r.p;
  for (std::size_t i = 1; i < word.size(); ++i, ++r.p) {
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
    if (*r.p != word[i]) return fail(r, "expected ident", r.p);
  }
  return true;
}

// For a decimal text whose value a double cannot hold: true when it is too large, false when
// too small. Counts the digits before the point from the first significant one, or the zeros
// after the point before it, and adds the exponent.
bool exceeds_double_range(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long magnitude = 0;
  bool significant = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (significant || text[i] != '0') {
      significant = true;
      ++magnitude;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (significant) continue;
      if (text[i] == '0') {
        --magnitude;
      } else {
        significant = true;
      }
    }
  }
  long long exponent = 0;
  bool negative_exponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative_exponent = text[i++] == '-';
    // Past this bound the exponent alone decides; saturating keeps the sum from overflowing.
    constexpr long long EXPONENT_BOUND = 100'000'000'000'000'000LL;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exponent < EXPONENT_BOUND) exponent = exponent * 10 + (text[i] - '0');
    }
  }
  return magnitude + (negative_exponent ? -exponent : exponent) > 0;
}

}  // namespace

namespace json_text {

bool parse_number(Reader& r, JsonValue& out) {
  const char* start = r.p;
  const bool negative = *r.p == '-';
  if (negative) {
    ++r.p;
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
  }
  if (*r.p == '0') {
    ++r.p;
    if (r.p != r.end && is_digit(*r.p)) return fail(r, "invalid number", r.p);
  } else if (is_digit(*r.p)) {
    while (r.p != r.end && is_digit(*r.p)) ++r.p;
  } else {
    return fail(r, "invalid number", r.p);
  }
  bool integral = true;
  if (r.p != r.end && *r.p == '.') {
    integral = false;
    ++r.p;
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
    if (!is_digit(*r.p)) return fail(r, "invalid number", r.p);
    while (r.p != r.end && is_digit(*r.p)) ++r.p;
  }
  if (r.p != r.end && (*r.p == 'e' || *r.p == 'E')) {
    integral = false;
    ++r.p;
    if (r.p != r.end && (*r.p == '+' || *r.p == '-')) ++r.p;
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
    if (!is_digit(*r.p)) return fail(r, "invalid number", r.p);
    while (r.p != r.end && is_digit(*r.p)) ++r.p;
  }

  // More than 20 digits cannot fit 64 bits; trying costs as much as reading the double.
  constexpr std::ptrdiff_t MAX_64_BIT_DIGITS = 20;
  if (integral && r.p - start - (negative ? 1 : 0) <= MAX_64_BIT_DIGITS) {
    if (!negative) {
      std::uint64_t n = 0;
      if (std::from_chars(start, r.p, n).ec == std::errc()) {
        out.data = n;
        return true;
      }
    } else if (r.p - start == 2 && start[1] == '0') {
      out.data = -0.0;
      return true;
    } else {
      std::int64_t n = 0;
      if (std::from_chars(start, r.p, n).ec == std::errc()) {
        out.data = n;
        return true;
      }
    }
    // Too wide for 64 bits: such integers are read as floating-point numbers.
  }
  double d = 0;
  const std::errc ec = std::from_chars(start, r.p, d).ec;
  if (ec == std::errc::result_out_of_range) {
    if (exceeds_double_range(std::string_view(start, r.p))) {
      return fail(r, "number out of range", r.p - 1);
    }
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return fail(r, "invalid number", start);
  }
  out.data = d;
  return true;
}

}  // namespace json_text

namespace {

void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  std::size_t n;
  if (c < 0x80) {
    bytes[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (c >> 18));
    bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out.append(bytes, n);
}

// Reads the four hex digits after "\u".
bool read_hex_quad(Reader& r, char32_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i, ++r.p) {
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a string");
    const char c = *r.p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return fail(r, "invalid escape", r.p);
    }
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return true;
}

// `r.p` is at the "u" of a "\u" escape.
bool parse_unicode_escape(Reader& r, std::string& out) {
  ++r.p;
  char32_t unit;
  if (!read_hex_quad(r, unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(r, "invalid unicode code point", r.p - 1);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a string");
    if (*r.p != '\\') return fail(r, "unexpected end of hex escape", r.p);
    ++r.p;
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a string");
    if (*r.p != 'u') return fail(r, "unexpected end of hex escape", r.p);
    ++r.p;
    char32_t low;
    if (!read_hex_quad(r, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      return fail(r, "lone leading surrogate in hex escape", r.p - 1);
    }
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, unit);
  return true;
}

}  // namespace

namespace json_text {

// `r.p` is at the opening quote.
bool parse_string(Reader& r, std::string& out) {
  ++r.p;
  for (;;) {
    const char* run = r.p;
    r.p = find_string_special(r.p, r.end);
    out.append(run, static_cast<std::size_t>(r.p - run));
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a string");
    const char c = *r.p;
    if (c == '"') {
      ++r.p;
      return true;
    }
    if (c != '\\') {
      return fail(r, "control character (\\u0000-\\u001F) found while parsing a string", r.p);
    }
    ++r.p;
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a string");
    switch (*r.p) {
      case '"':
      case '\\':
      case '/':
        out += *r.p;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (!parse_unicode_escape(r, out)) return false;
        continue;
      default:
        return fail(r, "invalid escape", r.p);
    }
    ++r.p;
  }
}

}  // namespace json_text

namespace {

// `r.p` is at an opening bracket; counts one more level of nesting.
bool enter_container(Reader& r) {
  if (r.depth == JSON_MAX_DEPTH) return fail(r, "recursion limit exceeded", r.p);
  ++r.depth;
  ++r.p;
  return true;
}

bool parse_array(Reader& r, JsonArray& array) {
  if (!enter_container(r)) return false;
  skip_white_space(r);
  if (r.p == r.end) return fail_at_end(r, "EOF while parsing a list");
  const std::size_t first = r.open_elements.size();
  if (*r.p != ']') {
    for (;;) {
      // Nested containers use the same stack, so the element is read aside and then pushed.
      JsonValue element;
      if (!parse_value(r, element)) return false;
      r.open_elements.push_back(std::move(element));
      skip_white_space(r);
      if (r.p == r.end) return fail_at_end(r, "EOF while parsing a list");
      if (*r.p == ']') break;
      if (*r.p != ',') return fail(r, "expected `,` or `]`", r.p);
      ++r.p;
      skip_white_space(r);
      if (r.p != r.end && *r.p == ']') return fail(r, "trailing comma", r.p);
    }
  }
  ++r.p;
  --r.depth;
  const auto begin = r.open_elements.begin() + static_cast<std::ptrdiff_t>(first);
  array.assign(std::make_move_iterator(begin), std::make_move_iterator(r.open_elements.end()));
  r.open_elements.erase(begin, r.open_elements.end());
  return true;
}

// Reads the members of an object in the order written, repeated keys kept, onto
// `r.open_members`. `on_key_end` sees the position of each key's closing quote.
template <typename OnKeyEnd>
bool parse_members(Reader& r, OnKeyEnd on_key_end) {
  if (!enter_container(r)) return false;
  skip_white_space(r);
  if (r.p == r.end) return fail_at_end(r, "EOF while parsing an object");
  if (*r.p != '}') {
    for (;;) {
      if (*r.p != '"') return fail(r, "key must be a string", r.p);
      JsonMember member;
      if (!parse_string(r, member.key)) return false;
      on_key_end(r.p - 1);
      skip_white_space(r);
      if (r.p == r.end) return fail_at_end(r, "EOF while parsing an object");
      if (*r.p != ':') return fail(r, "expected `:`", r.p);
      ++r.p;
      if (!parse_value(r, member.value)) return false;
      r.open_members.push_back(std::move(member));
      skip_white_space(r);
      if (r.p == r.end) return fail_at_end(r, "EOF while parsing an object");
      if (*r.p == '}') break;
      if (*r.p != ',') return fail(r, "expected `,` or `}`", r.p);
      ++r.p;
      skip_white_space(r);
      if (r.p == r.end) return fail_at_end(r, "EOF while parsing an object");
      if (*r.p == '}') return fail(r, "trailing comma", r.p);
    }
  }
  ++r.p;
  --r.depth;
  return true;
}

// Moves the members read from `first` on into `object` in key order, the last of each repeated
// key kept. One sort of the whole list is far cheaper than inserting members one by one.
void take_members_in_key_order(Reader& r, std::size_t first, JsonObject& object) {
  const auto begin = r.open_members.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end = r.open_members.end();
  const auto not_ascending = [](const JsonMember& a, const JsonMember& b) {
    return !(a.key < b.key);
  };
  // Many writers already emit keys in order, and repeated keys are rare.
  if (std::adjacent_find(begin, end, not_ascending) == end) {
    object.members.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
  } else {
    stable_sort_members(begin, end,
                        [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    object.members.reserve(static_cast<std::size_t>(end - begin));
    for (auto it = begin; it != end; ++it) {
      if (std::next(it) != end && it->key == std::next(it)->key) continue;
      object.members.push_back(std::move(*it));
    }
  }
  r.open_members.erase(begin, end);
}

bool parse_object(Reader& r, JsonObject& object) {
  const std::size_t first = r.open_members.size();
  if (!parse_members(r, [](const char*) {})) return false;
  take_members_in_key_order(r, first, object);
  return true;
}

}  // namespace

namespace json_text {

// Skips white space, then reads one value into `out`.
bool parse_value(Reader& r, JsonValue& out) {
  skip_white_space(r);
  if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
  switch (*r.p) {
    case '"':
      return parse_string(r, out.data.emplace<std::string>());
    case '[':
      return parse_array(r, out.data.emplace<JsonArray>());
    case '{':
      return parse_object(r, out.data.emplace<JsonObject>());
    case 't':
      out.data = true;
      return read_literal(r, "true");
    case 'f':
      out.data = false;
      return read_literal(r, "false");
    case 'n':
      out.data = nullptr;
      return read_literal(r, "null");
    default:
      if (!starts_number(*r.p)) return fail(r, "expected value", r.p);
      return parse_number(r, out);
  }
}

}  // namespace json_text

namespace {

bool expect_end(Reader& r) {
  skip_white_space(r);
  if (r.p != r.end) return fail(r, "trailing characters", r.p);
  return true;
}

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  Reader r = make_reader(text);
  JsonValue value;
  if (!parse_value(r, value) || !expect_end(r)) return std::unexpected(failure_message(r));
  return value;
}

std::expected<std::vector<JsonMemberInText>, std::string> parse_json_object_members(
    std::string_view text) {
  Reader r = make_reader(text);
  skip_white_space(r);
  if (r.p == r.end) {
    fail_at_end(r, "EOF while parsing a value");
    return std::unexpected(failure_message(r));
  }
  if (*r.p != '{') {
    fail(r, "expected an object", r.p);
    return std::unexpected(failure_message(r));
  }
  std::vector<TextPosition> key_ends;
  PositionTracker tracker;
  const auto note_key_end = [&](const char* quote) {
    key_ends.push_back(advance_to(tracker, text, static_cast<std::size_t>(quote - text.data())));
  };
  if (!parse_members(r, note_key_end) || !expect_end(r)) {
    return std::unexpected(failure_message(r));
  }
  std::vector<JsonMember>& members = r.open_members;
  std::vector<JsonMemberInText> in_text;
  in_text.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    in_text.push_back({std::move(members[i].key), std::move(members[i].value), key_ends[i].line,
                       key_ends[i].column});
  }
  return in_text;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// The escape letter after the backslash for bytes that cannot be written as they are; 'u' for
// those written as "\u00xx".
constexpr std::array<char, 256> ESCAPE_LETTERS = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

namespace json_text {

void write_string(std::string& out, std::string_view s) {
  out += '"';
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const char letter = ESCAPE_LETTERS[c];
    if (letter == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    if (letter == 'u') {
      const char escape[] = {
          '\\', 'u', '0', '0', LOWER_HEX_DIGITS[c >> 4], LOWER_HEX_DIGITS[c & 15]};
      out.append(escape, sizeof escape);
    } else {
      const char escape[] = {'\\', letter};
      out.append(escape, sizeof escape);
    }
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

}  // namespace json_text

namespace {

template <typename Integer>
void write_integer(std::string& out, Integer n) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

}  // namespace

namespace json_text {

// Lays out a number given by its significant digits d1 d2 ... dn (no trailing zeros, n >= 1)
// and the power of ten of d1, as the shortest form of a double is written: plain decimals for
// powers from -5 to 15, with ".0" after a whole number, else d.ddd followed by e±x.
char* write_decimal_layout(char* t, bool negative, const char* digits, int n, int e) {
  if (negative) *t++ = '-';
  if (e >= -5 && e <= 15) {
    if (e >= n - 1) {
      t = std::copy(digits, digits + n, t);
      t = std::fill_n(t, e - n + 1, '0');
      *t++ = '.';
      *t++ = '0';
    } else if (e >= 0) {
      t = std::copy(digits, digits + e + 1, t);
      *t++ = '.';
      t = std::copy(digits + e + 1, digits + n, t);
    } else {
      *t++ = '0';
      *t++ = '.';
      t = std::fill_n(t, -e - 1, '0');
      t = std::copy(digits, digits + n, t);
    }
  } else {
    *t++ = digits[0];
    if (n > 1) {
      *t++ = '.';
      t = std::copy(digits + 1, digits + n, t);
    }
    *t++ = 'e';
    *t++ = e < 0 ? '-' : '+';
    t = std::to_chars(t, t + 8, e < 0 ? -e : e).ptr;
  }
  return t;
}

}  // namespace json_text

namespace {

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest digits that read back as the same double, as d.ddd e±x.
  char scientific[32];
  const char* const sci_end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                            std::chars_format::scientific)
                                  .ptr;
  const char* p = scientific;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int e = 0;
  for (; p != sci_end; ++p) e = e * 10 + (*p - '0');
  if (negative_exponent) e = -e;
  char text[DECIMAL_LAYOUT_ROOM];
  const char* const end = write_decimal_layout(text, negative, digits, n, e);
  out.append(text, static_cast<std::size_t>(end - text));
}

}  // namespace

namespace json_text {

// Writes a value that holds no array or object; returns false for containers.
bool write_scalar(std::string& out, const JsonValue& value) {
  switch (value.data.index()) {
    case 0:
      out += "null";
      return true;
    case 1:
      out += std::get<bool>(value.data) ? "true" : "false";
      return true;
    case 2:
      write_integer(out, std::get<std::uint64_t>(value.data));
      return true;
    case 3:
      write_integer(out, std::get<std::int64_t>(value.data));
      return true;
    case 4:
      write_double(out, std::get<double>(value.data));
      return true;
    case 5:
      write_string(out, std::get<std::string>(value.data));
      return true;
    default:
      return false;
  }
}

}  // namespace json_text

namespace {

void write_line_start(std::string& out, std::size_t level) {
  out += '\n';
  out.append(2 * level, ' ');
}

// An upper bound of the written size for all but strings full of escapes, from one walk over
// the value. Reserving it saves the copies and fresh pages of a string that doubles its way up
// to a reply of many megabytes; room that is reserved but never written costs nothing.
template <bool Pretty>
std::size_t estimate_written_size(const JsonValue& root) {
  constexpr std::size_t NUMBER_ROOM = 24;
  std::size_t size = 0;
  std::vector<std::pair<const JsonValue*, std::size_t>> pending = {{&root, 0}};
  while (!pending.empty()) {
    const auto [value, level] = pending.back();
    pending.pop_back();
    // Separator, line feed and indentation of each element, and the line of the closing
    // bracket.
    const std::size_t element_room = Pretty ? 2 + 2 * (level + 1) : 1;
    const std::size_t closing_room = Pretty ? 1 + 2 * level : 0;
    switch (value->data.index()) {
      case 5:
        size += std::get<std::string>(value->data).size() + 2;
        break;
      case 6: {
        const JsonArray& array = std::get<JsonArray>(value->data);
        size += 2 + closing_room + array.size() * element_room;
        for (const JsonValue& element : array) pending.push_back({&element, level + 1});
        break;
      }
      case 7: {
        const JsonObject& object = std::get<JsonObject>(value->data);
        size += 2 + closing_room + object.members.size() * (element_room + 4);
        for (const JsonMember& member : object.members) {
          size += member.key.size();
          pending.push_back({&member.value, level + 1});
        }
        break;
      }
      default:
        size += NUMBER_ROOM;
    }
  }
  return size;
}

// Walks the value with an explicit stack, so a value nested however deep cannot exhaust the
// call stack.
template <bool Pretty>
std::string write_json(const JsonValue& root) {
  struct Frame {
    const JsonArray* array;  // exactly one of these two is set
    const JsonObject* object;
    std::size_t next = 0;
  };
  std::string out;
  out.reserve(estimate_written_size<Pretty>(root));
  std::vector<Frame> open;
  const JsonValue* value = &root;
  for (;;) {
    if (!write_scalar(out, *value)) {
      if (const JsonArray* array = std::get_if<JsonArray>(&value->data)) {
        if (array->empty()) {
          out += "[]";
        } else {
          out += '[';
          open.push_back({array, nullptr});
        }
      } else {
        const JsonObject& object = std::get<JsonObject>(value->data);
        if (object.members.empty()) {
          out += "{}";
        } else {
          out += '{';
          open.push_back({nullptr, &object});
        }
      }
    }
    // Find the next value to write, closing every container that is done.
    value = nullptr;
    while (!open.empty()) {
      Frame& frame = open.back();
      const std::size_t size = frame.array ? frame.array->size() : frame.object->members.size();
      if (frame.next == size) {
        if constexpr (Pretty) write_line_start(out, open.size() - 1);
        out += frame.array ? ']' : '}';
        open.pop_back();
        continue;
      }
      if (frame.next > 0) out += ',';
      if constexpr (Pretty) write_line_start(out, open.size());
      if (frame.array) {
        value = &(*frame.array)[frame.next];
      } else {
        const JsonMember& member = frame.object->members[frame.next];
        write_string(out, member.key);
        if constexpr (Pretty) {
          out += ": ";
        } else {
          out += ':';
        }
        value = &member.value;
      }
      ++frame.next;
      break;
    }
    if (value == nullptr) return out;
  }
}

}  // namespace

std::string to_pretty_json(const JsonValue& value) {
  return write_json<true>(value);
}

std::string to_compact_json(const JsonValue& value) {
  return write_json<false>(value);
}

}  // namespace velquoran

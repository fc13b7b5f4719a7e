#include "localapi/json.h"

#include "common/memory_advice.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Bytes that a string can hold as they are: everything but the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> PLAIN_STRING_BYTES = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool is_json_white_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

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

struct Reader {
  std::string_view text;
  const char* p;
  const char* end;
  std::size_t depth = 0;
  // Elements and members of the containers still open, innermost last. Each container moves
  // its own into a vector of the exact size once it is complete, so small containers do not
  // grow step by step.
  std::vector<JsonValue> open_elements;
  std::vector<JsonMember> open_members;
  const char* failure_reason = nullptr;
  const char* failure_at = nullptr;  // the offending byte, or `end` when input ran out
};

Reader make_reader(std::string_view text) {
  return Reader{.text = text, .p = text.data(), .end = text.data() + text.size()};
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

bool parse_value(Reader& r, JsonValue& out);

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

// The first byte from `p` on that a string cannot hold as it is (a quote, a backslash or a
// control character), or `end`. Strings are most of a reply, so they are scanned 16 bytes at
// a time where the processor allows.
const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p != end && PLAIN_STRING_BYTES[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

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
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return parse_number(r, out);
    default:
      return fail(r, "expected value", r.p);
  }
}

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

template <typename Integer>
void write_integer(std::string& out, Integer n) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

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

// Room for the longest layout: 17 digits, 15 zeros, sign, point, ".0" or an exponent.
constexpr std::size_t DECIMAL_LAYOUT_ROOM = 48;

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

// ---------------------------------------------------------------------------------------------
// Printing straight from the text

namespace {

// A member of an object being closed, as its key sorts.
struct MemberSortEntry {
  std::uint64_t prefix;  // see key_prefix
  std::uint32_t index;   // among the object's members in the order written
};

// A member of an object still open: its record in the outline, and its key's size, which the
// sort needs again and again.
struct OpenMember {
  JsonOutlineMember record;
  std::uint32_t key_size;
};

// The text outlined so far; the members of the objects still open wait on `open_members`.
struct Outliner {
  Reader r;
  JsonTextOutline outline;
  std::vector<OpenMember> open_members;
  std::vector<MemberSortEntry> sort_entries;  // reused by every object
  std::string scratch;
};

std::uint32_t offset_of(const Outliner& o, const char* p) {
  return static_cast<std::uint32_t>(p - o.r.text.data());
}

// The offsets were taken from these very texts, so they need no bounds check.
std::string_view key_of(const JsonTextOutline& outline, const OpenMember& member) {
  const std::uint32_t at = member.record.key_at;
  if (at & JsonOutlineMember::KEY_DECODED) {
    const char* const size_at =
        outline.decoded_keys.data() + (at & ~JsonOutlineMember::KEY_DECODED);
    return std::string_view(size_at + sizeof(std::uint32_t), member.key_size);
  }
  return std::string_view(outline.text.data() + at, member.key_size);
}

// The first quote from `p` on, or `end`. A key without escapes ends at it; keys are short, so
// the search stays inline.
[[gnu::always_inline]] inline const char* find_quote(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p != end && *p != '"') ++p;
  return p;
}

std::string_view key_of(const JsonTextOutline& outline, const JsonOutlineMember& member) {
  std::uint32_t size;
  if (member.key_at & JsonOutlineMember::KEY_DECODED) {
    std::memcpy(&size,
                outline.decoded_keys.data() + (member.key_at & ~JsonOutlineMember::KEY_DECODED),
                sizeof size);
  } else {
    const char* const key = outline.text.data() + member.key_at;
    size = static_cast<std::uint32_t>(find_quote(key, outline.text.data() + outline.text.size()) -
                                      key);
  }
  return key_of(outline, OpenMember{member, size});
}

// Orders keys as std::string_view does (bytes as unsigned, a prefix first), eight bytes at a
// time: sorting the members of many small objects compares short keys that mostly differ
// early, where a call to memcmp costs more than the comparison.
int compare_keys(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // In big-endian order the first differing byte is the most significant one.
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Checks the string at the opening quote `r.p` and moves past it. Returns true when it holds
// no escape, so that its text between the quotes is its value; else `decoded` gets the value.
bool skim_string(Reader& r, std::string& decoded, bool& plain) {
  const char* const opening = r.p;
  const char* const special = find_string_special(r.p + 1, r.end);
  if (special != r.end && *special == '"') {
    r.p = special + 1;
    plain = true;
    return true;
  }
  // An escape, a control character or the end of the text: the full reader decides.
  r.p = opening;
  decoded.clear();
  plain = false;
  return parse_string(r, decoded);
}

// Checks the number at `r.p` as parse_number does and moves past it. Only a number far out
// at the edge of the double range needs the exact conversion to tell whether it reads.
bool skim_number(Reader& r) {
  const char* const start = r.p;
  const char* p = r.p;
  if (*p == '-') ++p;
  const char* const digits = p;
  while (p != r.end && is_digit(*p)) ++p;
  const std::ptrdiff_t integer_digits = p - digits;
  bool plain =
      integer_digits > 0 && integer_digits < 200 && (*digits != '0' || integer_digits == 1);
  if (plain && p != r.end && *p == '.') {
    const char* const fraction = ++p;
    while (p != r.end && is_digit(*p)) ++p;
    // Leading zeros of a fraction move the value towards the bottom of the range.
    plain = p != fraction && p - fraction < 300;
  }
  if (plain && p != r.end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != r.end && (*p == '+' || *p == '-')) ++p;
    const char* const exponent = p;
    while (p != r.end && is_digit(*p)) ++p;
    plain = p != exponent && p - exponent <= 2;  // below 100 in size
  }
  if (plain) {
    r.p = p;
    return true;
  }
  r.p = start;
  JsonValue number;
  return parse_number(r, number);
}

bool outline_value(Outliner& o);

bool outline_array(Outliner& o) {
  Reader& r = o.r;
  if (!enter_container(r)) return false;
  skip_white_space(r);
  if (r.p == r.end) return fail_at_end(r, "EOF while parsing a list");
  if (*r.p != ']') {
    for (;;) {
      if (!outline_value(o)) return false;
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
  return true;
}

// The first eight bytes of a key as a number, missing bytes taken as zeros. Where two such
// numbers differ they order their keys as compare_keys does; only equal ones need the keys.
std::uint64_t key_prefix(std::string_view key) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
  std::uint64_t prefix = 0;
  for (const unsigned char byte : bytes) prefix = (prefix << 8) | byte;
  return prefix;
}

// Puts the members read from `first` on in key order, the last of each repeated key kept, as
// take_members_in_key_order does for a JsonObject. The members are sorted through their key
// prefixes, so that most comparisons are one comparison of two numbers.
void close_outline_object(Outliner& o, std::size_t first, JsonOutlineObject& object) {
  const JsonTextOutline& outline = o.outline;
  const OpenMember* const members = o.open_members.data() + first;
  std::vector<MemberSortEntry>& entries = o.sort_entries;
  entries.clear();
  for (std::size_t i = first; i < o.open_members.size(); ++i) {
    entries.push_back(
        {key_prefix(key_of(outline, o.open_members[i])), static_cast<std::uint32_t>(i - first)});
  }
  const auto compare = [&](const MemberSortEntry& a, const MemberSortEntry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    return compare_keys(key_of(outline, members[a.index]), key_of(outline, members[b.index]));
  };
  const auto less = [&](const MemberSortEntry& a, const MemberSortEntry& b) {
    return compare(a, b) < 0;
  };
  // Many writers already emit keys in order, and repeated keys are rare.
  const auto not_ascending = [&](const MemberSortEntry& a, const MemberSortEntry& b) {
    return compare(a, b) >= 0;
  };
  if (std::adjacent_find(entries.begin(), entries.end(), not_ascending) != entries.end()) {
    stable_sort_members(entries.begin(), entries.end(), less);
  }
  object.first_member = static_cast<std::uint32_t>(o.outline.members.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && compare(entries[i], entries[i + 1]) == 0) continue;
    o.outline.members.push_back(members[entries[i].index].record);
  }
  object.member_count = static_cast<std::uint32_t>(o.outline.members.size()) - object.first_member;
  o.open_members.resize(first);
}

bool outline_object(Outliner& o) {
  Reader& r = o.r;
  const std::size_t index = o.outline.objects.size();
  o.outline.objects.push_back({.opening = offset_of(o, r.p)});
  const std::size_t first = o.open_members.size();
  if (!enter_container(r)) return false;
  skip_white_space(r);
  if (r.p == r.end) return fail_at_end(r, "EOF while parsing an object");
  if (*r.p != '}') {
    for (;;) {
      if (*r.p != '"') return fail(r, "key must be a string", r.p);
      OpenMember member;
      const char* const key_start = r.p + 1;
      bool plain = false;
      if (!skim_string(r, o.scratch, plain)) return false;
      if (plain) {
        member.record.key_at = offset_of(o, key_start);
        member.key_size = static_cast<std::uint32_t>(r.p - 1 - key_start);
      } else {
        std::string& decoded_keys = o.outline.decoded_keys;
        member.record.key_at =
            static_cast<std::uint32_t>(decoded_keys.size()) | JsonOutlineMember::KEY_DECODED;
        member.key_size = static_cast<std::uint32_t>(o.scratch.size());
        decoded_keys.append(reinterpret_cast<const char*>(&member.key_size), sizeof(std::uint32_t));
        decoded_keys += o.scratch;
      }
      skip_white_space(r);
      if (r.p == r.end) return fail_at_end(r, "EOF while parsing an object");
      if (*r.p != ':') return fail(r, "expected `:`", r.p);
      ++r.p;
      skip_white_space(r);
      member.record.value_at = offset_of(o, r.p);
      if (!outline_value(o)) return false;
      o.open_members.push_back(member);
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
  JsonOutlineObject& object = o.outline.objects[index];
  object.after_end = offset_of(o, r.p);
  close_outline_object(o, first, object);
  return true;
}

// The same choices as parse_value, keeping positions instead of values.
bool outline_value(Outliner& o) {
  Reader& r = o.r;
  skip_white_space(r);
  if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
  switch (*r.p) {
    case '"': {
      bool plain = false;
      return skim_string(r, o.scratch, plain);
    }
    case '[':
      return outline_array(o);
    case '{':
      return outline_object(o);
    case 't':
      return read_literal(r, "true");
    case 'f':
      return read_literal(r, "false");
    case 'n':
      return read_literal(r, "null");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return skim_number(r);
    default:
      return fail(r, "expected value", r.p);
  }
}

// Output gathered into blocks of about the size asked for. Each step asks for room for what it
// writes at most and then copies into it, so that writing a token costs a copy and no check
// per byte.
struct BlockWriter {
  // Left uninitialised: zero-filling a buffer this size would cost a short reply more than
  // printing it. Of its `size` bytes, the first `used` are written.
  std::unique_ptr<char[]> buffer;
  std::size_t size = 0;
  std::size_t used = 0;
  std::size_t block_size;
  const JsonBlockWriter& write_block;
  std::expected<void, std::string> status;
  std::string spill;  // what the general writers write, before it is copied in

  char* room(std::size_t n) {
    if (size - used < n) [[unlikely]]
      grow(n);
    return buffer.get() + used;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t grown = std::max(2 * size, used + n);
    auto larger = std::make_unique_for_overwrite<char[]>(grown);
    if (used > 0) std::memcpy(larger.get(), buffer.get(), used);
    buffer = std::move(larger);
    size = grown;
  }
  void put(const char* bytes, std::size_t n) {
    std::memcpy(room(n), bytes, n);
    used += n;
  }
  void put(std::string_view bytes) { put(bytes.data(), bytes.size()); }
  // Copies `n` bytes from `bytes`, of which `readable` may be read. Most tokens are short:
  // copying a fixed SHORT_COPY bytes and keeping `n` of them takes a few moves instead of a
  // call to memcpy.
  void put_short(const char* bytes, std::size_t n, std::size_t readable) {
    if (n <= SHORT_COPY && readable >= SHORT_COPY) {
      std::memcpy(room(SHORT_COPY), bytes, SHORT_COPY);
      used += n;
    } else {
      put(bytes, n);
    }
  }
  static constexpr std::size_t SHORT_COPY = 32;
  void put(char c) {
    *room(1) = c;
    ++used;
  }
  bool flush_if_full() {
    if (used < block_size) return true;
    return flush();
  }
  bool flush() {
    if (used == 0 || !status) return static_cast<bool>(status);
    status = write_block(std::string_view(buffer.get(), used));
    used = 0;
    return static_cast<bool>(status);
  }
};

// A line feed and the indentation of the deepest level, of which each line start takes the
// part it needs.
constexpr std::array<char, 2 * (JSON_MAX_DEPTH + 1) + 1> LINE_START = [] {
  std::array<char, 2 * (JSON_MAX_DEPTH + 1) + 1> bytes{};
  bytes[0] = '\n';
  for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = ' ';
  return bytes;
}();

void put_line_start(BlockWriter& writer, std::size_t level) {
  writer.put_short(LINE_START.data(), 1 + 2 * level, LINE_START.size());
}

// The index of the object that opens at `opening`, searched outwards from `hint`: the writer
// mostly asks for an object close to the one it asked for before, and a search over the whole
// table would miss the cache on a reply of many megabytes.
std::size_t object_index_at(const JsonTextOutline& outline, std::uint32_t opening,
                            std::size_t hint) {
  const std::vector<JsonOutlineObject>& objects = outline.objects;
  std::size_t low = 0;
  std::size_t high = objects.size();
  hint = std::min(hint, objects.size() - 1);
  if (objects[hint].opening <= opening) {
    low = hint;
    for (std::size_t step = 1; low + step < high; step *= 2) {
      if (objects[low + step].opening > opening) {
        high = low + step;
        break;
      }
      low += step;
    }
  } else {
    high = hint;
    for (std::size_t step = 1; step <= high; step *= 2) {
      if (objects[high - step].opening <= opening) {
        low = high - step;
        break;
      }
      high -= step;
    }
  }
  const auto it = std::lower_bound(
      objects.begin() + static_cast<std::ptrdiff_t>(low),
      objects.begin() + static_cast<std::ptrdiff_t>(high), opening,
      [](const JsonOutlineObject& object, std::uint32_t at) { return object.opening < at; });
  return static_cast<std::size_t>(it - objects.begin());
}

// Writes the string token at the opening quote `at` of a checked text; returns the offset past
// its closing quote.
std::size_t write_string_token(BlockWriter& writer, std::string_view text, std::size_t at,
                               std::string& scratch) {
  const char* const begin = text.data();
  const char* const special = find_string_special(begin + at + 1, begin + text.size());
  if (*special == '"') {
    // No escapes: the text between the quotes is the value, and holds nothing to escape.
    const std::size_t after = static_cast<std::size_t>(special - begin) + 1;
    writer.put_short(begin + at, after - at, text.size() - at);
    return after;
  }
  Reader r = make_reader(text);
  r.p = begin + at;
  scratch.clear();
  parse_string(r, scratch);
  writer.spill.clear();
  write_string(writer.spill, scratch);
  writer.put(writer.spill);
  return static_cast<std::size_t>(r.p - begin);
}

// The checked number text from `at` on: its parts, and where it ends.
struct NumberText {
  bool negative = false;
  std::size_t integer = 0;  // first digit before the point
  std::size_t integer_end = 0;
  std::size_t fraction = 0;      // first digit after the point
  std::size_t fraction_end = 0;  // equal to `fraction` when there is no point
  std::size_t exponent = 0;      // first digit, or sign, of the exponent; 0 when there is none
  std::size_t end = 0;
};

NumberText split_number(std::string_view text, std::size_t at) {
  NumberText number;
  number.negative = text[at] == '-';
  std::size_t p = at + (number.negative ? 1 : 0);
  number.integer = p;
  while (p < text.size() && is_digit(text[p])) ++p;
  number.integer_end = p;
  number.fraction = p;
  if (p < text.size() && text[p] == '.') {
    number.fraction = ++p;
    while (p < text.size() && is_digit(text[p])) ++p;
  }
  number.fraction_end = p;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    number.exponent = ++p;
    if (text[p] == '+' || text[p] == '-') ++p;
    while (p < text.size() && is_digit(text[p])) ++p;
  }
  number.end = p;
  return number;
}

// Whether an integer text reads as one of the integer kinds, which the pretty form writes
// exactly as JSON allows one way to write it. "-0" reads as the floating-point zero.
bool is_exact_integer(std::string_view text, const NumberText& number) {
  if (number.fraction_end != number.integer_end || number.exponent != 0) return false;
  if (number.negative && text[number.integer] == '0') return false;
  // Digits without leading zeros compare as numbers when their counts are equal.
  const std::string_view digits = text.substr(number.integer, number.integer_end - number.integer);
  const std::string_view limit = number.negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// Writes a number that reads as a double from its decimal digits, without converting it: a
// text of at most 15 significant digits well inside the range of normal doubles reads as the
// double whose shortest form has exactly those digits. Returns false for any other number.
bool write_short_decimal(BlockWriter& writer, std::string_view text, const NumberText& number) {
  constexpr int MAX_EXACT_DIGITS = 15;
  constexpr int SAFE_POWER = 300;
  char digits[MAX_EXACT_DIGITS];
  int n = 0;
  int zeros_held = 0;  // zeros after the last nonzero digit, written only if one follows
  long first_place = -1;
  long place = 0;  // index among the digits before and after the point
  const auto take = [&](char c) {
    if (c == '0') {
      if (n > 0) ++zeros_held;
    } else {
      if (n == 0) first_place = place;
      if (n + zeros_held + 1 > MAX_EXACT_DIGITS) return false;
      for (; zeros_held > 0; --zeros_held) digits[n++] = '0';
      digits[n++] = c;
    }
    ++place;
    return true;
  };
  for (std::size_t i = number.integer; i < number.integer_end; ++i) {
    if (!take(text[i])) return false;
  }
  const long integer_digits = place;
  for (std::size_t i = number.fraction; i < number.fraction_end; ++i) {
    if (!take(text[i])) return false;
  }
  long exponent = 0;
  if (number.exponent != 0) {
    std::size_t i = number.exponent;
    const bool negative_exponent = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    if (number.end - i > 4) return false;
    for (; i < number.end; ++i) exponent = exponent * 10 + (text[i] - '0');
    if (negative_exponent) exponent = -exponent;
  }
  char* const out = writer.room(DECIMAL_LAYOUT_ROOM);
  if (n == 0) {
    const std::string_view zero = number.negative ? "-0.0" : "0.0";
    std::memcpy(out, zero.data(), zero.size());
    writer.used += zero.size();
    return true;
  }
  const long power = integer_digits - 1 - first_place + exponent;
  if (power < -SAFE_POWER || power > SAFE_POWER) return false;
  char* const end = write_decimal_layout(out, number.negative, digits, n, static_cast<int>(power));
  writer.used += static_cast<std::size_t>(end - out);
  return true;
}

// Writes the number at `at` as the pretty form writes its value; returns the offset past it.
std::size_t write_number_token(BlockWriter& writer, std::string_view text, std::size_t at) {
  const NumberText number = split_number(text, at);
  if (is_exact_integer(text, number)) {
    writer.put(text.data() + at, number.end - at);
    return number.end;
  }
  if (!write_short_decimal(writer, text, number)) {
    Reader r = make_reader(text);
    r.p = text.data() + at;
    JsonValue value;
    parse_number(r, value);
    writer.spill.clear();
    write_scalar(writer.spill, value);
    writer.put(writer.spill);
  }
  return number.end;
}

// Writes the scalar at `at` as the pretty form writes its value; returns the offset past it.
std::size_t write_scalar_token(BlockWriter& writer, std::string_view text, std::size_t at,
                               std::string& scratch) {
  switch (text[at]) {
    case '"':
      return write_string_token(writer, text, at, scratch);
    case 't':
      writer.put("true");
      return at + 4;
    case 'f':
      writer.put("false");
      return at + 5;
    case 'n':
      writer.put("null");
      return at + 4;
    default:
      return write_number_token(writer, text, at);
  }
}

std::size_t skip_json_white_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_white_space(text[at])) ++at;
  return at;
}

}  // namespace

std::expected<JsonTextOutline, JsonOutlineFailure> outline_json_text(std::string_view text) {
  // Offsets and the decoded-key flag share 32 bits.
  if (text.size() >= JsonOutlineMember::KEY_DECODED) {
    return std::unexpected(JsonOutlineFailure::kTooLarge);
  }
  Outliner o{.r = make_reader(text)};
  o.outline.text = text;
  // A member takes a dozen bytes or more of text; room for that many saves the copies of a
  // vector that doubles its way up, and the room never written costs no memory.
  o.outline.members.reserve(text.size() / 12);
  o.outline.objects.reserve(text.size() / 64);
  advise_huge_pages(o.outline.members.data(),
                    o.outline.members.capacity() * sizeof(JsonOutlineMember));
  advise_huge_pages(o.outline.objects.data(),
                    o.outline.objects.capacity() * sizeof(JsonOutlineObject));
  if (!outline_value(o) || !expect_end(o.r)) return std::unexpected(JsonOutlineFailure::kNotJson);
  return std::move(o.outline);
}

std::optional<JsonValue> outline_top_level_member(const JsonTextOutline& outline,
                                                  std::string_view key) {
  const std::size_t top = skip_json_white_space(outline.text, 0);
  if (outline.objects.empty() || outline.objects.front().opening != top) return std::nullopt;
  const JsonOutlineObject& object = outline.objects.front();
  const auto first = outline.members.begin() + object.first_member;
  const auto last = first + object.member_count;
  const auto it = std::lower_bound(
      first, last, key,
      [&](const JsonOutlineMember& m, std::string_view k) { return key_of(outline, m) < k; });
  if (it == last || key_of(outline, *it) != key) return std::nullopt;
  // The value ends where the reader stops; reading it again costs no more than its size.
  Reader r = make_reader(outline.text);
  r.p = outline.text.data() + it->value_at;
  JsonValue value;
  parse_value(r, value);
  return value;
}

std::expected<void, std::string> write_pretty_json_text(const JsonTextOutline& outline,
                                                        std::string_view ending,
                                                        std::size_t block_size,
                                                        const JsonBlockWriter& write_block) {
  struct Frame {
    const JsonOutlineObject* object;  // else an array
    std::size_t next;                 // member index, or text offset after the last element
    std::size_t count;                // members or elements written
  };
  const std::string_view text = outline.text;
  BlockWriter writer{.block_size = block_size, .write_block = write_block};
  // Room for a block and the step that fills it; a longer token grows the buffer.
  writer.grow(block_size + 64 * 1024);
  std::string scratch;
  std::vector<Frame> open;
  std::size_t object_hint = 0;

  std::size_t at = skip_json_white_space(text, 0);
  for (;;) {
    // Write the value at `at`: a scalar whole, a container's opening.
    const char c = text[at];
    if (c == '[') {
      const std::size_t inner = skip_json_white_space(text, at + 1);
      if (text[inner] == ']') {
        writer.put("[]");
        at = inner + 1;
      } else {
        writer.put('[');
        open.push_back({nullptr, inner, 0});
      }
    } else if (c == '{') {
      object_hint = object_index_at(outline, static_cast<std::uint32_t>(at), object_hint);
      const JsonOutlineObject& object = outline.objects[object_hint];
      ++object_hint;
      if (object.member_count == 0) {
        writer.put("{}");
        at = object.after_end;
      } else {
        writer.put('{');
        open.push_back({&object, 0, 0});
      }
    } else {
      at = write_scalar_token(writer, text, at, scratch);
    }
    if (!writer.flush_if_full()) return std::move(writer.status);

    // Find the next value to write, closing every container that is done.
    bool found = false;
    while (!open.empty()) {
      Frame& frame = open.back();
      if (frame.object != nullptr) {
        if (frame.next == frame.object->member_count) {
          put_line_start(writer, open.size() - 1);
          writer.put('}');
          at = frame.object->after_end;
          open.pop_back();
          continue;
        }
        const JsonOutlineMember& member = outline.members[frame.object->first_member + frame.next];
        if (frame.next > 0) writer.put(',');
        put_line_start(writer, open.size());
        const std::string_view key = key_of(outline, member);
        if (member.key_at & JsonOutlineMember::KEY_DECODED) {
          writer.spill.clear();
          write_string(writer.spill, key);
          writer.put(writer.spill);
        } else {
          // The key's text with its quotes, which hold it as it is.
          const std::size_t key_token = member.key_at - 1;
          writer.put_short(text.data() + key_token, key.size() + 2, text.size() - key_token);
        }
        writer.put(": ");
        at = member.value_at;
        ++frame.next;
      } else {
        // `at` is past the element just written, or at the first element.
        std::size_t element = frame.count == 0 ? frame.next : skip_json_white_space(text, at);
        if (frame.count > 0) {
          if (text[element] == ']') {
            put_line_start(writer, open.size() - 1);
            writer.put(']');
            at = element + 1;
            open.pop_back();
            continue;
          }
          element = skip_json_white_space(text, element + 1);  // past the comma
          writer.put(',');
        }
        put_line_start(writer, open.size());
        at = element;
        ++frame.count;
      }
      found = true;
      break;
    }
    if (!found) break;
  }
  writer.put(ending);
  writer.flush();
  return std::move(writer.status);
}

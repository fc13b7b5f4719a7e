#include "json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/scan_kernels.h"
#include "json/detail/json_reader.h"
#include "json/detail/json_text.h"
#include "json/detail/json_value_writer.h"
#include "json/json_number.h"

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

namespace {

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Where the byte at `index` lies: the byte counts as read, so the column counts it, and a line
// feed there puts the position at the start of the next line (column 0). With `index` equal to
// the text's length (the end of input) the column counts the bytes of the last line.
TextPosition position_in(std::string_view text, std::size_t index) {
  const bool at_byte = index < text.size();
  const std::string_view read = text.substr(0, at_byte ? index + 1 : index);
  TextPosition position;
  position.line += static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t last_feed = read.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  position.column = read.size() - line_start;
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

// The parts of a decimal text past its sign, which may be a plus sign (split_number takes the
// minus sign itself); `text` must not be empty.
NumberParts split_decimal(std::string_view text) {
  const bool plus = text.front() == '+' && text.size() > 1 && text[1] != '-';
  return split_number(text.data() + (plus ? 1 : 0), text.data() + text.size());
}

// For a decimal text whose value a double cannot hold: true when it is too large, false when
// too small. Counts the digits before the point from the first significant one, or the zeros
// after the point before it, and adds the exponent. Cold, as is_decimal_form: they run for
// typed command-line values and numbers past a double's range, and kept apart from the hot
// code they do not move it.
[[gnu::cold]] bool exceeds_double_range(std::string_view text) {
  const NumberParts number = split_decimal(text);
  const char* first = number.integer;
  while (first != number.integer_end && *first == '0') ++first;
  long long magnitude = number.integer_end - first;
  if (magnitude == 0 && number.fraction != nullptr) {
    const char* digit = number.fraction;
    while (digit != number.fraction_end && *digit == '0') ++digit;
    magnitude = number.fraction - digit;
  }
  long long exponent = 0;
  if (const char* p = number.exponent) {
    const bool negative_exponent = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // Past this bound the exponent alone decides; saturating keeps the sum from overflowing.
    constexpr long long EXPONENT_BOUND = 100'000'000'000'000'000LL;
    for (; p != number.end; ++p) {
      if (exponent < EXPONENT_BOUND) exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

[[gnu::cold]] bool is_decimal_form(std::string_view text) {
  if (text.empty()) return false;
  const NumberParts number = split_decimal(text);
  const std::ptrdiff_t digits =
      (number.integer_end - number.integer) +
      (number.fraction == nullptr ? 0 : number.fraction_end - number.fraction);
  const char* exponent_digits = number.exponent;
  if (exponent_digits != nullptr && exponent_digits != number.end &&
      (*exponent_digits == '+' || *exponent_digits == '-')) {
    ++exponent_digits;
  }
  return digits > 0 && (exponent_digits == nullptr || exponent_digits != number.end) &&
         number.end == text.data() + text.size();
}

// Where a string's decoded text goes: a std::string, or nowhere when the string is only checked.
struct NoText {
  void append(const char*, std::size_t) {}
  void operator+=(char) {}
};

// Writes code point `c` in UTF-8 at `t`; returns the end of what it wrote.
char* put_utf8(char* t, char32_t c) {
  if (c < 0x80) {
    *t++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *t++ = static_cast<char>(0xC0 | (c >> 6));
    *t++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *t++ = static_cast<char>(0xE0 | (c >> 12));
    *t++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *t++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *t++ = static_cast<char>(0xF0 | (c >> 18));
    *t++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *t++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *t++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return t;
}

template <typename Text>
void append_utf8(Text& out, char32_t c) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(put_utf8(bytes, c) - bytes));
}

// The value of each hex digit; for the other bytes one that makes any sum of four shifted
// digits (see hex_quad) pass 0xFFFF.
constexpr std::array<std::uint32_t, 256> HEX_DIGIT_VALUES = [] {
  std::array<std::uint32_t, 256> values{};
  for (std::size_t byte = 0; byte < values.size(); ++byte) {
    const int digit = hex_digit_value(static_cast<char>(byte));
    values[byte] = digit >= 0 ? static_cast<std::uint32_t>(digit) : 0xF0000;
  }
  return values;
}();

// The value of the four hex digits at `p`; above 0xFFFF when one of them is no hex digit.
[[gnu::always_inline]] inline std::uint32_t hex_quad(const char* p) {
  const auto digit = [&](int i) { return HEX_DIGIT_VALUES[static_cast<unsigned char>(p[i])]; };
  return (digit(0) << 12) + (digit(1) << 8) + (digit(2) << 4) + digit(3);
}

constexpr bool is_high_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool is_low_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The code point that a high and a low surrogate stand for together.
constexpr char32_t joined_surrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Reads the four hex digits after "\u". Fewer than four bytes left is the end of the string's
// text, whatever they hold.
[[gnu::always_inline]] inline bool read_hex_quad(Reader& r, char32_t& unit) {
  if (r.end - r.p < 4) return fail_at_end(r, "EOF while parsing a string");
  const std::uint32_t quad = hex_quad(r.p);
  if (quad > 0xFFFF) [[unlikely]] {
    for (int i = 0; i < 4; ++i) {
      if (HEX_DIGIT_VALUES[static_cast<unsigned char>(r.p[i])] > 15) {
        return fail(r, "invalid escape", r.p + i);
      }
    }
  }
  unit = quad;
  r.p += 4;
  return true;
}

// `r.p` is at the "u" of a "\u" escape.
template <typename Text>
bool parse_unicode_escape(Reader& r, Text& out) {
  ++r.p;
  char32_t unit;
  if (!read_hex_quad(r, unit)) return false;
  if (is_low_surrogate(unit)) {
    return fail(r, "lone leading surrogate in hex escape", r.p - 1);
  }
  if (is_high_surrogate(unit)) {
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a string");
    if (*r.p != '\\') return fail(r, "unexpected end of hex escape", r.p);
    ++r.p;
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a string");
    if (*r.p != 'u') return fail(r, "unexpected end of hex escape", r.p);
    ++r.p;
    char32_t low;
    if (!read_hex_quad(r, low)) return false;
    if (!is_low_surrogate(low)) {
      return fail(r, "lone leading surrogate in hex escape", r.p - 1);
    }
    unit = joined_surrogates(unit, low);
  }
  append_utf8(out, unit);
  return true;
}

}  // namespace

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

bool read_literal(Reader& r, std::string_view word) {
  // The first letter already chose the word.
  ++r.p;
  for (std::size_t i = 1; i < word.size(); ++i, ++r.p) {
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
    if (*r.p != word[i]) return fail(r, "expected ident", r.p);
  }
  return true;
}

bool check_number(Reader& r) {
  const char* start = r.p;
  const bool negative = *r.p == '-';
  if (negative) {
    ++r.p;
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
  }
  if (*r.p == '0') {
    ++r.p;
    if (r.p != r.end && is_ascii_digit(*r.p)) return fail(r, "invalid number", r.p);
  } else if (is_ascii_digit(*r.p)) {
    while (r.p != r.end && is_ascii_digit(*r.p)) ++r.p;
  } else {
    return fail(r, "invalid number", r.p);
  }
  if (r.p != r.end && *r.p == '.') {
    ++r.p;
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
    if (!is_ascii_digit(*r.p)) return fail(r, "invalid number", r.p);
    while (r.p != r.end && is_ascii_digit(*r.p)) ++r.p;
  }
  if (r.p != r.end && (*r.p == 'e' || *r.p == 'E')) {
    // A non-zero value times ten to a power past the exponent's 32-bit range cannot be held;
    // the digit that passes it is where reading stops. A zero or a negative power reads on.
    const bool significant = std::any_of(start, r.p, [](char c) { return c >= '1' && c <= '9'; });
    ++r.p;
    bool negative_exponent = false;
    if (r.p != r.end && (*r.p == '+' || *r.p == '-')) negative_exponent = *r.p++ == '-';
    if (r.p == r.end) return fail_at_end(r, "EOF while parsing a value");
    if (!is_ascii_digit(*r.p)) return fail(r, "invalid number", r.p);
    constexpr std::int64_t MAX_EXPONENT = 2147483647;
    std::int64_t exponent = 0;
    for (; r.p != r.end && is_ascii_digit(*r.p); ++r.p) {
      if (exponent <= MAX_EXPONENT) exponent = exponent * 10 + (*r.p - '0');
      if (exponent > MAX_EXPONENT && significant && !negative_exponent) {
        return fail(r, "number out of range", r.p);
      }
    }
  }

  // Integers that a 64-bit kind holds cannot pass the range; any other number is read as a
  // double, which may.
  const char* const digits = start + (negative ? 1 : 0);
  const bool integral =
      std::find_if(start, r.p, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == r.p;
  if (!(integral && is_exact_integer(negative, digits, static_cast<std::size_t>(r.p - digits))) &&
      !decimal_form_double(std::string_view(start, r.p))) {
    return fail(r, "number out of range", r.p - 1);
  }
  return true;
}

JsonValue number_value(std::string_view number, bool exact_integer) {
  if (exact_integer) {
    JsonValue value;
    if (number.front() == '-') {
      std::int64_t n = 0;
      std::from_chars(number.data(), number.data() + number.size(), n);
      value.data = n;
    } else {
      std::uint64_t n = 0;
      std::from_chars(number.data(), number.data() + number.size(), n);
      value.data = n;
    }
    return value;
  }
  return JsonValue(*decimal_form_double(number));
}

bool parse_number(Reader& r, JsonValue& out) {
  const char* const start = r.p;
  if (!check_number(r)) return false;
  const std::string_view number(start, static_cast<std::size_t>(r.p - start));
  const bool negative = *start == '-';
  const char* const digits = start + (negative ? 1 : 0);
  const bool integral =
      std::find_if(start, r.p, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == r.p;
  out = number_value(number, integral && is_exact_integer(negative, digits,
                                                          static_cast<std::size_t>(r.p - digits)));
  return true;
}

namespace {

// `r.p` is at the opening quote.
template <typename Text>
bool read_string(Reader& r, Text& out) {
  ++r.p;
  for (;;) {
    const char* run = r.p;
    // Escapes often follow each other.
    if (r.p == r.end || *r.p != '\\') r.p = scan::find_string_special(r.p, r.end);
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

}  // namespace

bool parse_string(Reader& r, std::string& out) {
  return read_string(r, out);
}

bool check_string(Reader& r) {
  NoText none;
  return read_string(r, none);
}

namespace {

// Moves the members of [begin, end) into `object` in key order, the last of each repeated key
// kept. One sort of the whole list is far cheaper than inserting members one by one.
template <typename Iterator>
void move_members_in_key_order(Iterator begin, Iterator end, JsonObject& object) {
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
}

// Builds the value that the reader reports, container by container: the elements and members
// of the containers still open wait on two stacks, and each container moves its own into a
// vector of the exact size once it is complete.
struct ValueBuilder {
  struct Open {
    bool is_object;
    std::size_t first;  // on `elements` or `members`
    std::string key;    // the container's own key in its parent, if that is an object
  };
  std::vector<JsonValue> elements;
  std::vector<JsonMember> members;
  std::vector<Open> open;
  std::string pending_key;  // of the value about to be read, in an object
  JsonValue root;
  // Leaves the members of the outermost object in `members`, in the order written.
  bool keep_top_level_members = false;

  void put(JsonValue value) {
    if (open.empty()) {
      root = std::move(value);
    } else if (open.back().is_object) {
      members.push_back({std::move(pending_key), std::move(value)});
    } else {
      elements.push_back(std::move(value));
    }
  }
  bool begin_container(bool is_object, const char*) {
    open.push_back(
        {is_object, is_object ? members.size() : elements.size(), std::move(pending_key)});
    return true;
  }
  bool end_container(bool is_object, const char*) {
    Open closing = std::move(open.back());
    open.pop_back();
    if (open.empty() && is_object && keep_top_level_members) return true;
    JsonValue value;
    if (is_object) {
      const auto begin = members.begin() + static_cast<std::ptrdiff_t>(closing.first);
      move_members_in_key_order(begin, members.end(), value.data.emplace<JsonObject>());
      members.erase(begin, members.end());
    } else {
      const auto begin = elements.begin() + static_cast<std::ptrdiff_t>(closing.first);
      value.data.emplace<JsonArray>(std::make_move_iterator(begin),
                                    std::make_move_iterator(elements.end()));
      elements.erase(begin, elements.end());
    }
    pending_key = std::move(closing.key);
    put(std::move(value));
    return true;
  }
  bool key_token(const JsonToken& token) {
    pending_key.assign(token.value);
    return true;
  }
  bool key(const JsonToken& token) { return key_token(token); }
  bool string(const JsonToken& token) {
    put(JsonValue(std::string(token.value)));
    return true;
  }
  bool number(const char* begin, const char* end, bool exact_integer) {
    put(number_value(std::string_view(begin, static_cast<std::size_t>(end - begin)),
                     exact_integer));
    return true;
  }
  bool literal(JsonLiteral which, const char*, const char*) {
    if (which == JsonLiteral::kNull) {
      put(JsonValue(nullptr));
    } else {
      put(JsonValue(which == JsonLiteral::kTrue));
    }
    return true;
  }
};

// The value builder that also notes where each top-level member's key ends.
struct TopLevelMembersBuilder : ValueBuilder {
  std::string_view text;
  PositionTracker tracker;
  std::vector<TextPosition> key_ends;

  bool key(const JsonToken& token) {
    if (open.size() == 1) {
      key_ends.push_back(
          advance_to(tracker, text, static_cast<std::size_t>(token.past - 1 - text.data())));
    }
    return key_token(token);
  }
};

}  // namespace

bool read_value_at(std::string_view text, std::size_t at, JsonValue& out) {
  Reader r = make_reader(text);
  r.p = text.data() + at;
  ValueBuilder builder;
  if (!read_json(r, builder, false)) return false;
  out = std::move(builder.root);
  return true;
}

}  // namespace json_text

std::optional<double> read_decimal_double(std::string_view text) {
  if (!json_text::is_decimal_form(text)) return std::nullopt;
  return json_text::decimal_form_double(text);
}

namespace json_text {

std::optional<double> decimal_form_double(std::string_view text) {
  const bool negative = text.front() == '-';
  // from_chars takes a minus sign but not a plus sign.
  const std::string_view number = text.front() == '+' ? text.substr(1) : text;
  const std::string_view digits = negative ? number.substr(1) : number;
  // An integer of up to 38 digits is exact in 128 bits, and the conversion of those to a double
  // rounds correctly: a tenth of the cost of from_chars for one of more than 19 digits, which
  // a reply's wide identifiers have.
  constexpr std::size_t EXACT_128_BIT_DIGITS = 38;
  if (digits.size() <= EXACT_128_BIT_DIGITS &&
      std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
    __extension__ using Unsigned128 = unsigned __int128;
    // Nineteen digits at a time in 64 bits, then one wide multiplication joins the two parts.
    const auto read_u64 = [](std::string_view part) {
      std::uint64_t n = 0;
      for (const char c : part) n = n * 10 + static_cast<unsigned>(c - '0');
      return n;
    };
    constexpr std::size_t U64_DIGITS = 19;
    const std::size_t high_digits = digits.size() > U64_DIGITS ? digits.size() - U64_DIGITS : 0;
    const std::uint64_t low = read_u64(digits.substr(high_digits));
    Unsigned128 integer = low;
    if (high_digits > 0) {
      constexpr std::uint64_t TEN_TO_THE_19 = 10'000'000'000'000'000'000ULL;
      integer += Unsigned128{read_u64(digits.substr(0, high_digits))} * TEN_TO_THE_19;
    }
    const auto value = static_cast<double>(integer);
    return negative ? -value : value;
  }
  double value = 0;
  const std::errc ec = std::from_chars(number.data(), number.data() + number.size(), value).ec;
  if (ec == std::errc::result_out_of_range) {
    if (exceeds_double_range(text)) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace json_text

JsonObject json_object_from_members(std::vector<JsonMember> members) {
  JsonObject object;
  json_text::move_members_in_key_order(members.begin(), members.end(), object);
  return object;
}

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  json_text::Reader r = json_text::make_reader(text);
  json_text::ValueBuilder builder;
  if (!json_text::read_json(r, builder)) return std::unexpected(json_text::failure_message(r));
  return std::move(builder.root);
}

std::expected<std::vector<JsonMemberInText>, std::string> parse_json_object_members(
    std::string_view text) {
  json_text::Reader r = json_text::make_reader(text);
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && text[first] != '{') {
    r.failure_reason = "expected an object";
    r.failure_at = text.data() + first;
    return std::unexpected(json_text::failure_message(r));
  }
  json_text::TopLevelMembersBuilder builder;
  builder.text = text;
  builder.keep_top_level_members = true;
  if (!json_text::read_json(r, builder)) return std::unexpected(json_text::failure_message(r));
  std::vector<JsonMemberInText> in_text;
  in_text.reserve(builder.members.size());
  for (std::size_t i = 0; i < builder.members.size(); ++i) {
    in_text.push_back({std::move(builder.members[i].key), std::move(builder.members[i].value),
                       builder.key_ends[i].line, builder.key_ends[i].column});
  }
  return in_text;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace json_text {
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

// Writes byte `c`, which a string cannot hold as it is, in the escape write_string uses for it;
// returns the end of what it wrote.
char* put_escaped_byte(char* t, unsigned char c) {
  const char letter = ESCAPE_LETTERS[c];
  *t++ = '\\';
  *t++ = letter;
  if (letter == 'u') {
    const char hex[] = {'0', '0', LOWER_HEX_DIGITS[c >> 4], LOWER_HEX_DIGITS[c & 15]};
    std::memcpy(t, hex, sizeof hex);
    t += sizeof hex;
  }
  return t;
}

}  // namespace
}  // namespace json_text

namespace json_text {

void write_string(std::string& out, std::string_view s) {
  out += '"';
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  // The bytes that are escaped are those a string cannot hold as they are.
  for (const char* p; (p = scan::find_string_special(run, end)) != end;) {
    out.append(run, static_cast<std::size_t>(p - run));
    char escape[6];
    out.append(escape, static_cast<std::size_t>(
                           put_escaped_byte(escape, static_cast<unsigned char>(*p)) - escape));
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

char* rewrite_string_token(char* out, const char* quote, const char* stop, const char*& past) {
  *out++ = '"';
  const char* p = quote + 1;
  for (;;) {
    // The text was read without fault: what ends a run of plain bytes is a quote or a backslash.
    // Escapes often follow each other: the next byte is looked at before a run is copied.
    const char* const special =
        p != stop && *p == '\\' ? p : scan::copy_to_string_special(p, stop, out);
    if (special == stop) return nullptr;
    if (*special == '"') {
      *out++ = '"';
      past = special + 1;
      return out;
    }
    if (stop - special < 2) return nullptr;
    const char letter = special[1];
    if (letter != 'u') {
      // A short escape stands as write_string writes it, but for the slash, which needs none.
      if (letter == '/') {
        *out++ = '/';
      } else {
        std::memcpy(out, special, 2);
        out += 2;
      }
      p = special + 2;
      continue;
    }
    if (stop - special < 6) return nullptr;
    char32_t unit = hex_quad(special + 2);
    p = special + 6;
    if (is_high_surrogate(unit)) {
      if (stop - p < 6) return nullptr;
      unit = joined_surrogates(unit, hex_quad(p + 2));
      p += 6;
    }
    const bool escaped = unit < 0x20 || unit == '"' || unit == '\\';
    out = escaped ? put_escaped_byte(out, static_cast<unsigned char>(unit)) : put_utf8(out, unit);
  }
}

}  // namespace json_text

namespace json_text {
namespace {

template <typename Integer>
void write_integer(std::string& out, Integer n) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

}  // namespace
}  // namespace json_text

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

bool prints_as_its_text(const NumberParts& number) {
  if (number.exponent != nullptr) return false;
  const char* const integer = number.integer;
  const std::ptrdiff_t integer_digits = number.integer_end - integer;
  if (number.fraction == nullptr) {
    return is_exact_integer(number.negative, integer, static_cast<std::size_t>(integer_digits));
  }
  // At most 15 significant digits read as the double whose shortest form has exactly them.
  constexpr std::ptrdiff_t MAX_EXACT_DIGITS = 15;
  const char* const fraction = number.fraction;
  const char* const past = number.fraction_end;
  if (*integer == '0') {
    // 0.000ddd: the zeros set the power, from -1 down to -5; 0.0 is zero itself.
    const char* digits = fraction;
    while (digits != past && *digits == '0') ++digits;
    if (digits == past) return past - fraction == 1;
    return digits - fraction <= 4 && past[-1] != '0' && past - digits <= MAX_EXACT_DIGITS;
  }
  if (past - fraction == 1 && *fraction == '0') {
    // A whole number: its digits but the trailing zeros are significant, and its power is at
    // most 15.
    const char* last = fraction - 1;
    while (last[-1] == '0') --last;
    return integer_digits <= 16 && last - integer <= MAX_EXACT_DIGITS;
  }
  return past[-1] != '0' && integer_digits + (past - fraction) <= MAX_EXACT_DIGITS;
}

}  // namespace json_text

namespace json_text {
namespace {

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[DECIMAL_LAYOUT_BYTES];
  out.append(text, static_cast<std::size_t>(write_finite_double(text, value) - text));
}

}  // namespace

char* write_finite_double(char* out, double value) {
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
  return write_decimal_layout(out, negative, digits, n, e);
}

}  // namespace json_text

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

std::string to_pretty_json(const JsonValue& value) {
  return json_text::write_json<true>(value);
}

std::string to_compact_json(const JsonValue& value) {
  return json_text::write_json<false>(value);
}

}  // namespace velquoran

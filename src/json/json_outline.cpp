#include "json/detail/json_outline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "json/detail/json_reader.h"
#include "json/detail/json_text.h"
#include "json/detail/key_ranking.h"
#include "json/json_reply.h"

namespace velquoran {

namespace json_text {

namespace {

using Entry = JsonOutlineEntry;

constexpr std::uint32_t kind_bits(Entry::Kind kind) {
  return static_cast<std::uint32_t>(kind) << Entry::KIND_SHIFT;
}

std::string_view key_of(const JsonTextOutline& outline, const Entry& entry) {
  const char* const base = (entry.key_size_and_kind & Entry::KEY_DECODED)
                               ? outline.decoded_keys.data()
                               : outline.text.data();
  return std::string_view(base + entry.key_at, entry.key_size());
}

// Orders keys as std::string_view does (bytes as unsigned, a prefix first), eight bytes at a
// time: the keys compared here share their first eight bytes, and a call to memcmp would cost
// more than the comparison.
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

// The first eight bytes of a key as a number, missing bytes taken as zeros; `readable` bytes
// from `key` on may be read. Where two such numbers differ they order their keys as
// compare_keys does; only equal ones need the keys themselves.
[[gnu::always_inline]] inline std::uint64_t key_prefix(const char* key, std::size_t size,
                                                       std::size_t readable) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (readable >= 8) {
      std::memcpy(&word, key, 8);
      if (size < 8) word &= ~(~std::uint64_t{0} << (8 * size));
    } else {
      std::memcpy(&word, key, std::min<std::size_t>(size, 8));
    }
    return std::byteswap(word);
  } else {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, key, std::min<std::size_t>(size, 8));
    for (const unsigned char byte : bytes) word = (word << 8) | byte;
    return word;
  }
}

struct OpenContainer {
  std::uint32_t container = 0;   // index in `containers`
  std::uint32_t first_open = 0;  // its first entry in `open_entries`
  bool is_object = false;
};

// What the reader has reported so far. The containers still open are `open[0, depth)`,
// innermost last; their entries wait on `open_entries`, with their key prefixes (zero for
// array elements) at the same places in `open_prefixes`, where sorting reads them side by side.
struct Outliner {
  JsonTextOutline outline;
  std::vector<Entry, LargeBufferAllocator<Entry>> open_entries;
  std::vector<std::uint64_t, LargeBufferAllocator<std::uint64_t>> open_prefixes;
  std::array<OpenContainer, JSON_MAX_DEPTH> open;
  std::size_t depth = 0;
  std::vector<std::uint32_t> sort_order;  // reused by every large object
  bool too_large = false;
  // The key of the value about to be read, if it is an object member's.
  std::uint64_t key_prefix_bits = 0;
  std::uint32_t key_at = 0;
  std::uint32_t key_size_and_flags = 0;
};

// Appends `entries` in the order of `order`, then drops all but the last of each run of equal
// keys when `repeated` says there are some.
template <typename Order>
void append_in_order(Outliner& o, const Entry* members, const Order& order, std::size_t count,
                     bool repeated) {
  auto& entries = o.outline.entries;
  const std::size_t first_entry = entries.size();
  for (std::size_t k = 0; k < count; ++k) entries.push_back(members[order[k]]);
  if (!repeated) return;
  std::size_t kept = first_entry;
  for (std::size_t k = first_entry; k < entries.size(); ++k) {
    if (k + 1 < entries.size() &&
        key_of(o.outline, entries[k]) == key_of(o.outline, entries[k + 1])) {
      continue;
    }
    entries[kept++] = entries[k];
  }
  entries.resize(kept);
}

// Moves the members of the object that opens at `first` in `open_entries` to `entries` in
// key order, the last of each repeated key kept, as parse_json builds its members.
void close_object(Outliner& o, std::size_t first) {
  const Entry* const members = o.open_entries.data() + first;
  const std::uint64_t* const prefixes = o.open_prefixes.data() + first;
  const std::size_t count = o.open_entries.size() - first;
  const JsonTextOutline& outline = o.outline;

  // Many writers already emit keys in order.
  std::size_t ascending = 1;
  while (ascending < count && prefixes[ascending - 1] < prefixes[ascending]) ++ascending;
  if (ascending >= count) {
    auto& entries = o.outline.entries;
    entries.insert(entries.end(), members, members + count);
    return;
  }
  bool repeated = false;
  if (count <= RANKED_MEMBERS_LIMIT) {
    std::uint8_t smaller[RANKED_MEMBERS_LIMIT];
    std::uint8_t equal[RANKED_MEMBERS_LIMIT];
    count_smaller_and_equal(prefixes, count, smaller, equal);
    std::uint8_t order[RANKED_MEMBERS_LIMIT];
    for (std::size_t i = 0; i < count; ++i) {
      unsigned rank = smaller[i];
      // Besides the member itself, one with the same prefix: the keys decide, then the order
      // written.
      if (equal[i] > 1) [[unlikely]] {
        const std::string_view key = key_of(outline, members[i]);
        for (std::size_t j = 0; j < count; ++j) {
          if (j == i || prefixes[j] != prefixes[i]) continue;
          const int order_of_keys = compare_keys(key_of(outline, members[j]), key);
          rank += order_of_keys < 0 || (order_of_keys == 0 && j < i);
          repeated |= order_of_keys == 0;
        }
      }
      order[rank] = static_cast<std::uint8_t>(i);
    }
    append_in_order(o, members, order, count, repeated);
    return;
  }
  const auto compare = [&](std::uint32_t a, std::uint32_t b) {
    if (prefixes[a] != prefixes[b]) return prefixes[a] < prefixes[b] ? -1 : 1;
    return compare_keys(key_of(outline, members[a]), key_of(outline, members[b]));
  };
  std::vector<std::uint32_t>& order = o.sort_order;
  order.resize(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  stable_sort_members(order.begin(), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return compare(a, b) < 0; });
  for (std::size_t k = 0; k + 1 < count; ++k) repeated |= compare(order[k], order[k + 1]) == 0;
  append_in_order(o, members, order, count, repeated);
}

void close_container(Outliner& o, const OpenContainer& open) {
  auto& entries = o.outline.entries;
  JsonOutlineContainer& container = o.outline.containers[open.container];
  container.first_entry = static_cast<std::uint32_t>(entries.size());
  if (open.is_object) {
    close_object(o, open.first_open);
  } else {
    entries.insert(entries.end(), o.open_entries.begin() + open.first_open, o.open_entries.end());
  }
  container.entry_count = static_cast<std::uint32_t>(entries.size()) - container.first_entry;
  o.open_entries.resize(open.first_open);
  o.open_prefixes.resize(open.first_open);
}

// The reader's handler that builds the outline.
struct OutlineHandler {
  Outliner& o;
  const char* begin;  // of the whole text, from which offsets count

  std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - begin); }

  // An entry for a value that starts at `value`, under the pending key.
  [[gnu::always_inline]] Entry& add_entry(Entry::Kind kind, const char* value) {
    // Written field by field: a copy of a whole entry that was just assembled in memory would
    // wait for its parts to reach the cache.
    Entry& entry = o.open_entries.emplace_back();
    entry.key_at = o.key_at;
    entry.key_size_and_kind = o.key_size_and_flags | kind_bits(kind);
    entry.value_at = offset(value);
    o.open_prefixes.push_back(o.key_prefix_bits);
    o.key_at = 0;
    o.key_size_and_flags = 0;
    o.key_prefix_bits = 0;
    return entry;
  }

  bool begin_container(bool is_object, const char* bracket) {
    auto& containers = o.outline.containers;
    const auto index = static_cast<std::uint32_t>(containers.size());
    containers.emplace_back();
    Entry& entry = add_entry(is_object ? Entry::kObject : Entry::kArray, bracket);
    entry.value_end_or_container = index;
    o.open[o.depth++] = {index, static_cast<std::uint32_t>(o.open_entries.size()), is_object};
    return true;
  }
  bool end_container(bool, const char*) {
    close_container(o, o.open[--o.depth]);
    return true;
  }
  bool key(const JsonToken& token) {
    const std::size_t size = token.value.size();
    if (size > Entry::KEY_SIZE_MASK) {
      o.too_large = true;
      return false;
    }
    if (!token.escaped) {
      o.key_at = offset(token.value.data());
      o.key_prefix_bits =
          key_prefix(token.value.data(), size,
                     static_cast<std::size_t>(o.outline.text.data() + o.outline.text.size() -
                                              token.value.data()));
      o.key_size_and_flags = static_cast<std::uint32_t>(size);
    } else {
      std::string& decoded_keys = o.outline.decoded_keys;
      o.key_at = static_cast<std::uint32_t>(decoded_keys.size());
      o.key_prefix_bits = key_prefix(token.value.data(), size, size);
      decoded_keys += token.value;
      o.key_size_and_flags = static_cast<std::uint32_t>(size) | Entry::KEY_DECODED;
    }
    return true;
  }
  bool string(const JsonToken& token) {
    add_entry(token.escaped ? Entry::kEscapedString : Entry::kVerbatim, token.quote)
        .value_end_or_container = offset(token.past);
    return true;
  }
  bool number(const char* first, const char* end, bool exact_integer) {
    add_entry(exact_integer ? Entry::kVerbatim : Entry::kRewrittenNumber, first)
        .value_end_or_container = offset(end);
    return true;
  }
  bool literal(JsonLiteral, const char* first, const char* end) {
    add_entry(Entry::kVerbatim, first).value_end_or_container = offset(end);
    return true;
  }
};

// The output of write_pretty_json_text: a buffer that is handed on whenever it holds a block.
// The writing itself moves a cursor (`char* out`) that the steps take and give back by value,
// so that it stays in a register: the bytes written through it could otherwise alias the
// buffer's own bookkeeping and force it through memory after every copy.
struct BlockOutput {
  std::unique_ptr<char[]> buffer;
  std::size_t block_size;
  const JsonBlockSink& write_block;
  std::expected<void, std::string> status;
  std::string spill;    // what the general writers write, before it is copied in
  std::string scratch;  // a decoded string

  char* begin() const { return buffer.get(); }
};

// A block is handed on once it holds block_size bytes, checked after every value and every
// closing bracket; past that the buffer keeps room for the most that one step writes: a comma,
// a line start, a key and a value of up to LONG_TOKEN bytes each with the ": " between them,
// and the SHORT_COPY bytes that a copy may write beyond what it keeps. Longer tokens go out
// straight.
constexpr std::size_t LONG_TOKEN = 8 * 1024;
constexpr std::size_t SHORT_COPY = 32;
constexpr std::size_t MAX_LINE_START = 1 + 2 * JSON_MAX_DEPTH;
constexpr std::size_t BLOCK_SLACK = 1 + MAX_LINE_START + 2 * LONG_TOKEN + 2 + SHORT_COPY + 64;
static_assert(BLOCK_SLACK > 1 + MAX_LINE_START + 2 * LONG_TOKEN + 2 + SHORT_COPY);
static_assert(LONG_TOKEN >= DECIMAL_LAYOUT_ROOM && LONG_TOKEN >= SHORT_COPY);

// Hands on what the buffer holds up to `out`; returns the cursor for the next block, or
// nothing when writing failed.
char* flush_output(BlockOutput& output, char* out) {
  if (out != output.begin()) {
    output.status = output.write_block(
        std::string_view(output.begin(), static_cast<std::size_t>(out - output.begin())));
    if (!output.status) return nullptr;
  }
  return output.begin();
}

// Copies `n` bytes from `from`, of which `readable` may be read. Most tokens are short: copying
// a fixed SHORT_COPY bytes and keeping `n` of them takes a few moves instead of a call to
// memcpy.
[[gnu::always_inline]] inline char* put_short(char* out, const char* from, std::size_t n,
                                              std::size_t readable) {
  if (n <= SHORT_COPY && readable >= SHORT_COPY) {
    std::memcpy(out, from, SHORT_COPY);
  } else {
    std::memcpy(out, from, n);
  }
  return out + n;
}

// Writes a token longer than LONG_TOKEN on its own, after what the buffer holds. Returns the
// cursor, or nothing when writing failed.
[[gnu::noinline]] char* put_long_token(BlockOutput& output, char* out, std::string_view token) {
  out = flush_output(output, out);
  if (out == nullptr) return nullptr;
  output.status = output.write_block(token);
  return output.status ? out : nullptr;
}

// Copies a token of any size, of which `readable` bytes may be read. Returns the cursor, or
// nothing when writing failed.
[[gnu::always_inline]] inline char* put_token(BlockOutput& output, char* out, const char* token,
                                              std::size_t size, std::size_t readable) {
  if (size <= LONG_TOKEN) [[likely]]
    return put_short(out, token, size, readable);
  return put_long_token(output, out, std::string_view(token, size));
}

// A line feed and the indentation of the deepest level, of which each line start takes the
// part it needs.
constexpr std::array<char, 2 * (JSON_MAX_DEPTH + 1) + 1> LINE_START = [] {
  std::array<char, 2 * (JSON_MAX_DEPTH + 1) + 1> bytes{};
  bytes[0] = '\n';
  for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = ' ';
  return bytes;
}();

[[gnu::always_inline]] inline char* put_line_start(char* out, std::size_t level) {
  return put_short(out, LINE_START.data(), 1 + 2 * level, LINE_START.size());
}

// Writes the string token at the opening quote `at` of a checked text that holds escapes.
char* put_escaped_string(BlockOutput& output, char* out, std::string_view text, std::size_t at) {
  Reader r = make_reader(text);
  r.p = text.data() + at;
  output.scratch.clear();
  parse_string(r, output.scratch);
  output.spill.clear();
  write_string(output.spill, output.scratch);
  return put_token(output, out, output.spill.data(), output.spill.size(), output.spill.size());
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

// Writes a number that reads as a double from its decimal digits, without converting it: a
// text of at most 15 significant digits well inside the range of normal doubles reads as the
// double whose shortest form has exactly those digits; DECIMAL_LAYOUT_ROOM bytes must be free
// at `out`. Returns the cursor, or nothing for any other number.
char* put_short_decimal(char* out, std::string_view text, const NumberText& number) {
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
    if (!take(text[i])) return nullptr;
  }
  const long integer_digits = place;
  for (std::size_t i = number.fraction; i < number.fraction_end; ++i) {
    if (!take(text[i])) return nullptr;
  }
  long exponent = 0;
  if (number.exponent != 0) {
    std::size_t i = number.exponent;
    const bool negative_exponent = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    if (number.end - i > 4) return nullptr;
    for (; i < number.end; ++i) exponent = exponent * 10 + (text[i] - '0');
    if (negative_exponent) exponent = -exponent;
  }
  if (n == 0) {
    const std::string_view zero = number.negative ? "-0.0" : "0.0";
    std::memcpy(out, zero.data(), zero.size());
    return out + zero.size();
  }
  const long power = integer_digits - 1 - first_place + exponent;
  if (power < -SAFE_POWER || power > SAFE_POWER) return nullptr;
  return write_decimal_layout(out, number.negative, digits, n, static_cast<int>(power));
}

// Writes a number that is not written as the text has it, as the pretty form writes its value.
char* put_rewritten_number(BlockOutput& output, char* out, std::string_view text, std::size_t at) {
  const NumberText number = split_number(text, at);
  if (char* const end = put_short_decimal(out, text, number)) return end;
  Reader r = make_reader(text);
  r.p = text.data() + at;
  JsonValue value;
  parse_number(r, value);
  output.spill.clear();
  write_scalar(output.spill, value);
  std::memcpy(out, output.spill.data(), output.spill.size());
  return out + output.spill.size();
}

}  // namespace

std::expected<JsonTextOutline, JsonOutlineFailure> outline_json_text(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonOutlineFailure::kTooLarge);
  }
  Outliner o;
  o.outline.text = text;
  // An entry takes a dozen bytes or more of text; room for that many saves the copies of a
  // vector that doubles its way up, and the room never written costs no memory.
  o.outline.entries.reserve(text.size() / 12);
  o.outline.containers.reserve(text.size() / 64);
  // A long array keeps all its elements here until it closes, and a vector that doubles its
  // way up to them would fault its pages in one by one.
  o.open_entries.reserve(text.size() / 12);
  o.open_prefixes.reserve(text.size() / 12);
  Reader r = make_reader(text);
  OutlineHandler handler{o, text.data()};
  if (!read_json(r, handler)) {
    return std::unexpected(o.too_large ? JsonOutlineFailure::kTooLarge
                                       : JsonOutlineFailure::kNotJson);
  }
  o.outline.root = o.open_entries.front();
  return std::move(o.outline);
}

std::optional<JsonValue> outline_top_level_member(const JsonTextOutline& outline,
                                                  std::string_view key) {
  if (outline.root.kind() != Entry::kObject) return std::nullopt;
  const JsonOutlineContainer& object = outline.containers[outline.root.value_end_or_container];
  const auto first = outline.entries.begin() + object.first_entry;
  const auto last = first + object.entry_count;
  const auto it = std::lower_bound(
      first, last, key, [&](const Entry& e, std::string_view k) { return key_of(outline, e) < k; });
  if (it == last || key_of(outline, *it) != key) return std::nullopt;
  // The value ends where the reader stops; reading it again costs no more than its size.
  JsonValue value;
  read_value_at(outline.text, it->value_at, value);
  return value;
}

std::expected<void, std::string> write_pretty_json_text(const JsonTextOutline& outline,
                                                        std::string_view ending,
                                                        std::size_t block_size,
                                                        const JsonBlockSink& write_block) {
  struct Frame {
    const Entry* next;
    const Entry* end;
    bool is_object;
    bool started;
  };
  const std::string_view text = outline.text;
  // Left uninitialised: zero-filling a buffer this size would cost a short reply more than
  // printing it.
  BlockOutput output{.buffer = std::make_unique_for_overwrite<char[]>(block_size + BLOCK_SLACK),
                     .block_size = block_size,
                     .write_block = write_block};
  char* out = output.begin();
  std::array<Frame, JSON_MAX_DEPTH> open;
  std::size_t depth = 0;

  const Entry* entry = &outline.root;
  for (;;) {
    const std::size_t at = entry->value_at;
    switch (entry->kind()) {
      case Entry::kVerbatim:
        out = put_token(output, out, text.data() + at, entry->value_end_or_container - at,
                        text.size() - at);
        break;
      case Entry::kEscapedString:
        out = put_escaped_string(output, out, text, at);
        break;
      case Entry::kRewrittenNumber:
        out = put_rewritten_number(output, out, text, at);
        break;
      case Entry::kObject:
      case Entry::kArray: {
        const bool is_object = entry->kind() == Entry::kObject;
        const JsonOutlineContainer& container = outline.containers[entry->value_end_or_container];
        if (container.entry_count == 0) {
          std::memcpy(out, is_object ? "{}" : "[]", 2);
          out += 2;
        } else {
          *out++ = is_object ? '{' : '[';
          const Entry* const first = outline.entries.data() + container.first_entry;
          open[depth++] = {first, first + container.entry_count, is_object, false};
        }
        break;
      }
    }
    if (out == nullptr) return std::move(output.status);
    if (static_cast<std::size_t>(out - output.begin()) >= block_size) {
      out = flush_output(output, out);
      if (out == nullptr) return std::move(output.status);
    }

    // Find the next entry to write, closing every container that is done.
    for (;;) {
      if (depth == 0) {
        out = put_token(output, out, ending.data(), ending.size(), ending.size());
        if (out != nullptr) flush_output(output, out);
        return std::move(output.status);
      }
      Frame& frame = open[depth - 1];
      if (frame.next == frame.end) {
        --depth;
        out = put_line_start(out, depth);
        *out++ = frame.is_object ? '}' : ']';
        // Many containers may close in a row.
        if (static_cast<std::size_t>(out - output.begin()) >= block_size) {
          out = flush_output(output, out);
          if (out == nullptr) return std::move(output.status);
        }
        continue;
      }
      entry = frame.next++;
      if (frame.started) *out++ = ',';
      frame.started = true;
      out = put_line_start(out, depth);
      if (frame.is_object) {
        const std::string_view key = key_of(outline, *entry);
        if (entry->key_size_and_kind & Entry::KEY_DECODED) {
          output.spill.clear();
          write_string(output.spill, key);
          out =
              put_token(output, out, output.spill.data(), output.spill.size(), output.spill.size());
        } else {
          // The key's text with its quotes, which hold it as it is.
          const std::size_t key_token = entry->key_at - 1;
          out = put_token(output, out, text.data() + key_token, key.size() + 2,
                          text.size() - key_token);
        }
        if (out == nullptr) return std::move(output.status);
        std::memcpy(out, ": ", 2);
        out += 2;
      }
      break;
    }
  }
}

}  // namespace json_text

namespace {

// Large enough that writing costs few system calls, small enough to stay in the cache.
constexpr std::size_t OUTPUT_BLOCK_BYTES = 256 * 1024;
// A short reply is printed through a buffer of about its own size, which costs no mapping of
// fresh memory.
constexpr std::size_t SHORT_OUTPUT_BLOCK_BYTES = 4 * 1024;

}  // namespace

std::expected<PrintedJsonReply, std::string> print_pretty_json_reply(
    std::string_view text, std::string_view ending,
    std::span<const std::string_view> top_level_keys, const JsonBlockSink& sink) {
  PrintedJsonReply printed;
  auto outline = json_text::outline_json_text(text);
  if (outline) {
    printed.was_json = true;
    if (outline->root.kind() == json_text::JsonOutlineEntry::kObject) {
      JsonObject members;
      for (const std::string_view key : top_level_keys) {
        if (auto value = json_text::outline_top_level_member(*outline, key)) {
          members.set(std::string(key), std::move(*value));
        }
      }
      printed.top_level = JsonValue(std::move(members));
    }
    const std::size_t block_size =
        std::clamp(2 * text.size(), SHORT_OUTPUT_BLOCK_BYTES, OUTPUT_BLOCK_BYTES);
    auto written = json_text::write_pretty_json_text(*outline, ending, block_size, sink);
    if (!written) return std::unexpected(std::move(written.error()));
    return printed;
  }
  // Too large to outline (4 GiB): the value is built and written whole.
  if (outline.error() == json_text::JsonOutlineFailure::kTooLarge) {
    if (auto value = parse_json(text)) {
      printed.was_json = true;
      if (const JsonObject* object = value->as_object()) {
        JsonObject members;
        for (const std::string_view key : top_level_keys) {
          if (const JsonValue* member = object->find(key)) members.set(std::string(key), *member);
        }
        printed.top_level = JsonValue(std::move(members));
      }
      std::string pretty = to_pretty_json(*value);
      value = {};
      pretty += ending;
      auto written = sink(pretty);
      if (!written) return std::unexpected(std::move(written.error()));
    }
  }
  return printed;
}

}  // namespace velquoran

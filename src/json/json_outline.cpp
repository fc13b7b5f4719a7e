#include "json/json_outline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "json/json_text.h"
#include "json/key_ranking.h"

namespace velquoran {

using namespace json_text;

namespace {

using Entry = JsonOutlineEntry;

constexpr std::uint32_t kind_bits(Entry::Kind kind) {
  return static_cast<std::uint32_t>(kind) << Entry::KIND_SHIFT;
}

std::string_view key_of(const JsonTextOutline& outline, const Entry& entry) {
  const char* const base = (entry.key_size_and_kind & Entry::KEY_DECODED)
                               ? outline.parts[entry.part()].decoded_keys.data()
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

// A container that was open at a split point, as the part of the text after that point found
// it: the entries it got there, and whether it is an object.
struct ClosedAfterSplit {
  bool is_object = false;
  std::vector<Entry> entries;
  std::vector<std::uint64_t> prefixes;
};

// The text outlined so far. `text` ends where this reader stops; offsets count from the start
// of the whole text, `outline.text`. The containers still open are `open[0, depth)`, innermost
// last; their entries wait on `open_entries`, with their key prefixes (zero for array
// elements) at the same places in `open_prefixes`, where sorting reads them side by side.
struct Outliner {
  std::string_view text;
  JsonTextOutline outline;
  std::size_t part = 0;         // whose tables in `outline` this reader fills
  std::uint32_t part_flag = 0;  // set in every entry it makes
  std::vector<Entry, LargeBufferAllocator<Entry>> open_entries;
  std::vector<std::uint64_t, LargeBufferAllocator<std::uint64_t>> open_prefixes;
  std::array<OpenContainer, JSON_MAX_DEPTH> open;
  std::size_t depth = 0;
  std::vector<std::uint32_t> sort_order;  // reused by every large object
  std::string scratch;
  bool too_large = false;

  // Reading the text before a split point: stop there, after a value inside a container.
  bool stops_at_split = false;
  // Reading the text after a split point, where containers opened before it are still open
  // and of unknown kind: what each of them got after it, innermost first, and the kind of the
  // innermost one still open when a comma has told it.
  bool after_split = false;
  std::vector<ClosedAfterSplit> closed_after_split;
  std::optional<bool> open_before_split_is_object;
  // The largest count of containers open at once beyond those open at the split point.
  std::ptrdiff_t most_opened_after_split = std::numeric_limits<std::ptrdiff_t>::min();
};

[[gnu::always_inline]] inline const char* skip_white_space(const char* p, const char* end) {
  // Most replies come without white space: one comparison settles the common case.
  if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
  while (p != end && is_json_white_space(*p)) ++p;
  return p;
}

// Reads the string at the opening quote `p` with the full reader, which checks its escapes;
// its value goes to `o.scratch`. Returns the position past it, or nothing.
const char* read_escaped_string(Outliner& o, const char* p) {
  Reader r = make_reader(o.text);
  r.p = p;
  o.scratch.clear();
  return parse_string(r, o.scratch) ? r.p : nullptr;
}

// The key of the member being read.
struct PendingKey {
  std::uint64_t prefix = 0;
  std::uint32_t at = 0;
  std::uint32_t size_and_flags = 0;
};

// Reads the key at `p` (white space skipped) and the colon after it into `key`; returns the
// position past the colon, or nothing.
[[gnu::always_inline]] inline const char* read_key(Outliner& o, const char* p,
                                                   PendingKey& pending) {
  const char* const begin = o.text.data();
  const char* const end = begin + o.text.size();
  if (p == end || *p != '"') return nullptr;
  const char* const key = p + 1;
  const char* const special = find_string_special_inline(key, end);
  std::size_t size;
  if (special != end && *special == '"') {
    size = static_cast<std::size_t>(special - key);
    pending.at = static_cast<std::uint32_t>(key - begin);
    pending.prefix = key_prefix(key, size, static_cast<std::size_t>(end - key));
    p = special + 1;
  } else {
    p = read_escaped_string(o, p);
    if (p == nullptr) return nullptr;
    std::string& decoded_keys = o.outline.parts[o.part].decoded_keys;
    size = o.scratch.size();
    pending.at = static_cast<std::uint32_t>(decoded_keys.size());
    pending.prefix = key_prefix(o.scratch.data(), size, size);
    decoded_keys += o.scratch;
  }
  if (size > Entry::KEY_SIZE_MASK) {
    o.too_large = true;
    return nullptr;
  }
  pending.size_and_flags = static_cast<std::uint32_t>(size);
  if (special == end || *special != '"') pending.size_and_flags |= Entry::KEY_DECODED;
  p = skip_white_space(p, end);
  if (p == end || *p != ':') return nullptr;
  return p + 1;
}

// Whether the digits of an integer without fraction or exponent read as one of the integer
// kinds, which the pretty form writes exactly as the text does. "-0" reads as the
// floating-point zero.
bool is_exact_integer(bool negative, const char* digits, std::size_t count) {
  if (negative) {
    if (*digits == '0') return false;
    return count < 19 || (count == 19 && std::memcmp(digits, "9223372036854775808", 19) <= 0);
  }
  return count < 20 || (count == 20 && std::memcmp(digits, "18446744073709551615", 20) <= 0);
}

// Checks the number at `p` as parse_number does; returns the position past it, or nothing.
// Only a number far out at the edge of the double range needs the exact conversion to tell
// whether it reads.
const char* read_number(Outliner& o, const char* p, Entry::Kind& kind) {
  const char* const end = o.text.data() + o.text.size();
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  p += count_digits(p, end);
  const std::ptrdiff_t integer_digits = p - digits;
  bool plain =
      integer_digits > 0 && integer_digits < 200 && (*digits != '0' || integer_digits == 1);
  bool integral = true;
  if (plain && p != end && *p == '.') {
    integral = false;
    const char* const fraction = ++p;
    p += count_digits(p, end);
    // Leading zeros of a fraction move the value towards the bottom of the range.
    plain = p != fraction && p - fraction < 300;
  }
  if (plain && p != end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    const char* const exponent = p;
    p += count_digits(p, end);
    plain = p != exponent && p - exponent <= 2;  // below 100 in size
  }
  if (plain) {
    kind = integral && is_exact_integer(negative, digits, static_cast<std::size_t>(integer_digits))
               ? Entry::kVerbatim
               : Entry::kRewrittenNumber;
    return p;
  }
  Reader r = make_reader(o.text);
  r.p = start;
  JsonValue number;
  if (!parse_number(r, number)) return nullptr;
  kind = Entry::kRewrittenNumber;
  return r.p;
}

bool read_word(const char*& p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return false;
  }
  p += word.size();
  return true;
}

// Checks the scalar at `p` and tells how it is written; returns the position past it, or
// nothing.
const char* read_scalar(Outliner& o, const char* p, Entry::Kind& kind) {
  const char* const end = o.text.data() + o.text.size();
  kind = Entry::kVerbatim;
  switch (*p) {
    case '"': {
      const char* const special = find_string_special_inline(p + 1, end);
      if (special != end && *special == '"') {
        p = special + 1;
      } else {
        p = read_escaped_string(o, p);
        kind = Entry::kEscapedString;
      }
      break;
    }
    case 't':
      if (!read_word(p, end, "true")) return nullptr;
      break;
    case 'f':
      if (!read_word(p, end, "false")) return nullptr;
      break;
    case 'n':
      if (!read_word(p, end, "null")) return nullptr;
      break;
    default:
      if (!starts_number(*p)) return nullptr;
      p = read_number(o, p, kind);
  }
  return p;
}

// Appends `entries` in the order of `order`, then drops all but the last of each run of equal
// keys when `repeated` says there are some.
template <typename Order>
void append_in_order(Outliner& o, const Entry* members, const Order& order, std::size_t count,
                     bool repeated) {
  auto& entries = o.outline.parts[o.part].entries;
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
    auto& entries = o.outline.parts[o.part].entries;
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
  auto& entries = o.outline.parts[o.part].entries;
  JsonOutlineContainer& container = o.outline.parts[o.part].containers[open.container];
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

enum class OutlineEnd {
  kFailed,
  kEnd,    // the end of `text`, with every container closed or, after a split point, with
           // those opened before it closed
  kSplit,  // the split point, after a value inside a container
};

// Skips the string at the opening quote `p` without checking it; returns the position past it,
// or `end`. Only for looking ahead: the string is read properly afterwards.
const char* skip_string_unchecked(const char* p, const char* end) {
  ++p;
  for (;;) {
    p = find_string_special(p, end);
    if (p == end) return end;
    if (*p == '"') return p + 1;
    if (*p == '\\' && end - p >= 2) {
      p += 2;
    } else {
      ++p;
    }
  }
}

enum class SplitStep { kFailed, kValue, kClosed, kEnd };

// After a split point, at the level of the containers opened before it: `p` is past a value,
// white space skipped. A comma leads to the next entry (`key` read for an object's), a closing
// bracket closes the innermost such container, the end of the text ends the part.
SplitStep step_after_split(Outliner& o, const char*& p, PendingKey& key) {
  const char* const end = o.text.data() + o.text.size();
  if (p == end) return SplitStep::kEnd;
  if (*p == ',') {
    p = skip_white_space(p + 1, end);
    if (!o.open_before_split_is_object) {
      // An object's entry starts with a key, a string followed by a colon.
      bool is_object = false;
      if (p != end && *p == '"') {
        const char* const after = skip_white_space(skip_string_unchecked(p, end), end);
        is_object = after != end && *after == ':';
      }
      o.open_before_split_is_object = is_object;
    }
    key = PendingKey();
    if (*o.open_before_split_is_object && (p = read_key(o, p, key)) == nullptr) {
      return SplitStep::kFailed;
    }
    return SplitStep::kValue;
  }
  if (*p != '}' && *p != ']') return SplitStep::kFailed;
  const bool is_object = *p == '}';
  if (o.open_before_split_is_object && *o.open_before_split_is_object != is_object) {
    return SplitStep::kFailed;
  }
  ClosedAfterSplit& closed = o.closed_after_split.emplace_back();
  closed.is_object = is_object;
  closed.entries.assign(o.open_entries.begin(), o.open_entries.end());
  closed.prefixes.assign(o.open_prefixes.begin(), o.open_prefixes.end());
  o.open_entries.clear();
  o.open_prefixes.clear();
  o.open_before_split_is_object.reset();
  ++p;
  return SplitStep::kClosed;
}

// Reads the text as parse_json does, without recursion, from `p`: at a value, or past one when
// `after_value` is set.
OutlineEnd outline_text(Outliner& o, const char* p, bool after_value) {
  const char* const begin = o.outline.text.data();
  const char* const end = o.text.data() + o.text.size();
  const auto offset = [begin](const char* at) { return static_cast<std::uint32_t>(at - begin); };
  PendingKey key;  // of the value about to be read, if it is an object member's
  for (;;) {
    if (!after_value) {
      p = skip_white_space(p, end);
      if (p == end) return OutlineEnd::kFailed;
      const char* const value = p;
      if (*p == '{' || *p == '[') {
        if (o.depth == JSON_MAX_DEPTH) return OutlineEnd::kFailed;
        const bool is_object = *p == '{';
        auto& containers = o.outline.parts[o.part].containers;
        const auto index = static_cast<std::uint32_t>(containers.size());
        containers.emplace_back();
        // Written field by field: a copy of a whole entry that was just assembled in memory
        // would wait for its parts to reach the cache.
        Entry& entry = o.open_entries.emplace_back();
        entry.key_at = key.at;
        entry.key_size_and_kind = key.size_and_flags |
                                  kind_bits(is_object ? Entry::kObject : Entry::kArray) |
                                  o.part_flag;
        entry.value_at = offset(value);
        entry.value_end_or_container = index;
        o.open_prefixes.push_back(key.prefix);
        o.open[o.depth++] = {index, static_cast<std::uint32_t>(o.open_entries.size()), is_object};
        if (o.after_split) {
          o.most_opened_after_split =
              std::max(o.most_opened_after_split,
                       static_cast<std::ptrdiff_t>(o.depth) -
                           static_cast<std::ptrdiff_t>(o.closed_after_split.size()));
        }
        p = skip_white_space(p + 1, end);
        if (p == end) return OutlineEnd::kFailed;
        if (*p != (is_object ? '}' : ']')) {
          key = PendingKey();
          if (is_object && (p = read_key(o, p, key)) == nullptr) return OutlineEnd::kFailed;
          continue;
        }
        ++p;
        close_container(o, o.open[--o.depth]);
      } else {
        Entry::Kind kind;
        p = read_scalar(o, p, kind);
        if (p == nullptr) return OutlineEnd::kFailed;
        Entry& entry = o.open_entries.emplace_back();
        entry.key_at = key.at;
        entry.key_size_and_kind = key.size_and_flags | kind_bits(kind) | o.part_flag;
        entry.value_at = offset(value);
        entry.value_end_or_container = offset(p);
        o.open_prefixes.push_back(key.prefix);
      }
    }
    after_value = false;
    // After a value: close the containers it completes, then find where the next one starts.
    for (;;) {
      p = skip_white_space(p, end);
      if (o.depth == 0) {
        if (!o.after_split) return p == end ? OutlineEnd::kEnd : OutlineEnd::kFailed;
        const SplitStep step = step_after_split(o, p, key);
        if (step == SplitStep::kClosed) continue;
        if (step == SplitStep::kValue) break;
        return step == SplitStep::kEnd ? OutlineEnd::kEnd : OutlineEnd::kFailed;
      }
      if (p == end) return o.stops_at_split ? OutlineEnd::kSplit : OutlineEnd::kFailed;
      const OpenContainer& top = o.open[o.depth - 1];
      if (*p == ',') {
        key = PendingKey();
        ++p;
        if (top.is_object && (p = read_key(o, skip_white_space(p, end), key)) == nullptr) {
          return OutlineEnd::kFailed;
        }
        break;
      }
      if (*p != (top.is_object ? '}' : ']')) return OutlineEnd::kFailed;
      ++p;
      close_container(o, top);
      --o.depth;
    }
  }
}

// The output of write_pretty_json_text: a buffer that is handed on whenever it holds a block.
// The writing itself moves a cursor (`char* out`) that the steps take and give back by value,
// so that it stays in a register: the bytes written through it could otherwise alias the
// buffer's own bookkeeping and force it through memory after every copy.
struct BlockOutput {
  std::unique_ptr<char[]> buffer;
  std::size_t block_size;
  const JsonBlockWriter& write_block;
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

// A reader for the part of `whole` from `from` to `to`, with room reserved for what it keeps.
Outliner make_outliner(std::string_view whole, std::size_t from, std::size_t to) {
  Outliner o{.text = whole.substr(0, to)};
  o.outline.text = whole;
  if (from > 0) {
    o.part = 1;
    o.part_flag = Entry::SECOND_PART;
  }
  // An entry takes a dozen bytes or more of text; room for that many saves the copies of a
  // vector that doubles its way up, and the room never written costs no memory.
  const std::size_t size = to - from;
  o.outline.parts[o.part].entries.reserve(size / 12);
  o.outline.parts[o.part].containers.reserve(size / 64);
  // A long array keeps all its elements here until it closes, and a vector that doubles its
  // way up to them would fault its pages in one by one.
  o.open_entries.reserve(size / 12);
  o.open_prefixes.reserve(size / 12);
  return o;
}

std::unexpected<JsonOutlineFailure> outline_failure(const Outliner& o) {
  return std::unexpected(o.too_large ? JsonOutlineFailure::kTooLarge
                                     : JsonOutlineFailure::kNotJson);
}

// A comma after a closing bracket, from the middle of the text on: most likely between two
// entries of a container, where a second reader can take over. (Should it lie in a string, the
// first reader finds out and the text is read again by one.)
std::optional<std::size_t> find_split_point(std::string_view text) {
  for (std::size_t at = text.size() / 2; at < text.size(); ++at) {
    const void* const comma = std::memchr(text.data() + at, ',', text.size() - at);
    if (comma == nullptr) return std::nullopt;
    at = static_cast<std::size_t>(static_cast<const char*>(comma) - text.data());
    std::size_t before = at;
    while (before > 0 && is_json_white_space(text[before - 1])) --before;
    if (before > 0 && (text[before - 1] == '}' || text[before - 1] == ']')) return at;
  }
  return std::nullopt;
}

// Takes over what `second` found after the split point, where `first` stopped: the containers
// open there must be the ones `second` saw closing, of the same kinds, and the nesting must
// stay within the limit. Returns false, leaving `first` untouched, when they do not agree.
bool join_after_split(Outliner& first, Outliner& second) {
  const std::vector<ClosedAfterSplit>& closed = second.closed_after_split;
  if (second.too_large || closed.size() != first.depth) return false;
  // Once the outermost container has closed, only white space may follow; the second reader
  // did not know which container that was, and may have read on into a level that has none.
  if (!second.open_entries.empty() || second.open_before_split_is_object) return false;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    if (closed[i].is_object != first.open[first.depth - 1 - i].is_object) return false;
  }
  if (second.most_opened_after_split > static_cast<std::ptrdiff_t>(JSON_MAX_DEPTH - first.depth)) {
    return false;
  }
  // The second part's tables stay as they are: its entries say that their containers and
  // decoded keys are the second part's.
  first.outline.parts[1] = std::move(second.outline.parts[1]);
  for (const ClosedAfterSplit& container : closed) {
    first.open_entries.insert(first.open_entries.end(), container.entries.begin(),
                              container.entries.end());
    first.open_prefixes.insert(first.open_prefixes.end(), container.prefixes.begin(),
                               container.prefixes.end());
    close_container(first, first.open[first.depth - 1]);
    --first.depth;
  }
  return true;
}

// Outlines a large text with two threads, the second from the split point `at` (a comma) on.
// Nothing when the text must be read again by one thread: the split point lay in a string or
// after the end of the value, or a thread could not be started.
std::optional<std::expected<JsonTextOutline, JsonOutlineFailure>> outline_in_two_parts(
    std::string_view text, std::size_t at) {
  Outliner second = make_outliner(text, at, text.size());
  second.after_split = true;
  OutlineEnd second_end = OutlineEnd::kFailed;
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        second_end = outline_text(second, text.data() + at, true);
      } catch (...) {
        // Out of memory: the first thread reads on alone and meets the same want.
        second_end = OutlineEnd::kFailed;
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit() {
      if (thread.joinable()) thread.join();
    }
  } join_on_exit{worker};

  Outliner first = make_outliner(text, 0, at);
  first.stops_at_split = true;
  const OutlineEnd first_end = outline_text(first, text.data(), false);
  worker.join();
  if (first_end != OutlineEnd::kSplit) return std::nullopt;
  first.stops_at_split = false;
  first.text = text;
  if (second_end != OutlineEnd::kEnd || !join_after_split(first, second)) {
    // The second thread's assumptions failed: the first reads on from the split point.
    if (outline_text(first, text.data() + at, true) != OutlineEnd::kEnd) {
      return outline_failure(first);
    }
  }
  first.outline.root = first.open_entries.front();
  return std::move(first.outline);
}

}  // namespace

std::expected<JsonTextOutline, JsonOutlineFailure> outline_json_text(std::string_view text,
                                                                     std::size_t split_from_bytes) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonOutlineFailure::kTooLarge);
  }
  if (text.size() >= split_from_bytes) {
    if (const std::optional<std::size_t> split = find_split_point(text)) {
      if (auto outline = outline_in_two_parts(text, *split)) return std::move(*outline);
    }
  }
  Outliner o = make_outliner(text, 0, text.size());
  if (outline_text(o, text.data(), false) != OutlineEnd::kEnd) return outline_failure(o);
  o.outline.root = o.open_entries.front();
  return std::move(o.outline);
}

std::optional<JsonValue> outline_top_level_member(const JsonTextOutline& outline,
                                                  std::string_view key) {
  if (outline.root.kind() != Entry::kObject) return std::nullopt;
  const JsonOutlinePart& part = outline.parts[outline.root.part()];
  const JsonOutlineContainer& object = part.containers[outline.root.value_end_or_container];
  const auto first = part.entries.begin() + object.first_entry;
  const auto last = first + object.entry_count;
  const auto it = std::lower_bound(
      first, last, key, [&](const Entry& e, std::string_view k) { return key_of(outline, e) < k; });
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
        const JsonOutlinePart& part = outline.parts[entry->part()];
        const JsonOutlineContainer& container = part.containers[entry->value_end_or_container];
        if (container.entry_count == 0) {
          std::memcpy(out, is_object ? "{}" : "[]", 2);
          out += 2;
        } else {
          *out++ = is_object ? '{' : '[';
          const Entry* const first = part.entries.data() + container.first_entry;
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

}  // namespace velquoran

#include "json/detail/json_outline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>

#include "common/scan_kernels.h"
#include "json/detail/json_reader.h"
#include "json/detail/json_text.h"
#include "json/json_reply.h"

namespace velquoran {

namespace json_text {

namespace {

using Member = JsonOutlineMember;
using Object = JsonOutlineObject;

// Where each member of a small object goes in key order is counted from the first eight bytes
// of the keys as numbers (key prefixes): comparisons without branches to mispredict, which put
// the members of the many small objects of a large reply in order faster than a sort. Objects
// mostly hold a few dozen members at most; larger ones are sorted.
constexpr std::size_t RANKED_MEMBERS_LIMIT = scan::MOST_COUNTED_PREFIXES;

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

// The low `n` bytes of a word, for n from 0 to 8: a lookup in place of a branch on the key's size,
// which varies from key to key and so is often mispredicted.
constexpr std::array<std::uint64_t, 9> LOW_BYTES = [] {
  std::array<std::uint64_t, 9> masks{};
  for (std::size_t n = 1; n < masks.size(); ++n) masks[n] = (masks[n - 1] << 8) | 0xff;
  return masks;
}();

// The first eight bytes of a key as a number, missing bytes taken as zeros; `readable` bytes
// from `key` on may be read. Where two such numbers differ they order their keys as
// compare_keys does; only equal ones need the keys themselves.
[[gnu::always_inline]] inline std::uint64_t key_prefix(const char* key, std::size_t size,
                                                       std::size_t readable) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (readable >= 8) {
      std::memcpy(&word, key, 8);
      word &= LOW_BYTES[std::min<std::size_t>(size, 8)];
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

// The prefix of a member's key (see key_prefix), of an object that ends before `end`. The large
// objects that are sorted by it ask for it many times over, so that a key in the text is not
// scanned to its end for it: the first quote among its first eight bytes, if any, ends it.
std::uint64_t prefix_of(const JsonTextOutline& outline, const Member& member, const char* end) {
  if (key_is_decoded(outline, member)) {
    const std::string_view key = key_of(outline, member);
    return key_prefix(key.data(), key.size(), key.size());
  }
  const char* const key = outline.text.data() + member.key_at;
  const auto readable = static_cast<std::size_t>(end - key);
  if constexpr (std::endian::native == std::endian::little) {
    if (readable >= 8) {
      std::uint64_t word;
      std::memcpy(&word, key, 8);
      // The lowest byte that is a quote sets its top bit here; bits above it may be set too.
      constexpr std::uint64_t ONES = 0x0101010101010101;
      const std::uint64_t quotes = word ^ (ONES * '"');
      const std::uint64_t found = (quotes - ONES) & ~quotes & (ONES << 7);
      if (found != 0) word &= ((found & -found) >> 7) - 1;
      return std::byteswap(word);
    }
  }
  const std::string_view whole = key_of(outline, member, end);
  return key_prefix(whole.data(), whole.size(), readable);
}

struct OpenContainer {
  bool is_object = false;
  std::uint32_t object = 0;      // an object's index in `objects`
  std::uint32_t first_open = 0;  // an object's first member in `open_members`
};

// What the reader has reported so far. The containers still open are `open[0, depth)`,
// innermost last; the members of the objects among them wait on `open_members`.
struct Outliner {
  JsonTextOutline outline;
  std::vector<Member, LargeBufferAllocator<Member>> open_members;
  std::array<OpenContainer, JSON_MAX_DEPTH> open;
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::vector<std::uint32_t> sort_order;  // reused by every large object
  bool too_large = false;
  // The key of the value about to be read, if it is an object member's, and its prefix.
  std::uint32_t key_at = 0;
  bool key_decoded = false;
  std::uint64_t key_prefix = 0;
  // The key prefixes of the first members of each open object, by depth: taken while the key
  // has just been read, they spare the ranking a second visit to every key. Left uninitialised:
  // an object's ranking reads only the slots its own members wrote.
  std::array<std::array<std::uint64_t, RANKED_MEMBERS_LIMIT>, JSON_MAX_DEPTH> prefix_slots;
  // Of the innermost open container, which every value asks about: its row of `prefix_slots`
  // when it is an object (nothing for an array, or when none is open), and its first member on
  // `open_members`.
  std::uint64_t* innermost_prefixes = nullptr;
  std::uint32_t innermost_first_open = 0;
};

// Afterwards members[k] holds what members[order[k]] held, without a second copy of the
// members; `order` is used up.
template <typename Index>
void permute_in_place(Member* members, Index* order, std::size_t count) {
  for (std::size_t start = 0; start < count; ++start) {
    if (order[start] == start) continue;
    const Member held = members[start];
    std::size_t k = start;
    for (;;) {
      const std::size_t from = order[k];
      order[k] = static_cast<Index>(k);
      if (from == start) {
        members[k] = held;
        break;
      }
      members[k] = members[from];
      k = from;
    }
  }
}

// Of each run of equal keys in `members` of an object that ends before `end`, which are in key
// order, keeps the last; returns the count kept.
std::size_t drop_repeated_keys(const JsonTextOutline& outline, Member* members, std::size_t count,
                               const char* end) {
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + 1 < count && key_of(outline, members[k], end) == key_of(outline, members[k + 1], end)) {
      continue;
    }
    members[kept++] = members[k];
  }
  return kept;
}

// How the members of an object go in key order.
struct MemberOrder {
  bool ascending = true;  // in order as they stand: the object needs no table
  bool repeated = false;  // some key stands more than once
  // Where the k-th member in key order stands: of an object of up to RANKED_MEMBERS_LIMIT
  // members here, of a larger one in Outliner::sort_order.
  std::uint8_t small[RANKED_MEMBERS_LIMIT];
};

// The order of the `count` members of a small object, from the key prefixes the outliner took
// as it read them.
void rank_few_members(const Outliner& o, const Member* members, std::size_t count, const char* end,
                      MemberOrder& order) {
  const JsonTextOutline& outline = o.outline;
  const std::uint64_t* const prefixes = o.prefix_slots[o.depth].data();
  for (std::size_t i = 1; i < count; ++i) {
    order.ascending = order.ascending && prefixes[i - 1] < prefixes[i];
  }
  if (order.ascending) return;
  std::uint8_t smaller[RANKED_MEMBERS_LIMIT];
  std::uint8_t equal[RANKED_MEMBERS_LIMIT];
  scan::count_smaller_and_equal(prefixes, count, smaller, equal);
  // Members that share their prefix with another (as "containerCode" and "containerName" do)
  // share a count too: each such group is put in order by its keys, then by the order written,
  // and takes the places from that count on.
  std::uint8_t tied[RANKED_MEMBERS_LIMIT];
  std::size_t tied_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    order.small[smaller[i]] = static_cast<std::uint8_t>(i);
    if (equal[i] > 1) tied[tied_count++] = static_cast<std::uint8_t>(i);
  }
  if (tied_count == 0) return;
  stable_sort_members(tied, tied + tied_count, [&](std::uint8_t a, std::uint8_t b) {
    if (prefixes[a] != prefixes[b]) return prefixes[a] < prefixes[b];
    return compare_keys(key_of(outline, members[a], end), key_of(outline, members[b], end)) < 0;
  });
  for (std::size_t k = 0, group = 0; k < tied_count; ++k) {
    if (prefixes[tied[k]] != prefixes[tied[group]]) {
      group = k;
    } else if (k > group) {
      order.repeated |=
          key_of(outline, members[tied[k - 1]], end) == key_of(outline, members[tied[k]], end);
    }
    order.small[smaller[tied[k]] + (k - group)] = tied[k];
  }
}

// The order of the `count` members of a large object, sorted into `o.sort_order`.
void sort_many_members(Outliner& o, const Member* members, std::size_t count, const char* end,
                       MemberOrder& order) {
  const JsonTextOutline& outline = o.outline;
  const auto compare = [&](const Member& a, const Member& b) {
    const std::uint64_t x = prefix_of(outline, a, end);
    const std::uint64_t y = prefix_of(outline, b, end);
    if (x != y) return x < y ? -1 : 1;
    return compare_keys(key_of(outline, a, end), key_of(outline, b, end));
  };
  for (std::size_t i = 1; i < count && order.ascending; ++i) {
    order.ascending = compare(members[i - 1], members[i]) < 0;
  }
  if (order.ascending) return;
  std::vector<std::uint32_t>& sorted = o.sort_order;
  sorted.resize(count);
  for (std::size_t i = 0; i < count; ++i) sorted[i] = static_cast<std::uint32_t>(i);
  stable_sort_members(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
    return compare(members[a], members[b]) < 0;
  });
  for (std::size_t k = 0; k + 1 < count; ++k) {
    order.repeated |= compare(members[sorted[k]], members[sorted[k + 1]]) == 0;
  }
}

// Calls `use` with where each member in key order stands: MemberOrder::small or sort_order.
template <typename Use>
void with_positions(Outliner& o, MemberOrder& order, std::size_t count, Use use) {
  if (count <= RANKED_MEMBERS_LIMIT) {
    use(order.small);
  } else {
    use(o.sort_order.data());
  }
}

// The table of the object whose members are `open_members[first, end)`: in key order, the last
// of each repeated key kept, as parse_json builds its members. An object other than the
// outermost one whose keys are already in order (as many writers emit them) gets none.
void close_object(Outliner& o, const OpenContainer& open) {
  Object& object = o.outline.objects[open.object];
  Member* const members = o.open_members.data() + open.first_open;
  const std::size_t count = o.open_members.size() - open.first_open;
  // Its keys are looked at only up to its end: bytes past it may still be arriving.
  const char* const end = o.outline.text.data() + object.end;
  MemberOrder order;
  if (count <= RANKED_MEMBERS_LIMIT) {
    rank_few_members(o, members, count, end, order);
  } else {
    sort_many_members(o, members, count, end, order);
  }

  if (o.depth == 0) {
    // The outermost object's members are all there is on the stack: they become its table
    // where they are.
    if (!order.ascending) {
      with_positions(o, order, count, [&](auto* from) { permute_in_place(members, from, count); });
    }
    const std::size_t kept =
        order.repeated ? drop_repeated_keys(o.outline, members, count, end) : count;
    o.open_members.resize(open.first_open + kept);
    object.first_member = open.first_open;
    object.member_count = static_cast<std::uint32_t>(kept);
    o.outline.root_members = std::move(o.open_members);
    return;
  }
  if (!order.ascending) {
    auto& table = o.outline.members;
    const std::size_t first = table.size();
    // Grown once, then filled: one check of its capacity instead of one for every member.
    table.resize(first + count);
    Member* const sorted = table.data() + first;
    with_positions(o, order, count, [&](const auto* from) {
      for (std::size_t k = 0; k < count; ++k) sorted[k] = members[from[k]];
    });
    const std::size_t kept =
        order.repeated ? drop_repeated_keys(o.outline, sorted, count, end) : count;
    table.resize(first + kept);
    object.first_member = static_cast<std::uint32_t>(first);
    object.member_count = static_cast<std::uint32_t>(kept);
  }
  o.open_members.resize(open.first_open);
}

// Sets what the outliner keeps at hand of its innermost open container, from `open`.
void note_innermost(Outliner& o) {
  const bool in_object = o.depth > 0 && o.open[o.depth - 1].is_object;
  o.innermost_prefixes = in_object ? o.prefix_slots[o.depth - 1].data() : nullptr;
  o.innermost_first_open = in_object ? o.open[o.depth - 1].first_open : 0;
}

// The reader's handler that builds the outline. A string value is written again from the text,
// so only its key is decoded here.
struct OutlineHandler {
  static constexpr bool decodes_string_values = false;

  Outliner& o;
  const char* begin;     // of the whole text, from which offsets count
  const Reader& reader;  // whose `end` bounds what may be read

  std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - begin); }

  // A member for a value of an object, under the pending key; nothing for an array element.
  [[gnu::always_inline]] void add_member(std::uint32_t value_at) {
    if (o.innermost_prefixes != nullptr) {
      const std::size_t index = o.open_members.size() - o.innermost_first_open;
      if (index < RANKED_MEMBERS_LIMIT) o.innermost_prefixes[index] = o.key_prefix;
      // Written field by field: a copy of a whole member that was just assembled in memory
      // would wait for its parts to reach the cache.
      Member& member = o.open_members.emplace_back();
      member.key_at = o.key_at;
      member.value_at = value_at;
    }
  }

  bool begin_container(bool is_object, const char* bracket) {
    if (is_object) {
      auto& objects = o.outline.objects;
      const auto index = static_cast<std::uint32_t>(objects.size());
      objects.emplace_back().at = offset(bracket);
      add_member(o.key_decoded ? offset(bracket) : index);
      o.open[o.depth++] = {true, index, static_cast<std::uint32_t>(o.open_members.size())};
    } else {
      add_member(offset(bracket));
      o.open[o.depth++] = {false, 0, 0};
    }
    note_innermost(o);
    o.deepest = std::max(o.deepest, o.depth);
    return true;
  }
  bool end_container(bool is_object, const char* past) {
    const OpenContainer open = o.open[--o.depth];
    note_innermost(o);
    if (is_object) {
      o.outline.objects[open.object].end = offset(past);
      close_object(o, open);
    }
    return true;
  }
  bool key(const JsonToken& token) {
    const std::size_t size = token.value.size();
    o.key_decoded = token.escaped;
    if (!token.escaped) {
      o.key_at = offset(token.value.data());
      o.key_prefix = key_prefix(token.value.data(), size,
                                static_cast<std::size_t>(reader.end - token.value.data()));
      return true;
    }
    // An entry of decoded_keys, named by an offset past the text's: that must fit in a member.
    std::string& decoded_keys = o.outline.decoded_keys;
    const std::size_t entry = decoded_keys.size();
    if (o.outline.text.size() + entry + DECODED_KEY_SIZE_BYTES + size >
        std::numeric_limits<std::uint32_t>::max()) {
      o.too_large = true;
      return false;
    }
    const auto stored_size = static_cast<std::uint32_t>(size);
    decoded_keys.append(reinterpret_cast<const char*>(&stored_size), sizeof stored_size);
    decoded_keys += token.value;
    o.key_at = static_cast<std::uint32_t>(o.outline.text.size() + entry);
    o.key_prefix = key_prefix(decoded_keys.data() + entry + DECODED_KEY_SIZE_BYTES, size, size);
    return true;
  }
  // A member for a value that is printed as its text has it, from `first` to `past`.
  [[gnu::always_inline]] void add_member_as_text(const char* first, const char* past) {
    add_member(offset(o.key_decoded ? first : past));
  }

  bool string(const JsonToken& token) {
    if (token.escaped) {
      add_member(offset(token.quote));
    } else {
      add_member_as_text(token.quote, token.past);
    }
    return true;
  }
  bool number(const char* first, const char* past, bool exact_integer) {
    if (exact_integer) {
      add_member_as_text(first, past);
    } else {
      add_member(offset(first));
    }
    return true;
  }
  bool literal(JsonLiteral, const char* first, const char* past) {
    add_member_as_text(first, past);
    return true;
  }
};

}  // namespace

namespace {

// Makes the part's objects the outline's next ones, in the order of the text, and its tables
// the outline's part tables, where they are.
void take_part(JsonTextOutline& outline, JsonOutlinePart& part) {
  outline.part_object_base = static_cast<std::uint32_t>(outline.objects.size());
  if (!part.decoded_keys.empty()) {
    const auto key_base = static_cast<std::uint32_t>(outline.decoded_keys.size());
    for (Member& member : part.members) {
      if (key_is_decoded(outline, member)) member.key_at += key_base;
    }
    outline.decoded_keys += part.decoded_keys;
  }
  // The objects are copied a few huge pages at a time, each given back once copied: a text of
  // many small objects would otherwise hold both copies at once.
  constexpr std::size_t STEP = (std::size_t{1} << 20) / sizeof(Object);
  const bool large = part.objects.size() * sizeof(Object) >= LARGE_BUFFER_BYTES;
  for (std::size_t first = 0; first < part.objects.size(); first += STEP) {
    const std::size_t last = std::min(first + STEP, part.objects.size());
    for (std::size_t k = first; k < last; ++k) {
      Object& taken = outline.objects.emplace_back(part.objects[k]);
      if (taken.member_count > 0) taken.first_member += JsonTextOutline::PART_TABLE;
    }
    // Pages given back already cost the system nothing to look at again.
    if (large) release_copied_pages(part.objects.data(), last * sizeof(Object));
  }
  outline.part_members = std::move(part.members);
  part.objects = {};
}

// The first reader's side of ReaderJoin.
const char* take_part_at(JsonTextOutline& outline, const JsonPartSource& source, Reader& r,
                         const char* comma, std::size_t depth, bool in_array) {
  const JsonOutlinePart& chosen = source.chosen();
  if (chosen.comma != nullptr && chosen.comma > comma) {
    r.join_from = chosen.comma;
    return nullptr;
  }
  r.join = nullptr;
  if (chosen.comma != comma || !in_array) return nullptr;
  JsonOutlinePart& part = source.finished();
  if (!part.read || depth - 1 + part.deepest > JSON_MAX_DEPTH) return nullptr;
  // Its decoded keys go after the first reader's, where members still name them.
  if (outline.text.size() + outline.decoded_keys.size() + part.decoded_keys.size() >
      std::numeric_limits<std::uint32_t>::max()) {
    return nullptr;
  }
  take_part(outline, part);
  if (part.arrived > r.end) r.end = part.arrived;
  return part.stop;
}

// Capacity reserved up front saves the copies of vectors that double their way up, and capacity
// never written costs no memory. A text of many megabytes gets capacity for as many objects and
// members as it could hold at its densest. A smaller one gets capacity for an ordinary reply's (an
// object per 64 bytes, a member per 20; the generated replies hold one per 150 to 190 and one per
// 24 to 30), and the members of open objects for a few thousand, so that its tables share the
// mapping its body lies in (allocate_buffer) rather than each taking a fresh huge page, whose
// first touch zeroes 2 MiB; a denser one grows as vectors do.
constexpr std::size_t DENSEST_CAPACITY_TEXT_BYTES = std::size_t{4} << 20;
constexpr std::size_t ORDINARY_OPEN_MEMBERS = 4096;

void reserve_tables(Outliner& o, std::size_t size) {
  const bool dense = size >= DENSEST_CAPACITY_TEXT_BYTES;
  o.outline.objects.reserve(size / (dense ? 8 : 64));
  o.outline.members.reserve(size / (dense ? 6 : 20));
  o.open_members.reserve(dense ? size / 6 : std::min(size / 20, ORDINARY_OPEN_MEMBERS));
}

// The outline of `text`, whose bytes may still be arriving, taking over the part that `second`
// reads, if any.
std::expected<JsonTextOutline, JsonOutlineFailure> outline_text(std::string_view text,
                                                                const ArrivingText* arriving,
                                                                const JsonPartSource* second) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonOutlineFailure::kTooLarge);
  }
  Outliner o;
  o.outline.text = text;
  reserve_tables(o, text.size());
  Reader r = make_reader(text);
  if (arriving != nullptr) {
    r.arriving = arriving;
    r.end = text.data();
  }
  const ReaderJoin join = [&](Reader& reader, const char* comma, std::size_t depth, bool in_array) {
    return take_part_at(o.outline, *second, reader, comma, depth, in_array);
  };
  if (second != nullptr) {
    r.join = &join;
    r.join_from = text.data() + second->from;
  }
  OutlineHandler handler{o, text.data(), r};
  if (!read_json(r, handler)) {
    return std::unexpected(o.too_large ? JsonOutlineFailure::kTooLarge
                                       : JsonOutlineFailure::kNotJson);
  }
  o.outline.root_at = static_cast<std::uint32_t>(text.find_first_not_of(" \t\n\r"));
  return std::move(o.outline);
}

}  // namespace

std::expected<JsonTextOutline, JsonOutlineFailure> outline_json_text(std::string_view text) {
  return outline_text(text, nullptr, nullptr);
}

std::expected<JsonTextOutline, JsonOutlineFailure> outline_arriving_json_text(
    std::string_view text, const ArrivingText& arriving, const JsonPartSource* second) {
  return outline_text(text, &arriving, second);
}

const char* find_json_part_start(std::string_view text, std::size_t from,
                                 const ArrivingText* arriving) {
  // Far enough to pass a long string or element; the part is worth having only near the middle.
  constexpr std::size_t WINDOW_BYTES = 256 * 1024;
  // White space around the comma, as pretty printers put it.
  constexpr std::ptrdiff_t MOST_WHITE_SPACE = 256;
  if (from >= text.size()) return nullptr;
  const char* const begin = text.data() + from;
  const char* end = begin + std::min(WINDOW_BYTES, text.size() - from);
  if (arriving != nullptr) {
    const char* const arrived = (*arriving)(begin, static_cast<std::size_t>(end - begin));
    if (arrived < end) end = std::max(arrived, begin);
  }
  for (const char* p = begin; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    const char* before = p;
    while (before > begin && p - before < MOST_WHITE_SPACE && is_json_white_space(before[-1]))
      --before;
    if (before == begin || before[-1] != '}') continue;
    const char* after = p + 1;
    while (after < end && after - p < MOST_WHITE_SPACE && is_json_white_space(*after)) ++after;
    if (after < end && *after == '{') return p;
  }
  return nullptr;
}

void outline_json_part(std::string_view text, JsonOutlinePart& part, const ArrivingText* arriving) {
  Outliner o;
  o.outline.text = text;
  // Its members wait on `open_members` only while their object is open, and no member of the
  // first reader's does: a few pages hold them, where the first reader's may need space for all.
  reserve_tables(o, static_cast<std::size_t>(text.data() + text.size() - part.comma));
  // The array around the part, which the first reader opened.
  o.open[o.depth++] = {false, 0, 0};
  Reader r = make_reader(text);
  r.p = part.comma;
  if (arriving != nullptr) {
    r.arriving = arriving;
    r.end = part.comma + 1;
  }
  OutlineHandler handler{o, text.data(), r};
  part.read = read_json(r, handler, true, JsonReadStart::kInsideArray) && !o.too_large;
  part.stop = r.p;
  part.arrived = r.end;
  part.deepest = o.deepest;
  part.objects = std::move(o.outline.objects);
  part.members = std::move(o.outline.members);
  part.decoded_keys = std::move(o.outline.decoded_keys);
}

std::expected<JsonTextOutline, JsonOutlineFailure> outline_json_text_in_two(std::string_view text,
                                                                            std::size_t from) {
  JsonOutlinePart part;
  part.comma = find_json_part_start(text, from, nullptr);
  if (part.comma != nullptr) outline_json_part(text, part, nullptr);
  const JsonPartSource second{.from = from,
                              .chosen = [&]() -> const JsonOutlinePart& { return part; },
                              .finished = [&]() -> JsonOutlinePart& { return part; }};
  return outline_text(text, nullptr, &second);
}

std::optional<JsonValue> outline_top_level_member(const JsonTextOutline& outline,
                                                  std::string_view key) {
  if (!root_is_object(outline)) return std::nullopt;
  const Member* const first = table_of(outline, 0);
  const Member* const last = first + outline.objects[0].member_count;
  const Member* const it =
      std::lower_bound(first, last, key,
                       [&](const Member& m, std::string_view k) { return key_of(outline, m) < k; });
  if (it == last || key_of(outline, *it) != key) return std::nullopt;
  // The value ends where the reader stops; reading it again costs no more than its size.
  JsonValue value;
  read_value_at(outline.text,
                static_cast<std::size_t>(value_start_of(outline, *it) - outline.text.data()),
                value);
  return value;
}

}  // namespace json_text

namespace {

// Large enough that writing costs few system calls, small enough to stay in the cache. Below a
// megabyte a pipe keeps its default 64 KiB.
constexpr std::size_t OUTPUT_BLOCK_BYTES = 256 * 1024;
constexpr std::size_t MEDIUM_OUTPUT_BLOCK_BYTES = 64 * 1024;
constexpr std::size_t MEDIUM_TEXT_BYTES = std::size_t{1} << 20;
// A short reply is printed through a buffer of about its own size, in one write.
constexpr std::size_t SHORT_OUTPUT_BLOCK_BYTES = 4 * 1024;

}  // namespace

std::expected<PrintedJsonReply, std::string> print_pretty_json_reply(
    std::string_view text, std::string_view ending,
    std::span<const std::string_view> top_level_keys, const TextSink& sink,
    JsonReplyReading* reading) {
  PrintedJsonReply printed;
  auto read = reading != nullptr ? json_text::finish_json_reading(*reading, text) : std::nullopt;
  auto outline = read ? std::move(*read) : json_text::outline_json_text(text);
  if (outline) {
    printed.was_json = true;
    if (text[outline->root_at] == '{') {
      JsonObject members;
      for (const std::string_view key : top_level_keys) {
        if (auto value = json_text::outline_top_level_member(*outline, key)) {
          members.set(std::string(key), std::move(*value));
        }
      }
      printed.top_level = JsonValue(std::move(members));
    }
    const std::size_t block_size = std::clamp(
        2 * text.size(), SHORT_OUTPUT_BLOCK_BYTES,
        text.size() < MEDIUM_TEXT_BYTES ? MEDIUM_OUTPUT_BLOCK_BYTES : OUTPUT_BLOCK_BYTES);
    auto written = json_text::write_pretty_json_text(*outline, ending, block_size, sink.write,
                                                     sink.arena ? &*sink.arena : nullptr);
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
      auto written = sink.write(pretty);
      if (!written) return std::unexpected(std::move(written.error()));
    }
  }
  return printed;
}

}  // namespace velquoran

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/large_buffer.h"
#include "common/scan_kernels.h"
#include "json/detail/json_reader.h"
#include "json/detail/json_text.h"
#include "json/json.h"
#include "json/json_reply.h"

namespace velquoran::json_text {

// The reply printer's inside, for src/json and its tests only. A JSON text is read for printing
// by the one reader that parse_json uses, which records only what the text cannot tell again
// cheaply: where each object starts and ends, and for an object whose keys are not already in
// order (or repeat), its members in key order with the last of each repeated key kept. Arrays
// and objects in key order are written by walking their text, so a reply of many megabytes is
// printed without building a JsonValue and with little memory besides the text itself.

// One member of an object's table, in eight bytes: the tables of a reply of many small objects
// are much larger than its text, and what they need to hold besides two offsets the text tells
// again at little cost.
struct JsonOutlineMember {
  // Below the size of the text: where the key starts in the text, past its opening quote. Such a
  // key holds no escape, so that the next quote ends it. From the size of the text on: a decoded
  // key, whose entry (its size as four bytes, then its bytes) starts in `decoded_keys` that much
  // further on.
  std::uint32_t key_at = 0;
  // Of a key in the text, where its value starts (past the key, the colon and the white space
  // around it) tells what this is: there the index of the object in `objects` (counted from
  // `part_object_base` in a part table), when the value is an object; else that start itself,
  // for a value to read again; else past the value's last byte, for a value that is printed
  // exactly as the text has it (a string without escapes, an integer that is exact, a literal),
  // which the writer copies without reading it again. Of a decoded key: where its value starts.
  std::uint32_t value_at = 0;
};

// One object of the text.
struct JsonOutlineObject {
  std::uint32_t at = 0;   // its opening brace
  std::uint32_t end = 0;  // past its closing brace
  // Its table in `members` (the outermost object's in `root_members`); no table, when
  // `member_count` is 0, for an object written in the order of its text.
  std::uint32_t first_member = 0;
  std::uint32_t member_count = 0;
};

struct JsonTextOutline {
  std::string_view text;
  std::uint32_t root_at = 0;  // the first byte of the text's value
  // Every object, in the order of the text.
  std::vector<JsonOutlineObject, LargeBufferAllocator<JsonOutlineObject>> objects;
  std::vector<JsonOutlineMember, LargeBufferAllocator<JsonOutlineMember>> members;
  // The outermost object's table, which always has one: it stays where it was gathered.
  std::vector<JsonOutlineMember, LargeBufferAllocator<JsonOutlineMember>> root_members;
  // The tables of the objects of a part read by a second reader (JsonOutlinePart), where it
  // built them: an object's `first_member` from PART_TABLE on counts in here, and the objects
  // its members name count from `part_object_base`.
  std::vector<JsonOutlineMember, LargeBufferAllocator<JsonOutlineMember>> part_members;
  std::uint32_t part_object_base = 0;
  std::string decoded_keys;

  static constexpr std::uint32_t PART_TABLE = std::uint32_t{1} << 31;
};

inline constexpr std::size_t DECODED_KEY_SIZE_BYTES = 4;

inline bool key_is_decoded(const JsonTextOutline& outline, const JsonOutlineMember& member) {
  return member.key_at >= outline.text.size();
}

// The entry of a decoded key in `decoded_keys`.
inline const char* decoded_key_entry(const JsonTextOutline& outline,
                                     const JsonOutlineMember& member) {
  return outline.decoded_keys.data() + (member.key_at - outline.text.size());
}

// The closing quote of a key in the text: as it holds no escape, the first quote from its start,
// looked for before `end` when given, else before the text's end. (While the text arrives, the
// bytes past the object being read may still be coming in, and are not to be looked at.) The
// writer looks for it at every member of a table, so it looks for nothing else.
inline const char* key_end_in_text(const JsonTextOutline& outline, const JsonOutlineMember& member,
                                   const char* end = nullptr) {
  return scan::find_quote(outline.text.data() + member.key_at,
                          end != nullptr ? end : outline.text.data() + outline.text.size());
}

// An object member's key, decoded; a key in the text is looked for as key_end_in_text does.
inline std::string_view key_of(const JsonTextOutline& outline, const JsonOutlineMember& member,
                               const char* end = nullptr) {
  if (key_is_decoded(outline, member)) {
    const char* const entry = decoded_key_entry(outline, member);
    std::uint32_t size;
    std::memcpy(&size, entry, sizeof size);
    return std::string_view(entry + DECODED_KEY_SIZE_BYTES, size);
  }
  const char* const key = outline.text.data() + member.key_at;
  return std::string_view(key,
                          static_cast<std::size_t>(key_end_in_text(outline, member, end) - key));
}

// Where a value starts, from past its key's closing quote: past the colon and the white space
// around it.
inline const char* value_start_past_key(const char* past_key, const char* end) {
  return reader_detail::skip_white_space(reader_detail::skip_white_space(past_key, end) + 1, end);
}

// Where a member's value starts in the text.
inline const char* value_start_of(const JsonTextOutline& outline, const JsonOutlineMember& member) {
  if (key_is_decoded(outline, member)) return outline.text.data() + member.value_at;
  return value_start_past_key(key_end_in_text(outline, member) + 1,
                              outline.text.data() + outline.text.size());
}

inline bool root_is_object(const JsonTextOutline& outline) {
  return outline.text[outline.root_at] == '{';
}

// The table of object `index`, which must have one.
inline const JsonOutlineMember* table_of(const JsonTextOutline& outline, std::size_t index) {
  const JsonOutlineObject& object = outline.objects[index];
  if (object.first_member >= JsonTextOutline::PART_TABLE) {
    return outline.part_members.data() + (object.first_member - JsonTextOutline::PART_TABLE);
  }
  const JsonOutlineMember* const base =
      index == 0 && root_is_object(outline) ? outline.root_members.data() : outline.members.data();
  return base + object.first_member;
}

// The latter part of a large text, read by a second reader while the first reads up to it: the
// elements of an array from a comma between two of them to the array's closing bracket. The
// first reader takes it over where it meets that comma inside an array, if the part was read
// without fault and the nesting stays within the limit; otherwise it reads on itself, so that
// the outline, the outcome and the message are those of one reader.
struct JsonOutlinePart {
  const char* comma = nullptr;    // where it starts; nothing when no part is to be had
  bool read = false;              // whether it was read to its array's closing bracket
  const char* stop = nullptr;     // that bracket
  const char* arrived = nullptr;  // how far the bytes had arrived when its reading ended
  std::size_t deepest = 0;        // the deepest nesting in it, its array counted as 1
  std::vector<JsonOutlineObject, LargeBufferAllocator<JsonOutlineObject>> objects;
  std::vector<JsonOutlineMember, LargeBufferAllocator<JsonOutlineMember>> members;
  std::string decoded_keys;
};

// Where a part of `text` may start: the first comma from offset `from` on, within a window,
// between a closing brace and an opening one as far as the bytes alone tell (the reading
// decides whether it is one between array elements); nothing when there is none. Of an
// arriving text (when `arriving` is given), waits for the bytes it looks at.
const char* find_json_part_start(std::string_view text, std::size_t from,
                                 const ArrivingText* arriving);

// Reads `part` of `text` from its comma on.
void outline_json_part(std::string_view text, JsonOutlinePart& part, const ArrivingText* arriving);

// How the first reader meets the part read by a second one, looked for from offset `from`.
// `chosen` blocks until the part's start is known and `finished` until its reading ended; both
// give the part.
struct JsonPartSource {
  std::size_t from;
  std::function<const JsonOutlinePart&()> chosen;
  std::function<JsonOutlinePart&()> finished;
};

enum class JsonOutlineFailure {
  kNotJson,   // parse_json fails on the text
  kTooLarge,  // offsets or sizes would not fit: use parse_json and to_pretty_json
};

std::expected<JsonTextOutline, JsonOutlineFailure> outline_json_text(std::string_view text);

// The same, for a text whose bytes are still arriving: it reads them as they come and returns
// once the last has been read, or on the first fault. The outline is the same as
// outline_json_text gives for the whole text.
std::expected<JsonTextOutline, JsonOutlineFailure> outline_arriving_json_text(
    std::string_view text, const ArrivingText& arriving, const JsonPartSource* second = nullptr);

// outline_json_text, read in two parts on the calling thread: the part from `from` on first,
// then the rest, taking the part over where it meets it. For tests.
std::expected<JsonTextOutline, JsonOutlineFailure> outline_json_text_in_two(std::string_view text,
                                                                            std::size_t from);

// What reading `text` as it arrived (read_json_reply_as_it_arrives) found, once every byte has
// arrived: nothing when it read other bytes, not all of them, or could not finish. Ends the
// reading.
std::optional<std::expected<JsonTextOutline, JsonOutlineFailure>> finish_json_reading(
    JsonReplyReading& reading, std::string_view text);

// The value of a top-level member as parse_json reads it; nothing when the text holds no object
// or the object has no such member.
std::optional<JsonValue> outline_top_level_member(const JsonTextOutline& outline,
                                                  std::string_view key);

// Writes what to_pretty_json writes for the value of the text, then `ending`, in blocks of
// about `block_size` bytes handed to `write_block` in order; the chunks of long lists are built
// in `arena` when it is given. The first failure of `write_block` ends the writing and is
// returned.
std::expected<void, std::string> write_pretty_json_text(const JsonTextOutline& outline,
                                                        std::string_view ending,
                                                        std::size_t block_size,
                                                        const WriteText& write_block,
                                                        const BlockArena* arena = nullptr);

}  // namespace velquoran::json_text

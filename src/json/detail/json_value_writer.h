#pragma once

// The one walk that writes a value in the compact and the pretty form, the pretty one with a
// palette. Internal to src/json. The functions have internal linkage in each file that includes
// this one: json.cpp holds the plain writers and json_coloured.cpp the coloured one, so that
// the coloured writer's code cannot change what the compiler inlines into the plain ones.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/detail/json_text.h"
#include "json/json.h"

namespace velquoran {

namespace json_text {
namespace {

void write_line_start(std::string& out, std::size_t level) {
  out += '\n';
  out.append(2 * level, ' ');
}

// An upper bound of the written size for all but strings full of escapes, from one walk over
// the value. Reserving it saves the copies and fresh pages of a string that doubles its way up
// to a reply of many megabytes; capacity that is reserved but never written costs nothing.
template <bool Pretty>
std::size_t estimate_written_size(const JsonValue& root) {
  constexpr std::size_t NUMBER_BYTES = 24;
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
        size += NUMBER_BYTES;
    }
  }
  return size;
}

// What the pretty form puts around each key and scalar (a palette: COLOURED, and when it is
// true KEY, RESET and SCALARS by the index of the value's kind). The plain palette puts
// nothing, and its writer is the very code it was before palettes.
struct PlainPalette {
  static constexpr bool COLOURED = false;
};

// write_scalar in the palette's colour of the value's kind; false for containers.
template <typename Palette>
bool write_painted_scalar(std::string& out, const JsonValue& value) {
  if constexpr (!Palette::COLOURED) {
    return write_scalar(out, value);
  } else {
    const std::size_t kind = value.data.index();
    if (kind >= std::size(Palette::SCALARS)) return false;
    out += Palette::SCALARS[kind];
    write_scalar(out, value);
    out += Palette::RESET;
    return true;
  }
}

template <typename Palette>
void write_painted_key(std::string& out, std::string_view key) {
  if constexpr (Palette::COLOURED) out += Palette::KEY;
  write_string(out, key);
  if constexpr (Palette::COLOURED) out += Palette::RESET;
}

// Walks the value with an explicit stack, so a value nested however deep cannot exhaust the
// call stack.
template <bool Pretty, typename Palette = PlainPalette>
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
    if (!write_painted_scalar<Palette>(out, *value)) {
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
        write_painted_key<Palette>(out, member.key);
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
}  // namespace json_text

}  // namespace velquoran

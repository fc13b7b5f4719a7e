#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquoran {

// Compact JSON replies shaped like the Local API's environment and phone lists: an envelope
// with "code", "msg" and "data", and a list of records with nested members, keys in no
// particular order, Chinese text, escapes, and numbers of every kind (unsigned and negative
// integers, fractions, exponents, integers too wide for 64 bits, negative zero). The same
// size always gives the same text.

// A list reply of at least `min_bytes` bytes (a little more, since records are whole).
std::string generate_list_reply(std::size_t min_bytes);

// A reply of at least `min_bytes` bytes that is hard on the printer's memory, in the envelope
// {"code":0,"m":...}: "numbers", an array of small numbers; "members", one object of many tiny
// members in descending key order; "objects", an array of tiny objects whose keys come out of
// order; "nesting", an array of objects and arrays nested 120 deep. Empty for another name.
std::string generate_shaped_reply(std::string_view shape, std::size_t min_bytes);

// A list reply of at least `min_bytes` bytes in the same envelope whose strings are hard on a
// reader: half of them written in ASCII with every other character escaped as \uXXXX (emoji as
// surrogate pairs), as servers that escape all but ASCII write them, the other half as UTF-8;
// CJK, emoji, Cyrillic and accented Latin text, quotes, backslashes and control characters;
// numbers of every form, 20 digits and more among them. The same size always gives the same
// text.
std::string generate_escaped_reply(std::size_t min_bytes);

// The kind of short reply a start or stop call gets.
std::string small_start_reply();

}  // namespace velquoran

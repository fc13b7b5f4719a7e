#pragma once

// The one reader of JSON text. It knows the grammar, the nesting limit, the number rules and
// every message with its place; what it meets it reports to a handler, which builds a value
// (parse_json) or records what the reply printer needs. Only src/json and its tests include
// this header.
//
// A handler provides, each returning false to stop the reading (the reader then fails without
// a reason of its own):
//   bool begin_container(bool is_object, const char* bracket);
//   bool end_container(bool is_object, const char* past_bracket);
//   bool key(const JsonToken& token);      // an object member's key
//   bool string(const JsonToken& token);
//   bool number(const char* begin, const char* end, bool exact_integer);
//   bool literal(JsonLiteral which, const char* begin, const char* end);
// and may declare `static constexpr bool decodes_string_values = false`: a string value with
// escapes is then checked but not decoded, and its token's `value` is empty.
// `exact_integer` tells a number without fraction or exponent that one of the integer kinds
// holds (a non-negative one up to 2^64 - 1, a negative one down to -2^63; "-0" is none).
//
// A text may be read while its bytes still arrive (Reader::arriving). Where a token or white
// space reaches the end of the bytes so far, or reading fails there, the reader waits for more
// and reads that token again; a failure before that end stands, since no byte that comes later
// can change it. The events, the outcome and the message are those of the whole text.

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "common/scan_kernels.h"
#include "json/detail/json_text.h"

namespace velquoran::json_text {

// A string token: `quote` is its opening quote, `past` the byte after its closing one, and
// `value` its decoded text, which lies in the text itself (between the quotes) unless
// `escaped`.
struct JsonToken {
  const char* quote;
  const char* past;
  std::string_view value;
  bool escaped;
};

enum class JsonLiteral { kTrue, kFalse, kNull };

namespace reader_detail {

[[gnu::always_inline]] inline const char* skip_white_space(const char* p, const char* end) {
  // Most replies come without white space: one comparison decides the common case.
  if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
  while (p != end && is_json_white_space(*p)) ++p;
  return p;
}

// Waits for more of an arriving text, at least `wanted` bytes past `r.end` unless it ends
// sooner; false when nothing more came.
[[gnu::noinline]] inline bool more_arrived(Reader& r, std::size_t wanted) {
  if (r.arriving == nullptr) return false;
  const char* const before = r.end;
  r.end = (*r.arriving)(r.end, wanted);
  return r.end != before;
}

// The next token from `p` on, past white space; `end` when the text ends first. Of an arriving
// text, white space that reaches the bytes arrived so far is read on as more come.
[[gnu::always_inline]] inline const char* skip_to_token(Reader& r, const char* p,
                                                        const char*& end) {
  p = skip_white_space(p, end);
  while (p == end && r.arriving != nullptr && more_arrived(r, 1)) {
    end = r.end;
    p = skip_white_space(p, end);
  }
  return p;
}

// After reading the token at `start` failed, or reached the end of the bytes arrived so far:
// whether it may have been cut short by that end and more has now come, so that reading it
// again can tell. Each wait asks for as much again as the token has shown, so that a long
// token is read again only a few times.
[[gnu::noinline]] inline bool token_cut_short(Reader& r, const char* start, const char*& end) {
  if (r.arriving == nullptr) return false;
  if (r.failure_reason != nullptr && r.failure_at != r.end && r.p != r.end) return false;
  constexpr std::size_t LEAST_WAITED_FOR = 64 * 1024;
  const auto shown = static_cast<std::size_t>(r.end - start);
  if (!more_arrived(r, std::max(LEAST_WAITED_FOR, shown))) return false;
  end = r.end;
  r.failure_reason = nullptr;
  r.failure_at = nullptr;
  return true;
}

inline bool fail(Reader& r, const char* reason, const char* at) {
  r.failure_reason = reason;
  r.failure_at = at;
  return false;
}

template <typename Handler>
constexpr bool decodes_string_values() {
  if constexpr (requires { Handler::decodes_string_values; }) {
    return Handler::decodes_string_values;
  } else {
    return true;
  }
}

// The string token at the opening quote `p`: most hold no escape, and one scan finds their end;
// the rest are read and decoded by parse_string into `scratch`, or only checked unless `decode`.
[[gnu::always_inline]] inline bool read_string_token(Reader& r, const char* p, std::string& scratch,
                                                     JsonToken& token, bool decode = true) {
  const char* const special = scan::find_string_special(p + 1, r.end);
  if (special != r.end && *special == '"') {
    token = {p, special + 1, std::string_view(p + 1, static_cast<std::size_t>(special - p - 1)),
             false};
    return true;
  }
  r.p = p;
  scratch.clear();
  if (!(decode ? parse_string(r, scratch) : check_string(r))) return false;
  token = {p, r.p, scratch, true};
  return true;
}

// The end of the number at `p` and whether it is an exact integer. A number of ordinary shape
// is decided by counting digits: it cannot pass the range of a double. Any other, and any
// fault, goes through parse_number, which knows every rule and message.
[[gnu::always_inline]] inline const char* read_number_token(Reader& r, const char* p,
                                                            bool& exact_integer) {
  const NumberParts number = split_number(p, r.end);
  const std::ptrdiff_t integer_digits = number.integer_end - number.integer;
  bool plain =
      integer_digits > 0 && integer_digits < 200 && (*number.integer != '0' || integer_digits == 1);
  if (number.fraction != nullptr) {
    // Leading zeros of a fraction move the value towards the bottom of the range.
    const std::ptrdiff_t fraction_digits = number.fraction_end - number.fraction;
    plain = plain && fraction_digits > 0 && fraction_digits < 300;
  }
  if (number.exponent != nullptr) {
    const char* digits = number.exponent;
    if (digits != number.end && (*digits == '+' || *digits == '-')) ++digits;
    plain = plain && number.end > digits && number.end - digits <= 2;  // below 100 in size
  }
  const char* end = number.end;
  if (!plain) {
    r.p = p;
    if (!check_number(r)) return nullptr;
    end = r.p;
  }
  exact_integer = number.fraction == nullptr && number.exponent == nullptr &&
                  is_exact_integer(number.negative, number.integer,
                                   static_cast<std::size_t>(end - number.integer));
  return end;
}

}  // namespace reader_detail

// Where a reading starts: at a value, or at a comma between the elements of an array that is
// taken to be open around it (a second reader's part of a large text, see ReaderJoin), where
// the reading ends, without reporting it, at that array's closing bracket.
enum class JsonReadStart { kValue, kInsideArray };

// Reads one JSON value from `r.p` on with `handler`. With `whole_text`, only white space may
// follow it; otherwise the reading stops right after the value. On failure `r` tells why and
// where (no reason when the handler stopped it).
template <typename Handler>
bool read_json(Reader& r, Handler& handler, bool whole_text = true,
               JsonReadStart start = JsonReadStart::kValue) {
  using reader_detail::fail;
  const char* end = r.end;
  const char* p = r.p;
  std::string scratch;
  // The kinds of the containers still open, innermost last: true for an object.
  std::array<bool, JSON_MAX_DEPTH> is_object_at;
  std::size_t depth = 0;
  const auto stopped = [&] { return fail(r, nullptr, p); };
  const bool inside_array = start == JsonReadStart::kInsideArray;
  if (inside_array) {
    is_object_at[depth++] = false;
    goto after_value;
  }

  for (;;) {
    // At a value, white space not yet skipped.
    p = reader_detail::skip_to_token(r, p, end);
    if (p == end) return fail(r, "EOF while parsing a value", end);
    switch (*p) {
      case '{':
      case '[': {
        if (depth == JSON_MAX_DEPTH) return fail(r, "recursion limit exceeded", p);
        const bool is_object = *p == '{';
        if (!handler.begin_container(is_object, p)) return stopped();
        is_object_at[depth++] = is_object;
        p = reader_detail::skip_to_token(r, p + 1, end);
        if (p == end) {
          return fail(r, is_object ? "EOF while parsing an object" : "EOF while parsing a list",
                      end);
        }
        if (*p == (is_object ? '}' : ']')) {
          ++p;
          --depth;
          if (!handler.end_container(is_object, p)) return stopped();
          break;
        }
        if (!is_object) continue;
        goto key;
      }
      case '"': {
        JsonToken token;
        while (!reader_detail::read_string_token(r, p, scratch, token,
                                                 reader_detail::decodes_string_values<Handler>())) {
          if (!reader_detail::token_cut_short(r, p, end)) return false;
        }
        p = token.past;
        if (!handler.string(token)) return stopped();
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = *p == 't' ? "true" : (*p == 'f' ? "false" : "null");
        if (static_cast<std::size_t>(end - p) < word.size() ||
            std::memcmp(p, word.data(), word.size()) != 0) {
          r.p = p;
          read_literal(r, word);
          if (reader_detail::token_cut_short(r, p, end)) continue;
          return false;
        }
        const JsonLiteral which =
            *p == 't' ? JsonLiteral::kTrue : (*p == 'f' ? JsonLiteral::kFalse : JsonLiteral::kNull);
        if (!handler.literal(which, p, p + word.size())) return stopped();
        p += word.size();
        break;
      }
      default: {
        if (!starts_number(*p)) return fail(r, "expected value", p);
        bool exact_integer = false;
        const char* const number_end = reader_detail::read_number_token(r, p, exact_integer);
        // A number ends at the first byte that cannot continue it: one that reaches the end of
        // an arriving text's bytes so far may go on.
        if (number_end == nullptr || (number_end == end && r.arriving != nullptr)) [[unlikely]] {
          if (number_end != nullptr) r.p = end;
          if (reader_detail::token_cut_short(r, p, end)) continue;
          if (number_end == nullptr) return false;
        }
        if (!handler.number(p, number_end, exact_integer)) return stopped();
        p = number_end;
      }
    }

    // After a value: close the containers it completes, then find where the next one starts.
  after_value:
    for (;;) {
      p = reader_detail::skip_to_token(r, p, end);
      if (depth == 0) {
        if (whole_text && p != end) return fail(r, "trailing characters", p);
        r.p = p;
        return true;
      }
      const bool is_object = is_object_at[depth - 1];
      if (p == end) {
        return fail(r, is_object ? "EOF while parsing an object" : "EOF while parsing a list", end);
      }
      if (*p == ',') {
        if (r.join != nullptr && p >= r.join_from) [[unlikely]] {
          if (const char* const resume = (*r.join)(r, p, depth, !is_object)) {
            end = r.end;
            p = resume;
            continue;
          }
        }
        p = reader_detail::skip_to_token(r, p + 1, end);
        if (is_object) {
          // After a comma a member must follow, as a value must in an array.
          if (p == end) return fail(r, "EOF while parsing a value", end);
          if (*p == '}') return fail(r, "trailing comma", p);
          goto key;
        }
        if (p != end && *p == ']') return fail(r, "trailing comma", p);
        break;
      }
      if (*p != (is_object ? '}' : ']')) {
        return fail(r, is_object ? "expected `,` or `}`" : "expected `,` or `]`", p);
      }
      if (inside_array && depth == 1) {
        r.p = p;
        return true;
      }
      ++p;
      --depth;
      if (!handler.end_container(is_object, p)) return stopped();
    }
    continue;

  key:
    // At a member's key, white space skipped.
    {
      if (*p != '"') return fail(r, "key must be a string", p);
      JsonToken token;
      while (!reader_detail::read_string_token(r, p, scratch, token)) {
        if (!reader_detail::token_cut_short(r, p, end)) return false;
      }
      if (!handler.key(token)) return stopped();
      p = reader_detail::skip_to_token(r, token.past, end);
      if (p == end) return fail(r, "EOF while parsing an object", end);
      if (*p != ':') return fail(r, "expected `:`", p);
      ++p;
    }
  }
}

}  // namespace velquoran::json_text

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "common/scan_kernels.h"
#include "common/shared_state.h"
#include "json/detail/json_outline.h"
#include "json/detail/json_reader.h"
#include "json/detail/json_text.h"
#include "json/json_reply.h"

namespace velquoran::json_text {

namespace {

using Member = JsonOutlineMember;
using Object = JsonOutlineObject;

// Frees an output buffer: one of `large_size` bytes from allocate_buffer, or one from new[]
// when that is 0.
struct OutputBufferRelease {
  std::size_t large_size;
  void operator()(char* data) const {
    if (large_size == 0) {
      delete[] data;
    } else {
      release_buffer(data, large_size);
    }
  }
};
using OutputBuffer = std::unique_ptr<char[], OutputBufferRelease>;

// The output of write_pretty_json_text: a buffer that is written out whenever it holds a block.
// The writing itself moves a cursor (`char* out`) that the steps take and give back by value,
// so that it stays in a register: the bytes written through it could otherwise alias the
// buffer's own bookkeeping and force it through memory after every copy.
struct BlockOutput {
  char* start;  // block_size + BLOCK_SLACK bytes
  std::size_t block_size;
  const WriteText& write_block;
  std::expected<void, std::string> status;
  std::string spill;                  // what the general writers write, before it is copied in
  const BlockArena* arena = nullptr;  // where the chunks of long lists are built, if given

  char* begin() const { return start; }
};

// A block is written out once it holds block_size bytes, checked after every value and every
// closing bracket; past that the buffer keeps space for the most that one step writes: a comma,
// a line start, a key and a value of up to LONG_TOKEN bytes each with the ": " between them,
// and the SHORT_COPY bytes that a copy may write beyond what it keeps. Longer tokens go out
// straight.
constexpr std::size_t LONG_TOKEN = 8 * 1024;
constexpr std::size_t SHORT_COPY = 32;
constexpr std::size_t MAX_LINE_START = 1 + 2 * JSON_MAX_DEPTH;
constexpr std::size_t BLOCK_SLACK = 1 + MAX_LINE_START + 2 * LONG_TOKEN + 2 + SHORT_COPY + 64;
static_assert(BLOCK_SLACK > 1 + MAX_LINE_START + 2 * LONG_TOKEN + 2 + SHORT_COPY);
static_assert(LONG_TOKEN >= DECIMAL_LAYOUT_BYTES && LONG_TOKEN >= SHORT_COPY);

// From this size of text on the output buffer lies in small pages: its faults are a trifle
// beside the work, while a huge page would be memory that nothing else uses.
constexpr std::size_t SMALL_PAGES_TEXT_BYTES = std::size_t{32} << 20;

// The buffer for blocks of `block_size` for a text of `text_size` bytes, left uninitialised:
// filling it first would cost a short reply more than printing it.
OutputBuffer make_output_buffer(std::size_t block_size, std::size_t text_size) {
  const std::size_t size = block_size + BLOCK_SLACK;
  if (size < SHARED_ARENA_MIN_BYTES || text_size >= SMALL_PAGES_TEXT_BYTES) {
    return OutputBuffer(new char[size], OutputBufferRelease{0});
  }
  return OutputBuffer(static_cast<char*>(allocate_buffer(size)), OutputBufferRelease{size});
}

// Writes out what the buffer holds up to `out`; returns the cursor for the next block, or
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

// Past the closing quote of the string token at `quote` in a checked text.
const char* string_token_end(const char* quote, const char* text_end) {
  for (const char* p = quote + 1;; p += 2) {
    // What stops the scan is a quote or a backslash, whose escape is stepped over.
    p = scan::find_string_special(p, text_end);
    if (*p == '"') return p + 1;
  }
}

// Writes the string token at the opening quote `at` of a checked text that holds escapes;
// `past` is set past its closing quote. A token of up to LONG_TOKEN bytes is rewritten in the
// space the buffer keeps for one; a longer one in a buffer of its own size, then written out.
char* put_escaped_string(BlockOutput& output, char* out, std::string_view text, std::size_t at,
                         const char*& past) {
  const char* const quote = text.data() + at;
  const char* const text_end = text.data() + text.size();
  const char* const stop = quote + std::min<std::size_t>(LONG_TOKEN, text.size() - at);
  if (char* const end = rewrite_string_token(out, quote, stop, past)) return end;
  output.spill.resize(static_cast<std::size_t>(string_token_end(quote, text_end) - quote));
  char* const spill = output.spill.data();
  const char* const end = rewrite_string_token(spill, quote, quote + output.spill.size(), past);
  const auto size = static_cast<std::size_t>(end - spill);
  return put_token(output, out, spill, size, size);
}

// Writes a number that reads as a double from its decimal digits, without converting it: a
// text of at most 15 significant digits well inside the range of normal doubles reads as the
// double whose shortest form has exactly those digits; DECIMAL_LAYOUT_BYTES bytes must be free
// at `out`. Returns the cursor, or nothing for any other number.
char* put_short_decimal(char* out, const NumberParts& number) {
  constexpr std::ptrdiff_t MAX_EXACT_DIGITS = 15;
  constexpr long SAFE_POWER = 300;
  // The digits before and after the point, counted as one row, and the first and last
  // significant ones in it.
  const std::ptrdiff_t integer_digits = number.integer_end - number.integer;
  const std::ptrdiff_t count =
      integer_digits + (number.fraction == nullptr ? 0 : number.fraction_end - number.fraction);
  const auto digit_at = [&](std::ptrdiff_t i) {
    return i < integer_digits ? number.integer[i] : number.fraction[i - integer_digits];
  };
  std::ptrdiff_t first = 0;
  while (first < count && digit_at(first) == '0') ++first;
  if (first == count) {
    const std::string_view zero = number.negative ? "-0.0" : "0.0";
    std::memcpy(out, zero.data(), zero.size());
    return out + zero.size();
  }
  std::ptrdiff_t last = count - 1;
  while (digit_at(last) == '0') --last;
  const std::ptrdiff_t n = last + 1 - first;
  if (n > MAX_EXACT_DIGITS) return nullptr;
  long exponent = 0;
  if (number.exponent != nullptr) {
    const char* p = number.exponent;
    const bool negative_exponent = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (number.end - p > 4) return nullptr;
    for (; p != number.end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;
  }
  const long power = static_cast<long>(integer_digits - 1 - first) + exponent;
  if (power < -SAFE_POWER || power > SAFE_POWER) return nullptr;
  char digits[MAX_EXACT_DIGITS];
  // Those before the point, then those after it.
  const std::ptrdiff_t before = std::clamp<std::ptrdiff_t>(integer_digits - first, 0, n);
  if (before > 0) std::memcpy(digits, number.integer + first, static_cast<std::size_t>(before));
  if (n > before) {
    std::memcpy(digits + before, number.fraction + (first + before - integer_digits),
                static_cast<std::size_t>(n - before));
  }
  return write_decimal_layout(out, number.negative, digits, static_cast<int>(n),
                              static_cast<int>(power));
}

// Writes a number that is not written as the text has it, as the pretty form writes its value.
// The number was read with the text, so it is in range and its double finite.
char* put_rewritten_number(char* out, const NumberParts& number, const char* number_text) {
  if (char* const end = put_short_decimal(out, number)) return end;
  return write_finite_double(
      out, *decimal_form_double(
               std::string_view(number_text, static_cast<std::size_t>(number.end - number_text))));
}

constexpr std::size_t PREFETCH_DISTANCE = 2048;
constexpr std::size_t PREFETCH_BYTES = 256;

// A container being written: an object with a table goes through its members, anything else
// through its text from `p` on.
struct Frame {
  const char* p = nullptr;  // nothing for a table
  const Member* next = nullptr;
  const Member* end = nullptr;
  std::uint32_t object_end = 0;   // a table's object: past its closing brace
  std::uint32_t object_base = 0;  // where the objects its table names are counted from
  bool is_object = false;
  bool started = false;
  // An array whose elements were looked at for a run written by two writers.
  bool run_tried = false;
};

// What a writer of the text walks, and where it expects the next object.
struct TextWalk {
  const JsonTextOutline& outline;
  const char* text_begin;
  const char* text_end;
  // The object that most likely opens next in the text: objects are numbered in text order,
  // and written in it wherever no table reorders them.
  std::size_t next_object = 0;
  // The object found last, and how far past the one found before it: the elements of a list
  // mostly nest alike, so the next element's object lies as far again.
  std::size_t last_found = 0;
  std::size_t stride = 0;

  // The index of the object whose opening brace is `brace`.
  std::size_t object_at(const char* brace) {
    const auto& objects = outline.objects;
    const auto at = static_cast<std::uint32_t>(brace - text_begin);
    const auto before = [](const Object& object, std::uint32_t a) { return object.at < a; };
    std::size_t index = next_object;
    const std::size_t stepped = last_found + stride;
    if (index < objects.size() && objects[index].at == at) {
      // Written in text order.
    } else if (stride > 1 && stepped < objects.size() && objects[stepped].at == at) {
      index = stepped;
    } else if (index < objects.size() && objects[index].at < at) {
      // After an object whose members went out of text order: the next one lies a few objects
      // further on, past those nested in it.
      std::size_t step = 1;
      while (index + step < objects.size() && objects[index + step].at < at) {
        index += step;
        step *= 2;
      }
      const auto last = objects.begin() +
                        static_cast<std::ptrdiff_t>(std::min(index + step, objects.size() - 1) + 1);
      index = static_cast<std::size_t>(
          std::lower_bound(objects.begin() + static_cast<std::ptrdiff_t>(index), last, at, before) -
          objects.begin());
    } else if (index >= objects.size() || objects[index].at != at) {
      index = static_cast<std::size_t>(
          std::lower_bound(objects.begin(), objects.end(), at, before) - objects.begin());
    }
    stride = index - last_found;
    last_found = index;
    next_object = index + 1;
    return index;
  }
};

// Where a writing stops: once the containers `open[0, depth)` are all that is left open and the
// next element of the innermost lies at `at`; with `depth` 0, once the value is written whole.
struct WriteStop {
  std::size_t depth = 0;
  const char* at = nullptr;
};

// Writes a container that is written in the order of its text, at `bracket`: whole when it is
// empty, setting `value_end` past it, else its opening bracket, with its frame pushed on
// `open`.
[[gnu::always_inline]] inline char* open_in_text_order(char* out, const char* bracket,
                                                       const char* text_end, Frame* open,
                                                       std::size_t& depth, const char*& value_end) {
  const bool is_object = *bracket == '{';
  const char* const inside = reader_detail::skip_white_space(bracket + 1, text_end);
  if (*inside == (is_object ? '}' : ']')) {
    std::memcpy(out, is_object ? "{}" : "[]", 2);
    value_end = inside + 1;
    return out + 2;
  }
  *out++ = *bracket;
  open[depth++] = {.p = inside, .is_object = is_object};
  return out;
}

char* write_run(TextWalk& walk, BlockOutput& output, char* out, Frame& array, std::size_t depth);

// What a writing goes through, and where it stops. With `share_runs`, a long array of objects
// is written by two writers (write_run).
struct Writing {
  TextWalk& walk;
  BlockOutput& output;
  Frame* open;  // the containers open, outermost first
  WriteStop stop;
  bool share_runs;
};

// Writes the block out once it is full. Returns the cursor, or nothing when writing failed.
[[gnu::always_inline]] inline char* flush_if_full(BlockOutput& output, char* out) {
  if (static_cast<std::size_t>(out - output.begin()) < output.block_size) return out;
  return flush_output(output, out);
}

// Writes the object at `brace`, whose index is `known_object` when that is below the count of
// objects: through its table when it has one, else as `open_in_text_order` does.
[[gnu::always_inline]] inline char* open_object(const Writing& w, char* out, std::size_t& depth,
                                                const char* brace, std::size_t known_object,
                                                const char*& value_end) {
  TextWalk& walk = w.walk;
  const JsonTextOutline& outline = walk.outline;
  const std::size_t index =
      known_object < outline.objects.size() ? known_object : walk.object_at(brace);
  walk.next_object = index + 1;
  const Object& object = outline.objects[index];
  // The text ahead, which a table's order visits out of sequence, is fetched early.
  for (std::size_t ahead = 0; ahead < PREFETCH_BYTES; ahead += 64) {
    const char* const next = brace + PREFETCH_DISTANCE + ahead;
    if (next < walk.text_end) __builtin_prefetch(next);
  }
  if (object.member_count == 0) {
    return open_in_text_order(out, brace, walk.text_end, w.open, depth, value_end);
  }
  *out++ = '{';
  const Member* const first = table_of(outline, index);
  const std::uint32_t object_base =
      object.first_member >= JsonTextOutline::PART_TABLE ? outline.part_object_base : 0;
  w.open[depth++] = {.next = first,
                     .end = first + object.member_count,
                     .object_end = object.end,
                     .object_base = object_base,
                     .is_object = true};
  return out;
}

// Writes the string token at `quote`, setting `value_end` past it.
[[gnu::always_inline]] inline char* put_string(const Writing& w, char* out, const char* quote,
                                               const char*& value_end) {
  const TextWalk& walk = w.walk;
  const char* const special = scan::find_string_special(quote + 1, walk.text_end);
  if (*special != '"') {
    return put_escaped_string(w.output, out, walk.outline.text,
                              static_cast<std::size_t>(quote - walk.text_begin), value_end);
  }
  value_end = special + 1;
  return put_token(w.output, out, quote, static_cast<std::size_t>(value_end - quote),
                   static_cast<std::size_t>(walk.text_end - quote));
}

// Writes the number at `first`, setting `value_end` past it: copied when the pretty form
// writes it as the text has it.
[[gnu::always_inline]] inline char* put_number(const Writing& w, char* out, const char* first,
                                               const char*& value_end) {
  const TextWalk& walk = w.walk;
  // The text was read without fault: the number is all its shape takes in.
  const NumberParts number = split_number(first, walk.text_end);
  value_end = number.end;
  if (prints_as_its_text(number)) {
    return put_token(w.output, out, first, static_cast<std::size_t>(value_end - first),
                     static_cast<std::size_t>(walk.text_end - first));
  }
  return put_rewritten_number(out, number, first);
}

// Writes the value at `value`: whole when it is a scalar or an empty container, else its
// opening bracket, with its frame pushed. Returns the cursor, or nothing when writing failed.
[[gnu::always_inline]] inline char* write_value(const Writing& w, char* out, std::size_t& depth,
                                                const char* value, std::size_t known_object) {
  // Where a scalar or an empty container ends; nothing for a container left open.
  const char* value_end = nullptr;
  switch (*value) {
    case '{':
      out = open_object(w, out, depth, value, known_object, value_end);
      break;
    case '[':
      out = open_in_text_order(out, value, w.walk.text_end, w.open, depth, value_end);
      break;
    case '"':
      out = put_string(w, out, value, value_end);
      break;
    case 't':
    case 'n':
    case 'f':
      value_end = value + (*value == 'f' ? 5 : 4);
      out = put_token(w.output, out, value, static_cast<std::size_t>(value_end - value),
                      static_cast<std::size_t>(w.walk.text_end - value));
      break;
    default:
      out = put_number(w, out, value, value_end);
  }
  if (out == nullptr) return nullptr;
  if (value_end != nullptr && depth > 0 && w.open[depth - 1].p != nullptr) {
    w.open[depth - 1].p = value_end;
  }
  return flush_if_full(w.output, out);
}

// Closes the innermost container, which ends before `past_container`. Returns the cursor, or
// nothing when writing failed.
[[gnu::always_inline]] inline char* close_container(const Writing& w, char* out, std::size_t& depth,
                                                    const char* past_container) {
  const bool is_object = w.open[depth - 1].is_object;
  --depth;
  out = put_line_start(out, depth);
  *out++ = is_object ? '}' : ']';
  if (depth > 0 && w.open[depth - 1].p != nullptr) w.open[depth - 1].p = past_container;
  // Many containers may close in a row.
  return flush_if_full(w.output, out);
}

// Writes the key of the next member of a table's object, `frame`, and its ": ", and sets
// `value` to the member's value, with `known_object` its index if it is an object. A value
// whose end the reader found is copied here as well, with no second look at its bytes, and
// `value` is then nothing. (Going through write_value instead costs that step a test on every
// value, and the writing some 12 % in all.) Returns the cursor, or nothing when writing failed.
[[gnu::always_inline]] inline char* put_table_member(const Writing& w, char* out, Frame& frame,
                                                     const char*& value,
                                                     std::size_t& known_object) {
  const TextWalk& walk = w.walk;
  const JsonTextOutline& outline = walk.outline;
  const Member& member = *frame.next++;
  if (key_is_decoded(outline, member)) {
    BlockOutput& output = w.output;
    output.spill.clear();
    write_string(output.spill, key_of(outline, member));
    out = put_token(output, out, output.spill.data(), output.spill.size(), output.spill.size());
    value = walk.text_begin + member.value_at;
  } else {
    // The key's text with its quotes, which hold it as it is.
    const char* const key = walk.text_begin + member.key_at - 1;
    const char* const past_key = key_end_in_text(outline, member) + 1;
    out = put_token(w.output, out, key, static_cast<std::size_t>(past_key - key),
                    static_cast<std::size_t>(walk.text_end - key));
    value = value_start_past_key(past_key, walk.text_end);
    // An object's member gives the object's index in place of its end.
    if (*value == '{') known_object = member.value_at + frame.object_base;
  }
  if (out == nullptr) return nullptr;
  std::memcpy(out, ": ", 2);
  out += 2;
  const char* const value_end = walk.text_begin + member.value_at;
  if (*value == '{' || value_end == value) return out;
  out = put_token(w.output, out, value, static_cast<std::size_t>(value_end - value),
                  static_cast<std::size_t>(walk.text_end - value));
  value = nullptr;
  return out == nullptr ? nullptr : flush_if_full(w.output, out);
}

// Writes the key of the next member of an object written in the order of its text, `frame`,
// and its ": ", and sets `value` to the member's value. Returns the cursor, or nothing when
// writing failed.
[[gnu::always_inline]] inline char* put_member_in_text_order(const Writing& w, char* out,
                                                             const Frame& frame,
                                                             const char*& value) {
  const TextWalk& walk = w.walk;
  const char* const key = frame.p;
  const char* const special = scan::find_string_special(key + 1, walk.text_end);
  const char* past_key;
  if (*special == '"') {
    past_key = special + 1;
    out = put_token(w.output, out, key, static_cast<std::size_t>(past_key - key),
                    static_cast<std::size_t>(walk.text_end - key));
  } else {
    out = put_escaped_string(w.output, out, walk.outline.text,
                             static_cast<std::size_t>(key - walk.text_begin), past_key);
  }
  if (out == nullptr) return nullptr;
  value = value_start_past_key(past_key, walk.text_end);
  std::memcpy(out, ": ", 2);
  return out + 2;
}

// Where the innermost container, `frame`, goes on: past its end when it is done, else nothing,
// with a frame in text order moved to its next element or member.
[[gnu::always_inline]] inline const char* past_if_done(const Writing& w, std::size_t depth,
                                                       Frame& frame, bool& stopped) {
  if (frame.p == nullptr) {
    return frame.next == frame.end ? w.walk.text_begin + frame.object_end : nullptr;
  }
  const char* const text_end = w.walk.text_end;
  const char* p = reader_detail::skip_white_space(frame.p, text_end);
  if (*p == ',') p = reader_detail::skip_white_space(p + 1, text_end);
  frame.p = p;
  stopped = depth == w.stop.depth && p == w.stop.at;
  return *p == '}' || *p == ']' ? p + 1 : nullptr;
}

// Goes on to the next value to write, closing every container that is done and writing the
// line start and the key before it; sets `value` to it, or to nothing once the writing is done
// (with known_object as for write_values). Returns the cursor, or nothing when writing failed.
[[gnu::always_inline]] inline char* to_next_value(const Writing& w, char* out, std::size_t& depth,
                                                  const char*& value, std::size_t& known_object) {
  known_object = w.walk.outline.objects.size();
  for (;;) {
    value = nullptr;
    if (depth == 0) return out;
    Frame& frame = w.open[depth - 1];
    bool stopped = false;
    if (const char* const past = past_if_done(w, depth, frame, stopped); stopped) {
      return out;
    } else if (past != nullptr) {
      out = close_container(w, out, depth, past);
      if (out == nullptr) return nullptr;
      continue;
    }
    if (w.share_runs && !frame.is_object && !frame.run_tried && *frame.p == '{') {
      frame.run_tried = true;
      out = write_run(w.walk, w.output, out, frame, depth);
      if (out == nullptr) return nullptr;
      continue;
    }
    if (frame.started) *out++ = ',';
    frame.started = true;
    out = put_line_start(out, depth);
    if (!frame.is_object) {
      value = frame.p;
      return out;
    }
    out = frame.p == nullptr ? put_table_member(w, out, frame, value, known_object)
                             : put_member_in_text_order(w, out, frame, value);
    if (out == nullptr || value != nullptr) return out;
  }
}

// Writes the values from the state `open[0, depth)` on, the value at `value` first unless that
// is nothing, until `w.stop`. `known_object` is the index of the object at `value`, if it is
// one whose index is known, else the count of objects. Returns the cursor, or nothing when
// writing failed.
char* write_values(const Writing& writing, char* out, std::size_t depth, const char* value,
                   std::size_t known_object) {
  // A copy of its own, which the bytes written through `out` cannot alias: its parts stay in
  // registers.
  const Writing w = writing;
  if (value == nullptr) out = to_next_value(w, out, depth, value, known_object);
  while (out != nullptr && value != nullptr) {
    out = write_value(w, out, depth, value, known_object);
    if (out != nullptr) out = to_next_value(w, out, depth, value, known_object);
  }
  return out;
}

// --- a run of array elements written by two writers ---------------------------------------------
//
// The elements of a long array of objects are cut into chunks of about RUN_CHUNK_TEXT bytes of
// text. The writing thread and a helper each take the next chunk and write it into a slot of
// their own; the writing thread writes the slots out in order. An object's end is in the outline,
// so the chunks are found without reading the elements. At most RUN_SLOTS chunks are held at
// once, and a chunk that would need more than RUN_HELD_BYTES is left to the writing thread,
// which writes it straight out: so a run adds a few megabytes of memory at most.

// Runs are shared from this size of text on: below it the helper's start and its slots' fresh
// memory cost more than it saves (docs/DEVELOPING.md has the figures).
constexpr std::size_t RUN_TEXT_BYTES = std::size_t{1} << 20;
constexpr std::size_t RUN_CHUNK_TEXT = 128 * 1024;
constexpr std::size_t RUN_SLOTS = 4;
constexpr std::size_t RUN_SLOT_BYTES = 512 * 1024;
constexpr std::size_t RUN_HELD_BYTES = 1024 * 1024;
static_assert(RUN_SLOT_BYTES > RUN_CHUNK_TEXT + BLOCK_SLACK);

// Whether a run may be shared for this outline: the text is large enough, there is a second
// core, and the outline's tables are small beside the text. Where they are large, the reading
// left little memory below what a reply may take, and a run's slots stay unspent.
bool runs_pay(const JsonTextOutline& outline) {
  const std::size_t size = outline.text.size();
  if (size < RUN_TEXT_BYTES) return false;
  const std::size_t tables =
      outline.objects.size() * sizeof(Object) +
      (outline.members.size() + outline.root_members.size() + outline.part_members.size()) *
          sizeof(Member) +
      outline.decoded_keys.size();
  return tables <= 2 * size && std::thread::hardware_concurrency() > 1;
}

struct RunSlot {
  char* data = nullptr;  // RUN_SLOT_BYTES
  // The chunk: its first element and that element's object, whether an element comes before
  // it, and where it stops.
  const char* start = nullptr;
  std::size_t start_object = 0;
  bool preceded = false;
  const char* stop = nullptr;
  // Once `ready`: what it holds, or that it is left to the writing thread (`left`).
  bool ready = false;
  bool left = false;
  std::size_t size = 0;      // of what `data` holds
  std::string overflow;      // what the chunk wrote before `data`, when it did not fit
  std::exception_ptr error;  // what stopped its writing
};

// What the two writers share. A slot's chunk is built outside the lock by the writer that took
// it, and given to the other only through `ready`.
struct RunState {
  std::array<RunSlot, RUN_SLOTS> slots;
  // The chunks taken and those written out, where the next one starts, its object and whether
  // an element comes before it; `over` once no chunk is left, the next one being where the run
  // ended.
  std::size_t taken = 0;
  std::size_t written = 0;
  const char* next = nullptr;
  std::size_t next_object = 0;
  bool preceded = false;
  bool over = false;
  bool stopping = false;  // the writing thread stops the helper
};

struct Run {
  const TextWalk& walk;
  std::size_t depth;  // the array's frame is open[depth - 1]
  // When given, each chunk is built in memory of its own from here, not in its slot's buffer.
  const BlockArena* arena = nullptr;
  SharedState<RunState> state;
};

// Where the chunk of elements from `start`, whose object is `index`, stops: at the first
// element past RUN_CHUNK_TEXT bytes, or where the run ends (`over`): at the array's closing
// bracket, at an element that is not an object, or at one larger than a chunk. Sets `index` to
// the object of the element there, if it is one.
const char* find_chunk_stop(const TextWalk& walk, const char* start, std::size_t& index,
                            bool& over) {
  const auto& objects = walk.outline.objects;
  TextWalk from_here = walk;
  from_here.last_found = index;
  from_here.stride = 0;
  for (const char* p = start;;) {
    if (objects[index].end - objects[index].at > RUN_CHUNK_TEXT) {
      over = true;
      return p;
    }
    const char* q =
        reader_detail::skip_white_space(walk.text_begin + objects[index].end, walk.text_end);
    if (*q == ',') q = reader_detail::skip_white_space(q + 1, walk.text_end);
    if (*q != '{') {
      over = true;
      return q;
    }
    // The next element's object follows those nested in this one.
    from_here.next_object = index + 1;
    const std::size_t next = from_here.object_at(q);
    if (next == objects.size() || walk.text_begin + objects[next].at != q) {
      over = true;
      return q;
    }
    index = next;
    p = q;
    if (static_cast<std::size_t>(p - start) >= RUN_CHUNK_TEXT) return p;
  }
}

// Whether a chunk may be taken: one is left and its slot is free.
bool can_take_chunk(const RunState& state) {
  return !state.over && state.taken - state.written < RUN_SLOTS;
}

// Takes the next chunk into its slot, which can_take_chunk allows.
RunSlot& take_chunk(const Run& run, RunState& state) {
  RunSlot& slot = state.slots[state.taken % RUN_SLOTS];
  ++state.taken;
  slot.start = state.next;
  slot.start_object = state.next_object;
  slot.preceded = state.preceded;
  slot.stop = find_chunk_stop(run.walk, state.next, state.next_object, state.over);
  slot.ready = false;
  slot.left = false;
  slot.error = nullptr;
  state.next = slot.stop;
  state.preceded = true;
  return slot;
}

// Writes the chunk of `slot` through `output`. Returns the cursor, or nothing when writing
// failed.
char* write_chunk(const Run& run, const RunSlot& slot, BlockOutput& output, char* out) {
  TextWalk walk{run.walk.outline, run.walk.text_begin, run.walk.text_end, slot.start_object};
  std::array<Frame, JSON_MAX_DEPTH> open;
  open[run.depth - 1] = {
      .p = slot.start, .is_object = false, .started = slot.preceded, .run_tried = true};
  const Writing writing{walk, output, open.data(), {run.depth, slot.stop}, false};
  return write_values(writing, out, run.depth, nullptr, run.walk.outline.objects.size());
}

// Builds the chunk of `slot` in it, or leaves it to the writing thread when it needs more than
// RUN_HELD_BYTES or no memory is to be had. `cursor` tells the threads apart in the arena.
void build_chunk(const Run& run, RunSlot& slot, unsigned cursor) {
  const BlockArena* const arena = run.arena;
  if (arena != nullptr) {
    slot.data = arena->take(cursor, RUN_SLOT_BYTES);
    if (slot.data == nullptr) {
      slot.left = true;
      slot.size = 0;
      return;
    }
  }
  const WriteText keep_overflow = [&slot](std::string_view block) {
    if (slot.overflow.size() + block.size() > RUN_HELD_BYTES - RUN_SLOT_BYTES) {
      return std::expected<void, std::string>(std::unexpect, "chunk too large to hold");
    }
    slot.overflow.append(block);
    return std::expected<void, std::string>();
  };
  BlockOutput output{
      .start = slot.data, .block_size = RUN_SLOT_BYTES - BLOCK_SLACK, .write_block = keep_overflow};
  char* const out = write_chunk(run, slot, output, output.begin());
  slot.left = out == nullptr;
  slot.size = out == nullptr ? 0 : static_cast<std::size_t>(out - output.begin());
  if (slot.left) slot.overflow.clear();
  if (arena != nullptr) arena->commit(cursor, slot.size);
}

// Builds `slot` through `cursor` and marks it ready, with what stopped it if anything did.
void build_and_mark_ready(Run& run, RunSlot& slot, unsigned cursor) {
  std::exception_ptr error;
  try {
    build_chunk(run, slot, cursor);
  } catch (...) {
    error = std::current_exception();
  }
  run.state.use([&](RunState&) {
    slot.error = error;
    slot.ready = true;
  });
}

// The helper: takes chunks and builds them until none is left or the run stops.
void build_chunks(Run& run) {
  for (;;) {
    RunSlot* const slot = run.state.use_when(
        [](const RunState& state) { return state.stopping || state.over || can_take_chunk(state); },
        [&](RunState& state) -> RunSlot* {
          return state.stopping || state.over ? nullptr : &take_chunk(run, state);
        });
    if (slot == nullptr) return;
    build_and_mark_ready(run, *slot, 1);
  }
}

// Writes out the chunk of a ready slot through `output`, whose buffer is empty. Returns false
// when writing failed.
bool write_out_chunk(const Run& run, RunSlot& slot, BlockOutput& output) {
  if (slot.error) std::rethrow_exception(slot.error);
  if (slot.left) {
    char* const out = write_chunk(run, slot, output, output.begin());
    return out != nullptr && flush_output(output, out) != nullptr;
  }
  if (!slot.overflow.empty()) {
    output.status = output.write_block(slot.overflow);
    slot.overflow.clear();
    if (!output.status) return false;
  }
  if (slot.size > 0) output.status = output.write_block(std::string_view(slot.data, slot.size));
  return output.status.has_value();
}

// Stops the helper and waits for it, however the run ends.
struct RunHelper {
  Run& run;
  std::thread thread;
  ~RunHelper() {
    if (!thread.joinable()) return;
    run.state.use([](RunState& state) { state.stopping = true; });
    thread.join();
  }
};

struct RunMemory {
  char* data = static_cast<char*>(allocate_buffer(RUN_SLOTS * RUN_SLOT_BYTES));
  ~RunMemory() { release_buffer(data, RUN_SLOTS * RUN_SLOT_BYTES); }
};

// The writing thread's next step in a run.
struct RunStep {
  enum { kWriteOut, kBuild, kDone } kind;
  RunSlot* slot;
};

// The writing thread's part: it writes the chunks out in order, building the next one itself
// whenever the next to write out is not ready. Returns false when writing failed.
bool write_out_chunks(Run& run, BlockOutput& output) {
  const auto next_to_write = [](RunState& state) -> RunSlot* {
    RunSlot& next = state.slots[state.written % RUN_SLOTS];
    return state.written < state.taken && next.ready ? &next : nullptr;
  };
  for (;;) {
    const RunStep step = run.state.use_when(
        [&](RunState& state) {
          return next_to_write(state) != nullptr || state.written == state.taken ||
                 can_take_chunk(state);
        },
        [&](RunState& state) -> RunStep {
          if (RunSlot* const next = next_to_write(state)) return {RunStep::kWriteOut, next};
          if (can_take_chunk(state)) return {RunStep::kBuild, &take_chunk(run, state)};
          return {RunStep::kDone, nullptr};
        });
    switch (step.kind) {
      case RunStep::kWriteOut:
        if (!write_out_chunk(run, *step.slot, output)) return false;
        run.state.use([](RunState& state) { ++state.written; });
        break;
      case RunStep::kBuild:
        build_and_mark_ready(run, *step.slot, 0);
        break;
      case RunStep::kDone:
        return true;
    }
  }
}

// Writes the elements of the array `open[depth - 1]` (`array`) from its element at `array.p`,
// an object, as one writer would, sharing the chunks with a helper when there are two or more.
// Leaves `array` at the element or bracket where the run ended. Returns the cursor, or nothing
// when writing failed.
char* write_run(TextWalk& walk, BlockOutput& output, char* out, Frame& array, std::size_t depth) {
  Run run{.walk = walk, .depth = depth, .arena = output.arena};
  // The first chunk is taken before the helper exists; a chunk's worth of elements or fewer is
  // written as usual.
  RunSlot* const first = run.state.use([&](RunState& state) {
    state.next = array.p;
    state.next_object = walk.object_at(array.p);
    state.preceded = array.started;
    RunSlot& slot = take_chunk(run, state);
    return state.over ? nullptr : &slot;
  });
  if (first == nullptr) return out;
  std::optional<RunMemory> memory;
  if (run.arena == nullptr) {
    try {
      memory.emplace();
    } catch (const std::bad_alloc&) {
      return out;
    }
    run.state.use([&](RunState& state) {
      for (std::size_t k = 0; k < RUN_SLOTS; ++k) {
        state.slots[k].data = memory->data + k * RUN_SLOT_BYTES;
      }
    });
  }
  out = flush_output(output, out);
  if (out == nullptr) return nullptr;
  {
    RunHelper helper{run, {}};
    try {
      helper.thread = std::thread([&run] { build_chunks(run); });
    } catch (const std::system_error&) {
      // The writing thread builds every chunk itself.
    }
    build_and_mark_ready(run, *first, 0);
    if (!write_out_chunks(run, output)) return nullptr;
  }
  run.state.use([&](RunState& state) {
    array.p = state.next;
    array.started = state.preceded;
    walk.next_object = state.next_object;
  });
  return output.begin();
}

}  // namespace

std::expected<void, std::string> write_pretty_json_text(const JsonTextOutline& outline,
                                                        std::string_view ending,
                                                        std::size_t block_size,
                                                        const WriteText& write_block,
                                                        const BlockArena* arena) {
  const std::string_view text = outline.text;
  const OutputBuffer buffer = make_output_buffer(block_size, text.size());
  BlockOutput output{
      .start = buffer.get(), .block_size = block_size, .write_block = write_block, .arena = arena};
  TextWalk walk{outline, text.data(), text.data() + text.size()};
  std::array<Frame, JSON_MAX_DEPTH> open;
  const Writing writing{walk, output, open.data(), {}, runs_pay(outline)};
  char* out = write_values(writing, output.begin(), 0, text.data() + outline.root_at,
                           root_is_object(outline) ? 0 : outline.objects.size());
  if (out != nullptr) out = put_token(output, out, ending.data(), ending.size(), ending.size());
  if (out != nullptr) flush_output(output, out);
  return std::move(output.status);
}

}  // namespace velquoran::json_text

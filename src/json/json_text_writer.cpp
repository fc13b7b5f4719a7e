#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/scan_kernels.h"
#include "json/detail/json_outline.h"
#include "json/detail/json_reader.h"
#include "json/detail/json_text.h"
#include "json/json_number.h"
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

// The output of write_pretty_json_text: a buffer that is handed on whenever it holds a block.
// The writing itself moves a cursor (`char* out`) that the steps take and give back by value,
// so that it stays in a register: the bytes written through it could otherwise alias the
// buffer's own bookkeeping and force it through memory after every copy.
struct BlockOutput {
  char* start;  // block_size + BLOCK_SLACK bytes
  std::size_t block_size;
  const JsonBlockSink& write_block;
  std::expected<void, std::string> status;
  std::string spill;                    // what the general writers write, before it is copied in
  std::string scratch;                  // a decoded string
  const JsonChunkRoom* room = nullptr;  // where the chunks of long lists are built, if given

  char* begin() const { return start; }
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

// From this size of text on the output buffer lies in small pages: its faults are a trifle
// beside the work, while a huge page would be memory that nothing else uses.
constexpr std::size_t SMALL_PAGES_TEXT_BYTES = std::size_t{32} << 20;

// The buffer for blocks of `block_size` for a text of `text_size` bytes, left uninitialised:
// filling it first would cost a short reply more than printing it.
OutputBuffer make_output_buffer(std::size_t block_size, std::size_t text_size) {
  const std::size_t size = block_size + BLOCK_SLACK;
  if (size < SHARED_PAGE_BUFFER_BYTES || text_size >= SMALL_PAGES_TEXT_BYTES) {
    return OutputBuffer(new char[size], OutputBufferRelease{0});
  }
  return OutputBuffer(static_cast<char*>(allocate_buffer(size)), OutputBufferRelease{size});
}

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

// Writes the string token at the opening quote `at` of a checked text that holds escapes;
// `past` is set past its closing quote. A token whose escapes are all written alike is copied:
// only the others are decoded and written again.
char* put_escaped_string(BlockOutput& output, char* out, std::string_view text, std::size_t at,
                         const char*& past) {
  const char* const quote = text.data() + at;
  const char* const text_end = text.data() + text.size();
  if (const char* const as_is = string_end_if_written_as_is(quote + 1, text_end)) {
    past = as_is;
    return put_token(output, out, quote, static_cast<std::size_t>(as_is - quote),
                     static_cast<std::size_t>(text_end - quote));
  }
  Reader r = make_reader(text);
  r.p = quote;
  output.scratch.clear();
  parse_string(r, output.scratch);
  past = r.p;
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
// The number was read with the text, so it is in range and its double finite.
char* put_rewritten_number(char* out, std::string_view text, std::size_t at) {
  const NumberText number = split_number(text, at);
  if (char* const end = put_short_decimal(out, text, number)) return end;
  return write_finite_double(out, *read_decimal_double(text.substr(at, number.end - at)));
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

// Writes the values from the state `open[0, depth)` on, the value at `value` first unless that
// is nothing, until `stop`. `known_object` is the index of the object at `value`, if it is one
// whose index is known, else the count of objects. With `share_runs`, a long array of objects
// is written by two writers (write_run). Returns the cursor, or nothing when writing failed.
char* write_values(TextWalk& walk, BlockOutput& output, char* out, Frame* open, std::size_t depth,
                   const char* value, std::size_t known_object, const WriteStop& stop,
                   bool share_runs) {
  const JsonTextOutline& outline = walk.outline;
  const char* const text_begin = walk.text_begin;
  const char* const text_end = walk.text_end;
  const std::string_view text = outline.text;
  const auto& objects = outline.objects;
  const std::size_t block_size = output.block_size;
  bool write_value = value != nullptr;
  for (;;) {
    // Write the value at `value`; a scalar or an empty container tells where it ends.
    if (write_value) {
      const char* value_end = nullptr;
      switch (*value) {
        case '{': {
          const std::size_t index =
              known_object < objects.size() ? known_object : walk.object_at(value);
          walk.next_object = index + 1;
          const Object& object = objects[index];
          // The text ahead, which a table's order visits out of sequence, is fetched early.
          for (std::size_t ahead = 0; ahead < PREFETCH_BYTES; ahead += 64) {
            const char* const next = value + PREFETCH_DISTANCE + ahead;
            if (next < text_end) __builtin_prefetch(next);
          }
          if (object.member_count > 0) {
            *out++ = '{';
            const Member* const first = table_of(outline, index);
            const std::uint32_t object_base =
                object.first_member >= JsonTextOutline::PART_TABLE ? outline.part_object_base : 0;
            open[depth++] = {.next = first,
                             .end = first + object.member_count,
                             .object_end = object.end,
                             .object_base = object_base,
                             .is_object = true};
            break;
          }
          out = open_in_text_order(out, value, text_end, open, depth, value_end);
          break;
        }
        case '[':
          out = open_in_text_order(out, value, text_end, open, depth, value_end);
          break;
        case '"': {
          const char* const special = scan::find_string_special(value + 1, text_end);
          if (*special == '"') {
            value_end = special + 1;
            out = put_token(output, out, value, static_cast<std::size_t>(value_end - value),
                            static_cast<std::size_t>(text_end - value));
          } else {
            out = put_escaped_string(output, out, text,
                                     static_cast<std::size_t>(value - text_begin), value_end);
          }
          break;
        }
        case 't':
        case 'n':
        case 'f':
          value_end = value + (*value == 'f' ? 5 : 4);
          out = put_token(output, out, value, static_cast<std::size_t>(value_end - value),
                          static_cast<std::size_t>(text_end - value));
          break;
        default: {
          Reader r = make_reader(text);
          bool exact_integer = false;
          value_end = reader_detail::read_number_token(r, value, exact_integer);
          if (exact_integer || decimal_prints_as_its_text(value, value_end)) {
            out = put_token(output, out, value, static_cast<std::size_t>(value_end - value),
                            static_cast<std::size_t>(text_end - value));
          } else {
            out = put_rewritten_number(out, text, static_cast<std::size_t>(value - text_begin));
          }
        }
      }
      if (out == nullptr) return nullptr;
      if (value_end != nullptr && depth > 0 && open[depth - 1].p != nullptr) {
        open[depth - 1].p = value_end;
      }
      if (static_cast<std::size_t>(out - output.begin()) >= block_size) {
        out = flush_output(output, out);
        if (out == nullptr) return nullptr;
      }
    }
    write_value = true;

    // Find the next value to write, closing every container that is done.
    known_object = objects.size();
    for (;;) {
      if (depth == 0) return out;
      Frame& frame = open[depth - 1];
      const char* past_container = nullptr;
      if (frame.p == nullptr) {
        if (frame.next == frame.end) past_container = text_begin + frame.object_end;
      } else {
        const char* p = reader_detail::skip_white_space(frame.p, text_end);
        if (*p == ',') p = reader_detail::skip_white_space(p + 1, text_end);
        if (depth == stop.depth && p == stop.at) return out;
        if (*p == '}' || *p == ']') past_container = p + 1;
        frame.p = p;
      }
      if (past_container != nullptr) {
        const bool is_object = frame.is_object;
        --depth;
        out = put_line_start(out, depth);
        *out++ = is_object ? '}' : ']';
        if (depth > 0 && open[depth - 1].p != nullptr) open[depth - 1].p = past_container;
        // Many containers may close in a row.
        if (static_cast<std::size_t>(out - output.begin()) >= block_size) {
          out = flush_output(output, out);
          if (out == nullptr) return nullptr;
        }
        continue;
      }
      if (share_runs && !frame.is_object && !frame.run_tried && *frame.p == '{') {
        frame.run_tried = true;
        out = write_run(walk, output, out, frame, depth);
        if (out == nullptr) return nullptr;
        continue;
      }
      if (frame.started) *out++ = ',';
      frame.started = true;
      out = put_line_start(out, depth);
      if (!frame.is_object) {
        value = frame.p;
        break;
      }
      if (frame.p == nullptr) {
        const Member& member = *frame.next++;
        if (key_is_decoded(outline, member)) {
          output.spill.clear();
          write_string(output.spill, key_of(outline, member));
          out =
              put_token(output, out, output.spill.data(), output.spill.size(), output.spill.size());
          value = text_begin + member.value_at;
        } else {
          // The key's text with its quotes, which hold it as it is.
          const char* const key = text_begin + member.key_at - 1;
          const char* const past_key = key_end_in_text(outline, member) + 1;
          out = put_token(output, out, key, static_cast<std::size_t>(past_key - key),
                          static_cast<std::size_t>(text_end - key));
          value = value_start_past_key(past_key, text_end);
          if (*value == '{') {
            known_object = member.value_at + frame.object_base;
          } else if (text_begin + member.value_at != value) {
            // The reader found where it ends: copied here, with no second look at its bytes.
            // (Going through the value step above instead costs that step a test on every
            // value, and the writing some 12 % in all.)
            if (out == nullptr) return nullptr;
            std::memcpy(out, ": ", 2);
            out += 2;
            out = put_token(output, out, value,
                            static_cast<std::size_t>(text_begin + member.value_at - value),
                            static_cast<std::size_t>(text_end - value));
            if (out == nullptr) return nullptr;
            if (static_cast<std::size_t>(out - output.begin()) >= block_size) {
              out = flush_output(output, out);
              if (out == nullptr) return nullptr;
            }
            continue;
          }
        }
      } else {
        // A member of an object written in the order of its text.
        const char* const key = frame.p;
        const char* const special = scan::find_string_special(key + 1, text_end);
        const char* past_key;
        if (*special == '"') {
          past_key = special + 1;
          out = put_token(output, out, key, static_cast<std::size_t>(past_key - key),
                          static_cast<std::size_t>(text_end - key));
        } else {
          out = put_escaped_string(output, out, text, static_cast<std::size_t>(key - text_begin),
                                   past_key);
        }
        value = value_start_past_key(past_key, text_end);
      }
      if (out == nullptr) return nullptr;
      std::memcpy(out, ": ", 2);
      out += 2;
      break;
    }
  }
}

// --- a run of array elements written by two writers ---------------------------------------------
//
// The elements of a long array of objects are cut into chunks of about RUN_CHUNK_TEXT bytes of
// text. The writing thread and a helper each take the next chunk and write it into a slot of
// their own; the writing thread hands the slots on in order. An object's end is in the outline,
// so the chunks are found without reading the elements. At most RUN_SLOTS chunks are held at
// once, and a chunk that would need more than RUN_HELD_BYTES is left to the writing thread,
// which writes it straight out: so a run adds a few megabytes of memory at most.

// Runs are shared from this size of text on: below it the helper's start and its slots' fresh
// memory cost more than it saves (at 500 KB a run made the writing 0.3 ms slower; at 1 MB and
// 2 MB it saved 0.3 to 0.6 ms).
constexpr std::size_t RUN_TEXT_BYTES = std::size_t{1} << 20;
constexpr std::size_t RUN_CHUNK_TEXT = 128 * 1024;
constexpr std::size_t RUN_SLOTS = 4;
constexpr std::size_t RUN_SLOT_BYTES = 512 * 1024;
constexpr std::size_t RUN_HELD_BYTES = 1024 * 1024;
static_assert(RUN_SLOT_BYTES > RUN_CHUNK_TEXT + BLOCK_SLACK);

// Whether a run may be shared for this outline: the text is large enough, there is a second
// core, and the outline's tables are small beside the text. Where they are large, the reading
// left little room below the memory a reply may take, and a run's slots stay unspent.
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

struct Run {
  const TextWalk& walk;
  std::size_t depth;  // the array's frame is open[depth - 1]
  // When given, each chunk is built in room of its own from here, not in its slot's buffer.
  const JsonChunkRoom* room = nullptr;
  std::array<RunSlot, RUN_SLOTS> slots;

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`: the chunks taken and those handed on, where the next one starts, its
  // object and whether an element comes before it; `over` once no chunk is left, the next one
  // being where the run ended.
  std::size_t taken = 0;
  std::size_t handed_on = 0;
  const char* next = nullptr;
  std::size_t next_object = 0;
  bool preceded = false;
  bool over = false;
  bool stopping = false;  // the writing thread stops the helper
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

// Takes the next chunk into its slot, if one is left and its slot is free; the caller holds
// the lock. Returns the slot or nothing.
RunSlot* take_chunk(Run& run) {
  if (run.over || run.taken - run.handed_on == RUN_SLOTS) return nullptr;
  RunSlot& slot = run.slots[run.taken % RUN_SLOTS];
  ++run.taken;
  slot.start = run.next;
  slot.start_object = run.next_object;
  slot.preceded = run.preceded;
  slot.stop = find_chunk_stop(run.walk, run.next, run.next_object, run.over);
  slot.ready = false;
  slot.left = false;
  slot.error = nullptr;
  run.next = slot.stop;
  run.preceded = true;
  return &slot;
}

// Writes the chunk of `slot` through `output`. Returns the cursor, or nothing when writing
// failed.
char* write_chunk(const Run& run, const RunSlot& slot, BlockOutput& output, char* out) {
  TextWalk walk{run.walk.outline, run.walk.text_begin, run.walk.text_end, slot.start_object};
  std::array<Frame, JSON_MAX_DEPTH> open;
  open[run.depth - 1] = {
      .p = slot.start, .is_object = false, .started = slot.preceded, .run_tried = true};
  return write_values(walk, output, out, open.data(), run.depth, nullptr,
                      run.walk.outline.objects.size(), {run.depth, slot.stop}, false);
}

// Writes the chunk of `slot` into it, or leaves it to the writing thread when it needs more
// than RUN_HELD_BYTES or no room is to be had. `lane` tells the threads apart.
void hold_chunk(const Run& run, RunSlot& slot, unsigned lane) {
  const JsonChunkRoom* const room = run.room;
  if (room != nullptr) {
    slot.data = room->take(room->context, lane, RUN_SLOT_BYTES);
    if (slot.data == nullptr) {
      slot.left = true;
      slot.size = 0;
      return;
    }
  }
  const JsonBlockSink keep_overflow = [&slot](std::string_view block) {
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
  if (room != nullptr) room->settle(room->context, lane, slot.size);
}

// Takes chunks and writes them into their slots until none is left or the run stops; the lock
// is held on entry and on return.
void hold_chunks(Run& run, std::unique_lock<std::mutex>& lock) {
  while (!run.stopping) {
    RunSlot* const slot = take_chunk(run);
    if (slot == nullptr) {
      if (run.over) return;
      run.changed.wait(lock);
      continue;
    }
    lock.unlock();
    try {
      hold_chunk(run, *slot, 1);
    } catch (...) {
      slot->error = std::current_exception();
    }
    lock.lock();
    slot->ready = true;
    run.changed.notify_all();
  }
}

// Hands on the chunk of a ready slot through `output`, whose buffer is empty. Returns false
// when writing failed.
bool hand_on_chunk(const Run& run, RunSlot& slot, BlockOutput& output) {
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
    {
      std::lock_guard lock(run.mutex);
      run.stopping = true;
    }
    run.changed.notify_all();
    thread.join();
  }
};

struct RunMemory {
  char* data = static_cast<char*>(allocate_buffer(RUN_SLOTS * RUN_SLOT_BYTES));
  ~RunMemory() { release_buffer(data, RUN_SLOTS * RUN_SLOT_BYTES); }
};

// Writes the elements of the array `open[depth - 1]` (`array`) from its element at `array.p`,
// an object, as one writer would, sharing the chunks with a helper when there are two or more.
// Leaves `array` at the element or bracket where the run ended. Returns the cursor, or nothing
// when writing failed.
char* write_run(TextWalk& walk, BlockOutput& output, char* out, Frame& array, std::size_t depth) {
  Run run{.walk = walk, .depth = depth, .room = output.room};
  run.next = array.p;
  run.next_object = walk.object_at(array.p);
  run.preceded = array.started;
  // The first chunk is taken before the helper exists; a chunk's worth of elements or fewer is
  // written as usual.
  RunSlot& first = *take_chunk(run);
  if (run.over) return out;
  std::optional<RunMemory> memory;
  if (run.room == nullptr) {
    try {
      memory.emplace();
    } catch (const std::bad_alloc&) {
      return out;
    }
    for (std::size_t k = 0; k < RUN_SLOTS; ++k) {
      run.slots[k].data = memory->data + k * RUN_SLOT_BYTES;
    }
  }
  out = flush_output(output, out);
  if (out == nullptr) return nullptr;

  RunHelper helper{run, {}};
  try {
    helper.thread = std::thread([&run] {
      std::unique_lock lock(run.mutex);
      hold_chunks(run, lock);
    });
  } catch (const std::system_error&) {
    // The writing thread writes every chunk itself.
  }
  hold_chunk(run, first, 0);
  std::unique_lock lock(run.mutex);
  first.ready = true;
  for (;;) {
    RunSlot& next = run.slots[run.handed_on % RUN_SLOTS];
    if (run.handed_on < run.taken && next.ready) {
      lock.unlock();
      if (!hand_on_chunk(run, next, output)) return nullptr;
      lock.lock();
      ++run.handed_on;
      run.changed.notify_all();
      continue;
    }
    if (run.over && run.handed_on == run.taken) break;
    if (RunSlot* const slot = take_chunk(run)) {
      lock.unlock();
      hold_chunk(run, *slot, 0);
      lock.lock();
      slot->ready = true;
      continue;
    }
    run.changed.wait(lock);
  }
  array.p = run.next;
  array.started = run.preceded;
  walk.next_object = run.next_object;
  return output.begin();
}

}  // namespace

std::expected<void, std::string> write_pretty_json_text(const JsonTextOutline& outline,
                                                        std::string_view ending,
                                                        std::size_t block_size,
                                                        const JsonBlockSink& write_block,
                                                        const JsonChunkRoom* room) {
  const std::string_view text = outline.text;
  const OutputBuffer buffer = make_output_buffer(block_size, text.size());
  BlockOutput output{
      .start = buffer.get(), .block_size = block_size, .write_block = write_block, .room = room};
  TextWalk walk{outline, text.data(), text.data() + text.size()};
  std::array<Frame, JSON_MAX_DEPTH> open;
  char* out =
      write_values(walk, output, output.begin(), open.data(), 0, text.data() + outline.root_at,
                   root_is_object(outline) ? 0 : outline.objects.size(), {}, runs_pay(outline));
  if (out != nullptr) out = put_token(output, out, ending.data(), ending.size(), ending.size());
  if (out != nullptr) flush_output(output, out);
  return std::move(output.status);
}

}  // namespace velquoran::json_text

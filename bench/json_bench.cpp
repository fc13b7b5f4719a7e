// parse_json, to_pretty_json and to_compact_json on a generated 64 MB list reply and on the
// short reply of a start call; and the steps the client takes to print a reply: the UTF-8
// check, the outline of the text and the pretty form written from it, on that reply and, in ns
// per byte, on the escape-heavy one at 100 KB, 1 MB and 64 MB, apart and as the one pass that
// prints.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "common/scan_kernels.h"
#include "common/unicode_text.h"
#include "json/detail/json_outline.h"
#include "json/json.h"
#include "reply_generator.h"

namespace velquoran {

namespace {

// The text is built on the first call and shared by the later ones. The cases fetch it before
// their timing loop starts, so generating it never counts towards a figure.
const std::string& large_reply() {
  static const std::string text = generate_list_reply(std::size_t{64} << 20);
  return text;
}

// Each size is generated when a case first asks for it. Below a megabyte the writer works on
// one thread, so the smallest size gives the pass's cost on one thread.
const std::string& escaped_reply(std::size_t kilobytes) {
  if (kilobytes == 100) {
    static const std::string small = generate_escaped_reply(std::size_t{100} << 10);
    return small;
  }
  if (kilobytes == 1024) {
    static const std::string one = generate_escaped_reply(std::size_t{1} << 20);
    return one;
  }
  static const std::string large = generate_escaped_reply(std::size_t{64} << 20);
  return large;
}

// Time per byte of `text`, the figure the goals are set in.
void count_ns_per_byte(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(text.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const std::string& small_reply() {
  static const std::string text = small_start_reply();
  return text;
}

// The value is never freed, so the reference holds until the process ends. Each call parses the
// text again.
const JsonValue& parsed(const std::string& text) {
  // Kept for the writers' cases; an unreadable text would make every figure meaningless.
  auto value = parse_json(text);
  if (!value) std::abort();
  return *new JsonValue(std::move(*value));
}

// The parsed value dies at the end of each pass, so the figure covers freeing the tree as well as
// building it.
void parse_case(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  // The rate counts bytes of input text: 10 passes over a 1,000-byte text report 10,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <std::string (*Write)(const JsonValue&)>
void value_write_case(benchmark::State& state, const std::string& text) {
  const JsonValue& value = parsed(text);
  for (auto _ : state) {
    std::string written = Write(value);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_parse_json_64MB(benchmark::State& state) {
  parse_case(state, large_reply());
}
void BM_to_pretty_json_64MB(benchmark::State& state) {
  value_write_case<to_pretty_json>(state, large_reply());
}
void BM_to_compact_json_64MB(benchmark::State& state) {
  value_write_case<to_compact_json>(state, large_reply());
}
void BM_parse_json_small(benchmark::State& state) {
  parse_case(state, small_reply());
}
void BM_to_pretty_json_small(benchmark::State& state) {
  value_write_case<to_pretty_json>(state, small_reply());
}
void BM_to_compact_json_small(benchmark::State& state) {
  value_write_case<to_compact_json>(state, small_reply());
}

void BM_is_valid_utf8_64MB(benchmark::State& state) {
  const std::string& text = large_reply();
  // Nothing else uses the result, so without DoNotOptimize the compiler could drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void outline_case(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto outline = json_text::outline_json_text(text);
    if (!outline) std::abort();
    benchmark::DoNotOptimize(outline);
  }
}

// Writes the pretty form in blocks that are counted and dropped.
void write_outline(const json_text::JsonTextOutline& outline) {
  std::size_t written = 0;
  const WriteText count_block = [&](std::string_view block) {
    written += block.size();
    benchmark::DoNotOptimize(block.data());
    return std::expected<void, std::string>();
  };
  if (!json_text::write_pretty_json_text(outline, "\n", 256 * 1024, count_block)) std::abort();
  benchmark::DoNotOptimize(written);
}

void write_case(benchmark::State& state, const std::string& text) {
  const auto outline = json_text::outline_json_text(text);
  if (!outline) std::abort();
  for (auto _ : state) write_outline(*outline);
}

// What printing a reply does with its text: the UTF-8 check, the outline and the writing.
void print_case(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    if (!is_valid_utf8(text)) std::abort();
    const auto outline = json_text::outline_json_text(text);
    if (!outline) std::abort();
    write_outline(*outline);
  }
}

void BM_outline_json_text_64MB(benchmark::State& state) {
  outline_case(state, large_reply());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_reply().size()));
}

void BM_write_pretty_json_text_64MB(benchmark::State& state) {
  write_case(state, large_reply());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_reply().size()));
}

void BM_escaped_is_valid_utf8(benchmark::State& state) {
  const std::string& text = escaped_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(is_valid_utf8(text));
  count_ns_per_byte(state, text);
}

void BM_escaped_outline_json_text(benchmark::State& state) {
  const std::string& text = escaped_reply(static_cast<std::size_t>(state.range(0)));
  outline_case(state, text);
  count_ns_per_byte(state, text);
}

void BM_escaped_write_pretty_json_text(benchmark::State& state) {
  const std::string& text = escaped_reply(static_cast<std::size_t>(state.range(0)));
  write_case(state, text);
  count_ns_per_byte(state, text);
}

void BM_escaped_single_pass(benchmark::State& state) {
  const std::string& text = escaped_reply(static_cast<std::size_t>(state.range(0)));
  print_case(state, text);
  count_ns_per_byte(state, text);
}

// Counting the key prefixes of one object of `range(0)` members, by the kernel's choice and by
// each form, to place the size from which the vector form pays.
template <bool (*Count)(const std::uint64_t*, std::size_t, std::uint8_t*, std::uint8_t*)>
void count_case(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::uint64_t prefixes[scan::MOST_COUNTED_PREFIXES];
  std::uint64_t state_bits = 5;
  for (std::size_t i = 0; i < count; ++i) {
    state_bits = state_bits * 6364136223846793005ULL + 1442695040888963407ULL;
    prefixes[i] = state_bits;
  }
  std::uint8_t smaller[scan::MOST_COUNTED_PREFIXES];
  std::uint8_t equal[scan::MOST_COUNTED_PREFIXES];
  for (auto _ : state) {
    benchmark::DoNotOptimize(prefixes);
    if (!Count(prefixes, count, smaller, equal)) std::abort();
    benchmark::DoNotOptimize(smaller);
    benchmark::DoNotOptimize(equal);
  }
}

bool count_chosen(const std::uint64_t* p, std::size_t n, std::uint8_t* s, std::uint8_t* e) {
  scan::count_smaller_and_equal(p, n, s, e);
  return true;
}
bool count_portable(const std::uint64_t* p, std::size_t n, std::uint8_t* s, std::uint8_t* e) {
  scan::count_smaller_and_equal_portable(p, n, s, e);
  return true;
}

void BM_count_prefixes(benchmark::State& state) {
  count_case<count_chosen>(state);
}
void BM_count_prefixes_portable(benchmark::State& state) {
  count_case<count_portable>(state);
}
void BM_count_prefixes_avx2(benchmark::State& state) {
  count_case<scan::count_smaller_and_equal_avx2>(state);
}

}  // namespace

BENCHMARK(BM_is_valid_utf8_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_outline_json_text_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_write_pretty_json_text_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is the reply's size in KB.
BENCHMARK(BM_escaped_is_valid_utf8)
    ->Arg(100)
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_escaped_outline_json_text)
    ->Arg(100)
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_escaped_write_pretty_json_text)
    ->Arg(100)
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_escaped_single_pass)
    ->Arg(100)
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_parse_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_to_pretty_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_to_compact_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_count_prefixes)->DenseRange(2, 32, 2);
BENCHMARK(BM_count_prefixes_portable)->DenseRange(2, 32, 2);
BENCHMARK(BM_count_prefixes_avx2)->DenseRange(2, 32, 2);
BENCHMARK(BM_parse_json_small)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_to_pretty_json_small)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_to_compact_json_small)->Unit(benchmark::kMicrosecond);

}  // namespace velquoran

BENCHMARK_MAIN();

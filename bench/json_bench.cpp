// parse_json, to_pretty_json and to_compact_json on a generated 64 MB list reply and on the
// short reply of a start call; and the steps the client takes to print a reply: the UTF-8
// check, the outline of the text and the pretty form written from it, on that reply and, in ns
// per byte, on the escape-heavy one at 1 and 64 MB, apart and as the one pass that prints.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "common/unicode_text.h"
#include "json/detail/json_outline.h"
#include "json/json.h"
#include "reply_generator.h"

namespace velquoran {

namespace {

const std::string& large_reply() {
  static const std::string text = generate_list_reply(std::size_t{64} << 20);
  return text;
}

const std::string& escaped_reply(std::size_t megabytes) {
  static const std::string one = generate_escaped_reply(std::size_t{1} << 20);
  static const std::string large = generate_escaped_reply(std::size_t{64} << 20);
  return megabytes == 1 ? one : large;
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

const JsonValue& parsed(const std::string& text) {
  // Kept for the writers' cases; an unreadable text would make every figure meaningless.
  auto value = parse_json(text);
  if (!value) std::abort();
  return *new JsonValue(std::move(*value));
}

void parse_case(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = parse_json(text);
    benchmark::DoNotOptimize(value);
  }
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
  const JsonBlockSink count_block = [&](std::string_view block) {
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

}  // namespace

BENCHMARK(BM_is_valid_utf8_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_outline_json_text_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_write_pretty_json_text_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is the reply's size in MB.
BENCHMARK(BM_escaped_is_valid_utf8)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_escaped_outline_json_text)
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_escaped_write_pretty_json_text)
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_escaped_single_pass)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parse_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_to_pretty_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_to_compact_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parse_json_small)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_to_pretty_json_small)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_to_compact_json_small)->Unit(benchmark::kMicrosecond);

}  // namespace velquoran

BENCHMARK_MAIN();

// parse_json, to_pretty_json and to_compact_json on a generated 64 MB list reply and on the
// short reply of a start call; and the steps the client takes to print a reply: the UTF-8
// check, the outline of the text and the pretty form written from it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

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

// The writer is a template argument, so one body serves both writers without a function pointer
// chosen at run time. Parsing comes before the loop and stays out of the figure.
template <std::string (*Write)(const JsonValue&)>
void write_case(benchmark::State& state, const std::string& text) {
  const JsonValue& value = parsed(text);
  for (auto _ : state) {
    std::string written = Write(value);
    benchmark::DoNotOptimize(written);
  }
  // This is the size of the compact source text, not of what was written. Pretty output is longer,
  // yet its rate stays comparable with the parse and compact cases.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_parse_json_64MB(benchmark::State& state) {
  parse_case(state, large_reply());
}
void BM_to_pretty_json_64MB(benchmark::State& state) {
  write_case<to_pretty_json>(state, large_reply());
}
void BM_to_compact_json_64MB(benchmark::State& state) {
  write_case<to_compact_json>(state, large_reply());
}
void BM_parse_json_small(benchmark::State& state) {
  parse_case(state, small_reply());
}
void BM_to_pretty_json_small(benchmark::State& state) {
  write_case<to_pretty_json>(state, small_reply());
}
void BM_to_compact_json_small(benchmark::State& state) {
  write_case<to_compact_json>(state, small_reply());
}

void BM_is_valid_utf8_64MB(benchmark::State& state) {
  const std::string& text = large_reply();
  // Nothing else uses the result, so without DoNotOptimize the compiler could drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_outline_json_text_64MB(benchmark::State& state) {
  const std::string& text = large_reply();
  for (auto _ : state) {
    auto outline = json_text::outline_json_text(text);
    // A refused text would end the work early and pass for a fast run, so the benchmark aborts
    // instead.
    if (!outline) std::abort();
    benchmark::DoNotOptimize(outline);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_write_pretty_json_text_64MB(benchmark::State& state) {
  const std::string& text = large_reply();
  // The outline is made once, outside the loop, so only the writing is timed.
  const auto outline = json_text::outline_json_text(text);
  if (!outline) std::abort();
  std::size_t written = 0;
  // The sink counts each block and drops it, so no output string is built. The empty expected it
  // returns means success.
  const JsonBlockSink count_block = [&](std::string_view block) {
    written += block.size();
    benchmark::DoNotOptimize(block.data());
    return std::expected<void, std::string>();
  };
  for (auto _ : state) {
    if (!json_text::write_pretty_json_text(*outline, "\n", 256 * 1024, count_block)) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Using the total after the loop keeps the compiler from discarding the counting in the sink.
  benchmark::DoNotOptimize(written);
}

}  // namespace

// The 64 MB cases are measured by wall clock, and the short ones below by the default CPU time.
// Cases run in the order registered here, so the first one also builds the shared text.
BENCHMARK(BM_is_valid_utf8_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_outline_json_text_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_write_pretty_json_text_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parse_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_to_pretty_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_to_compact_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parse_json_small)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_to_pretty_json_small)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_to_compact_json_small)->Unit(benchmark::kMicrosecond);

}  // namespace velquoran

BENCHMARK_MAIN();

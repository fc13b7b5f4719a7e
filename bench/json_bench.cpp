// parse_json, to_pretty_json and to_compact_json on a generated 64 MB list reply and on the
// short reply of a start call.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "localapi/json.h"
#include "reply_generator.h"

namespace {

const std::string& large_reply() {
  static const std::string text = generate_list_reply(std::size_t{64} << 20);
  return text;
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
void write_case(benchmark::State& state, const std::string& text) {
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

}  // namespace

BENCHMARK(BM_parse_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_to_pretty_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_to_compact_json_64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parse_json_small)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_to_pretty_json_small)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_to_compact_json_small)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// RepairJSON throughput from 1 KB to 4 MB. A flat MB/s column across the sizes shows that the
// cost grows linearly with the input; a quadratic reader would fall by ~4x per step.
#include <string>

#include <benchmark/benchmark.h>

#include "tovra/repair.hpp"

namespace {

// A fenced model reply gone wrong: bare keys, single quotes, trailing commas, inner quotes,
// never closed.
std::string BrokenRecords(std::size_t size) {
  std::string in = "```json\n[";
  const std::string record = "{label: 'person', \"score\": 0.87, box: [12, 40, 200, 310,], note: \"said \"hi\" twice\"}, ";
  while (in.size() < size) in += record;
  return in;
}

// One long text with many inner quotes: each one asks whether another quote follows.
std::string InnerQuotes(std::size_t size) {
  std::string in = "{\"a\": \"";
  while (in.size() < size) in += "word \"quoted\" ";
  return in;
}

void Run(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string in = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tovra::RepairJSON(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(std::to_string(in.size() / 1024) + " KB");
}

void BM_RepairBrokenRecords(benchmark::State& state) { Run(state, BrokenRecords); }
void BM_RepairInnerQuotes(benchmark::State& state) { Run(state, InnerQuotes); }

BENCHMARK(BM_RepairBrokenRecords)->RangeMultiplier(4)->Range(1 << 10, 4 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepairInnerQuotes)->RangeMultiplier(4)->Range(1 << 10, 4 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

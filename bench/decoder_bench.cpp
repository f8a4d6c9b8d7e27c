// Speed of the event decoder: descriptions per second over the mixed corpus,
// next to the floor any template decoder pays, one snprintf of a typical
// template with its arguments already formatted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/decoder_corpus.h"
#include "zxwmisys/mgmtlog/event_decoder.h"

namespace {

using zx::bench::CorpusEvent;

void BM_DescribeEventMixedCorpus(benchmark::State& state) {
  const std::vector<CorpusEvent> corpus = zx::bench::BuildCorpus(zx::bench::DecoderCorpus());
  char buffer[256];
  // How many records a family describes (the rest get the generic text): a
  // corpus of unknown codes would measure only the fallback.
  double described = 0;
  for (const CorpusEvent& event : corpus) {
    described += zx::mgmtlog::DescribeEvent(event.event_class, event.code, event.data.data(),
                                            buffer, sizeof buffer);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const CorpusEvent& event = corpus[next];
    next = next + 1 == corpus.size() ? 0 : next + 1;
    benchmark::DoNotOptimize(zx::mgmtlog::DescribeEvent(event.event_class, event.code,
                                                        event.data.data(), buffer, sizeof buffer));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records"] = static_cast<double>(corpus.size());
  state.counters["described"] = described;
}
BENCHMARK(BM_DescribeEventMixedCorpus);

void BM_SnprintfBaseline(benchmark::State& state) {
  char buffer[256];
  const char* prefix = "Chassis Cab A, ";
  const char* slot = "3";
  const char* fan = "4";
  const char* location = "Power Supply";
  for (auto _ : state) {
    benchmark::DoNotOptimize(prefix);
    std::snprintf(buffer, sizeof buffer,
                  "External Storage System Fan Failure (%sSlot %s, Fan %s, Location %s)", prefix,
                  slot, fan, location);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfBaseline);

}  // namespace

BENCHMARK_MAIN();

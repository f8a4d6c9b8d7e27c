// Speed of the event decoder: descriptions per second over the mixed corpus,
// next to two floors: the same descriptions filled from pieces split and
// formatted ahead of time (what a table-driven template fill cannot go
// below), and one snprintf of a typical template with its arguments already
// formatted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/decoder_corpus.h"
#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_text.h"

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

// Copies one record's pieces into `buffer` (`length` bytes, at least 256,
// zeroed first as DescribeEvent zeroes it), with the decoder's own copy of a
// piece, cut to a description's 255 characters. Not inlined, so that a
// profile shows the fill apart from the loop.
[[gnu::noinline]] std::size_t FillFromPieces(const std::vector<std::string_view>& pieces,
                                             char* buffer, std::size_t length) {
  std::memset(buffer, 0, length);
  std::size_t size = 0;
  for (std::string_view piece : pieces) {
    const std::size_t n = std::min(piece.size(), zx::mgmtlog::kDescriptionSize - 1 - size);
    if (n > 0) zx::mgmtlog::CopyPiece(buffer + size, piece.data(), n);
    size += n;
  }
  return size;
}

// The floor of a table-driven fill: for each record of the corpus, in the
// same order, its description's pieces (template literals and formatted
// arguments, decoder_corpus.h) copied into the zeroed 256-byte buffer with
// the bound of the description, as DescribeEvent leaves its buffer. The
// set-up checks that the pieces still give the decoder's texts.
void BM_TemplateFillFloor(benchmark::State& state) {
  const std::vector<CorpusEvent> corpus = zx::bench::BuildCorpus(zx::bench::DecoderCorpus());
  const auto pieces = zx::bench::DecoderCorpusPieces();
  char buffer[256];
  if (pieces.size() != corpus.size()) {
    state.SkipWithError("the pieces do not match the corpus record for record");
    return;
  }
  double piece_count = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    zx::mgmtlog::DescribeEvent(corpus[i].event_class, corpus[i].code, corpus[i].data.data(), buffer,
                               sizeof buffer);
    std::string joined;
    for (std::string_view piece : pieces[i]) joined += piece;
    if (joined != buffer) {
      state.SkipWithError(("the pieces of record " + std::to_string(i) +
                           " do not give the decoder's text: " + std::string(buffer))
                              .c_str());
      return;
    }
    piece_count += static_cast<double>(pieces[i].size());
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const std::vector<std::string_view>& record = pieces[next];
    next = next + 1 == pieces.size() ? 0 : next + 1;
    benchmark::DoNotOptimize(FillFromPieces(record, buffer, sizeof buffer));
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records"] = static_cast<double>(pieces.size());
  state.counters["pieces"] = piece_count;
}
BENCHMARK(BM_TemplateFillFloor);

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

// Throughput of a plain terminal's output path on one core: each 4 KiB block
// read from the pty goes into the replay history (mode parser and ring) and
// the output buffer (incremental base64); the buffer is taken whenever a full
// OUTPUT_CAP is pending, as the main thread's flush would.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "terminal/pty_output.h"
#include "terminal/replay_state.h"

namespace {

using namespace qm::terminal;

constexpr size_t kBlock = 4096;

// Output like a build log: printable lines, a colour change every few words.
std::string make_output(size_t size, bool coloured) {
  std::mt19937 rng(7);
  std::string out;
  out.reserve(size + 64);
  static const char* kColours[] = {"\x1b[0m", "\x1b[1;32m", "\x1b[31m", "\x1b[38;5;244m"};
  size_t col = 0;
  while (out.size() < size) {
    if (coloured && rng() % 6 == 0) out.append(kColours[rng() % 4]);
    const size_t word = 2 + rng() % 9;
    for (size_t i = 0; i < word; ++i) out.push_back(static_cast<char>('a' + rng() % 26));
    col += word + 1;
    if (col > 90) {
      out.append("\r\n");
      col = 0;
    } else {
      out.push_back(' ');
    }
  }
  out.resize(size);
  return out;
}

void run_pipeline(benchmark::State& state, bool coloured) {
  const std::string data = make_output(kBlock * 64, coloured);
  ReplayState replay;
  PtyOutput output;
  size_t offset = 0;
  for (auto _ : state) {
    const std::string_view block(data.data() + offset, kBlock);
    offset = (offset + kBlock) % data.size();
    replay_feed(replay, block);
    if (output.pending + block.size() > OUTPUT_CAP) benchmark::DoNotOptimize(pty_output_take(output));
    benchmark::DoNotOptimize(pty_output_push(output, block));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_OutputPipelinePlain(benchmark::State& state) { run_pipeline(state, false); }
void BM_OutputPipelineColoured(benchmark::State& state) { run_pipeline(state, true); }

void BM_OutputBufferOnly(benchmark::State& state) {
  const std::string data = make_output(kBlock, true);
  PtyOutput output;
  for (auto _ : state) {
    if (output.pending + kBlock > OUTPUT_CAP) benchmark::DoNotOptimize(pty_output_take(output));
    benchmark::DoNotOptimize(pty_output_push(output, data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_ReplayFeedOnly(benchmark::State& state) {
  const std::string data = make_output(kBlock * 64, true);
  ReplayState replay;
  size_t offset = 0;
  for (auto _ : state) {
    replay_feed(replay, std::string_view(data.data() + offset, kBlock));
    offset = (offset + kBlock) % data.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

BENCHMARK(BM_OutputPipelinePlain);
BENCHMARK(BM_OutputPipelineColoured);
BENCHMARK(BM_OutputBufferOnly);
BENCHMARK(BM_ReplayFeedOnly);

}  // namespace

// Cost of repairing a long recording's index in memory, per sample.
//
// A synthetic 59.94 fps recording with 48 kHz AAC, 1 or 4 hours long, with
// one zero-duration sample in a hundred on both tracks; and a pathological
// video track where every second sample is zero and only the first and last
// samples can lend.  Time per sample must stay flat from 1 h to 4 h.
//
//   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DTAVREL_BENCH=ON
//   cmake --build build/rel --target mp4_fix_bench && build/rel/mp4_fix_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "fixture.h"
#include "mp4/tail.h"
#include "mp4/fix.h"

namespace tavrel {
namespace {

enum Shape { kTypical = 0, kPathological = 1 };

// Zeroes every hundredth duration the way the recorder does: the sample
// keeps its data, the next one takes over its time.
void ZeroOneInHundred(std::vector<uint32_t>* deltas) {
  std::vector<uint32_t>& d = *deltas;
  for (size_t i = 50; i + 1 < d.size(); i += 100) {
    d[i + 1] += d[i];
    d[i] = 0;
  }
}

test::RecordingPlan Plan(Shape shape, int hours) {
  test::RecordingPlan s = test::DeviceRecording(hours * 3600.0);
  if (shape == kTypical) {
    ZeroOneInHundred(&s.video_deltas);
    ZeroOneInHundred(&s.audio_deltas);
    return s;
  }
  // One tick, zero, one tick, zero, ...: no neighbour can ever lend, and the
  // two ends hold enough for every zero.
  std::vector<uint32_t>& d = s.video_deltas;
  for (size_t i = 0; i < d.size(); i++) d[i] = i % 2 == 1 ? 0 : 1;
  d.front() = d.back() = static_cast<uint32_t>(d.size() / 4 + 2);
  return s;
}

struct Input {
  Bytes moov;
  int64_t samples = 0;
};

const Input& InputFor(Shape shape, int hours) {
  static std::map<std::pair<int, int>, Input> cache;
  auto key = std::make_pair(static_cast<int>(shape), hours);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  test::RecordingPlan plan = Plan(shape, hours);
  Input in;
  in.moov = test::BuildMoov(plan, 4096);
  in.samples = static_cast<int64_t>(plan.video_deltas.size() + plan.audio_deltas.size());
  return cache.emplace(key, std::move(in)).first->second;
}

void Parse(const Bytes& moov, mp4File* file) {
  mp4File source;
  source.MoovOff = 0;
  Error err = mp4RebuildFromMoov(source, moov, file);
  if (!err.ok()) {
    std::fprintf(stderr, "parse: %s\n", err.message().c_str());
    std::abort();
  }
}

// Args: shape, hours, full mode (0: minimal).
void BM_ApplyFix(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const int hours = static_cast<int>(state.range(1));
  const bool full = state.range(2) != 0;
  const Input& in = InputFor(shape, hours);
  mp4File file;
  for (auto _ : state) {
    state.PauseTiming();
    Parse(in.moov, &file);
    state.ResumeTiming();
    Error err = mp4ApplyFix(&file, !full, false, 0);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(file.Moov);
  }
  state.counters["samples"] = static_cast<double>(in.samples);
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(in.samples),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ApplyFix)
    ->ArgNames({"pathological", "hours", "full"})
    ->ArgsProduct({{kTypical, kPathological}, {1, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Keep freed buffers in the heap.  Otherwise glibc hands buffers of a few
  // megabytes back to the system after each iteration, and every iteration of
  // the 4-hour runs pays first-touch page faults for its fresh stts and
  // duration arrays while the 1-hour runs reuse warm memory: the comparison
  // would then measure the allocator's thresholds, not the repair.
  // --keep_malloc_defaults=1 measures with the faults.
  bool keep_defaults = false;
  for (int i = 1; i < argc; i++) {
    if (std::string_view(argv[i]) == "--keep_malloc_defaults=1") keep_defaults = true;
  }
  if (!keep_defaults) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

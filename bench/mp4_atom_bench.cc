// Tail-first opening of long recordings.
//
// A 4-hour 59.94 fps HEVC + 48 kHz AAC recording laid out as the device
// writes it (media data as a file hole, index at the end) is opened with
// mp4OpenTail and compared with merely reading its index bytes from the page
// cache.  A 4 GB file whose index precedes its media data must open in the
// same time and memory.  Heap use is measured with a counting operator new,
// which does not see the index buffer itself (AllocLargeBuffer takes it from
// the system aligned to huge pages): the peak ratio printed after the runs
// is what a parse holds beyond one copy of the index.  bench/compare
// measures the whole process's peak memory.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "mp4/tail.h"
#include "platform/fs.h"
#include "test_util.h"

// ------------------------------------------------------------ heap counting

namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  int64_t live = g_live.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}

void Release(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace tavrel {
namespace {

struct Sample {
  std::string path;
  int64_t index_off = 0;  // where the index bytes start
  int64_t index_len = 0;
};

test::TempDir* g_dir = nullptr;
Sample g_tail, g_front;
std::map<std::string, double> g_peak_ratio;

Sample Write(const std::string& name, const test::RecordingPlan& plan) {
  Sample s;
  s.path = g_dir->Join(name);
  test::Recording r = test::WriteRecording(s.path, plan);
  s.index_off = static_cast<int64_t>(r.moov_off);
  s.index_len = static_cast<int64_t>(r.moov.size());
  return s;
}

// The reference: the index bytes read into a fresh buffer.
void ReadIndex(const Sample& s) {
  File f;
  if (!OpenRead(s.path, &f).ok()) std::abort();
  std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(s.index_len)]);
  size_t got = 0;
  if (!f.ReadAt(buf.get(), static_cast<size_t>(s.index_len), s.index_off, &got).ok()) std::abort();
  benchmark::DoNotOptimize(buf.get());
}

void SetUp() {
  if (g_dir != nullptr) return;
  g_dir = new test::TempDir();
  test::RecordingPlan plan = test::DeviceRecording(4 * 3600);
  g_tail = Write("tail.mp4", plan);
  plan.moov_first = true;
  plan.video_sizes.assign(plan.video_sizes.size(), 4500);  // about 4.3 GB in all
  plan.audio_sizes.assign(plan.audio_sizes.size(), 700);
  g_front = Write("front.mp4", plan);
  ReadIndex(g_tail);
  ReadIndex(g_front);
}

void BM_ReadIndexBytes(benchmark::State& state) {
  SetUp();
  for (auto _ : state) ReadIndex(g_tail);
  state.counters["index_MB"] = static_cast<double>(g_tail.index_len) / 1e6;
}

void OpenAndMeasure(benchmark::State& state, const Sample& s, const char* name) {
  SetUp();
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t base = g_live.load();
    g_peak.store(base);
    {
      mp4File f;
      Error err = mp4OpenTail(s.path, &f);
      if (!err.ok()) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      benchmark::DoNotOptimize(f.Tracks.data());
    }
    peak = std::max(peak, g_peak.load() - base);
  }
  double ratio = static_cast<double>(peak) / static_cast<double>(s.index_len);
  state.counters["index_MB"] = static_cast<double>(s.index_len) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_index"] = ratio;
  g_peak_ratio[name] = ratio;
}

void BM_OpenTail_IndexAtEnd(benchmark::State& state) {
  OpenAndMeasure(state, g_tail, "BM_OpenTail_IndexAtEnd");
}

void BM_OpenTail_IndexBefore4GBMedia(benchmark::State& state) {
  OpenAndMeasure(state, g_front, "BM_OpenTail_IndexBefore4GBMedia");
}

// Reading plus building the box tree, without decoding the sample tables:
// shows where the time of an open goes.
void BM_ReadAndParseIndex(benchmark::State& state) {
  SetUp();
  for (auto _ : state) {
    File f;
    if (!OpenRead(g_tail.path, &f).ok()) std::abort();
    size_t n = static_cast<size_t>(g_tail.index_len);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
    size_t got = 0;
    if (!f.ReadAt(buf.get(), n, g_tail.index_off, &got).ok()) std::abort();
    mp4AtomList tree = mp4ParseAtoms(std::span<const uint8_t>(buf.get(), got), 0, got);
    benchmark::DoNotOptimize(tree.data());
  }
}

// The pass over the sample tables that every open makes to place each
// sample in the media, alone: part of BM_OpenTail_IndexAtEnd.
void BM_CheckSamples(benchmark::State& state) {
  SetUp();
  mp4File f;
  if (!mp4OpenTail(g_tail.path, &f).ok() || !f.Damage.empty()) std::abort();
  for (auto _ : state) {
    Error err = mp4CheckSamples(f.Tracks, f.Media, static_cast<uint64_t>(f.MoovOff));
    benchmark::DoNotOptimize(err);
  }
}

BENCHMARK(BM_ReadIndexBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndParseIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenTail_IndexAtEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenTail_IndexBefore4GBMedia)->Unit(benchmark::kMillisecond);

// Keeps the wall and CPU time of every run (the median when runs are
// repeated) for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times_[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Ratio of two benchmarks' times, wall and CPU; 0 when one did not run.
  std::pair<double, double> Ratio(const std::string& a, const std::string& b) const {
    auto x = times_.find(a), y = times_.find(b);
    if (x == times_.end() || y == times_.end()) return {0, 0};
    return {x->second.first / y->second.first, x->second.second / y->second.second};
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;
};

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  using namespace tavrel;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTimes against reading the index bytes (wall, CPU):\n");
  for (const char* name : {"BM_ReadAndParseIndex", "BM_OpenTail_IndexAtEnd",
                           "BM_OpenTail_IndexBefore4GBMedia"}) {
    auto [wall, cpu] = reporter.Ratio(name, "BM_ReadIndexBytes");
    if (wall > 0) std::printf("  %-32s %5.2fx %5.2fx (aim for opening: under 5x)\n", name, wall, cpu);
  }
  auto [wall, cpu] = reporter.Ratio("BM_CheckSamples", "BM_OpenTail_IndexAtEnd");
  if (wall > 0) {
    std::printf("Placing the samples / the whole open:  %5.2fx %5.2fx (aim: a small part)\n", wall,
                cpu);
  }
  for (const auto& [name, ratio] : g_peak_ratio) {
    std::printf("Peak heap / index size, %-32s %.2fx (aim: under 6x)\n", name.c_str(), ratio);
  }
  benchmark::Shutdown();
  delete g_dir;
  return 0;
}

//===- bench/ProfileBench.cpp - Writing a large trace-event profile -------===//
//
// 10^6 begin/end pairs recorded by 8 threads, then what a profiling CPU
// device's teardown does with them: collect and sort the entries, and write
// the JSON and the text table to files. Collecting alone is measured beside
// it. Recording happens once, outside the measurement.
//
//===----------------------------------------------------------------------===//
#include "init/ProfileWriter.h"
#include "platform/corvel/Profiler.h"
#include "platform/globals/NexoGlobals.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int Threads = 8;
constexpr int PairsPerThread = 1000000 / Threads;

/// The recorded profile and a private directory for its files.
struct RecordedProfile {
  RecordedProfile() {
    llvm::SmallString<128> dir;
    if (llvm::sys::fs::createUniqueDirectory("xelrt-profile-bench", dir))
      std::abort();
    directory = std::string(dir);
    Q::Corvel::Profiling::startProfiling();
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < PairsPerThread; ++i) {
          uint64_t id = Q::Corvel::Profiling::beginEvent("op", "detail", uint64_t(i % 64) * 4);
          Q::Corvel::Profiling::endEvent(id);
        }
      });
    for (std::thread &thread : threads)
      thread.join();
  }
  ~RecordedProfile() {
    Q::Init::releaseGlobalProfilerContext();
    llvm::sys::fs::remove_directories(directory);
  }
  std::string directory;
};

RecordedProfile &profile() {
  static RecordedProfile recorded;
  return recorded;
}

void BM_CollectSortWrite1MPairs(benchmark::State &state) {
  std::string base = profile().directory + "/trace";
  for (auto _ : state) {
    Q::Result<void> written = Q::Init::writeTraceFiles(base, "-");
    if (!written)
      state.SkipWithError(written.errorText());
  }
  state.SetItemsProcessed(state.iterations() * Threads * PairsPerThread);
}
BENCHMARK(BM_CollectSortWrite1MPairs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CollectSort1MPairs(benchmark::State &state) {
  (void)profile();
  Q::ProfilingDetail::GlobalProfilerContext &context = *Q::Globals::getGlobalProfilerContext();
  for (auto _ : state) {
    std::vector<Q::Init::TraceEntry> entries = Q::Init::collectTraceEntries(context);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * Threads * PairsPerThread);
}
BENCHMARK(BM_CollectSort1MPairs)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();

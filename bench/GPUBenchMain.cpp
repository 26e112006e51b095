//===- bench/GPUBenchMain.cpp - The GPU benchmarks beside their floors ----===//
//
// The main of bench-gpu, which holds every device benchmark of the GPU back
// ends and runs against the fake GPU machine in its fast mode (launches do
// nothing, copies and fills happen at once, the call log is off), so what is
// measured is the library's own cost:
//   scripts/fake-gpus.sh build/bench/bench-gpu [--benchmark_filter=REGEX]
// After the usual table it prints each figure beside its floor, the bare
// vendor calls made through the same table, and their ratio. A benchmark
// named NAMEFloor is the floor of NAME (same arguments); the few pairs named
// otherwise are listed below.
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view FloorSuffix = "Floor";

/// Figures whose floor is not named after them: {figure, floor}.
constexpr std::pair<const char *, const char *> NamedFloors[] = {
    {"BM_CudaCallTracedWrapperOff", "BM_CudaCallDirect"},
    {"BM_CompileLibraryRoad", "BM_PtxasAlone"},
    {"BM_CompileExternalRoad", "BM_PtxasAlone"},
    {"BM_CudaEnqueueEventWarmCache", "BM_CudaEnqueueEventFloor"},
    {"BM_CudaEnqueueEventWarmCacheBound", "BM_CudaEnqueueEventBoundFloor"},
    {"BM_CudaBufferCacheHit", "BM_TestDeviceBufferCacheHit"},
    {"BM_CudaLoadFunctionCacheHit", "BM_Xxh3Of64KiBBinary"},
};

/// One benchmark's seconds per iteration.
struct Figure {
  std::string function; ///< the benchmark's function name
  std::string rest;     ///< its arguments and options, as in its full name
  double seconds = 0;
};

/// The console table, and the figure/floor pairs after it.
class PairingReporter : public benchmark::ConsoleReporter {
public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // One figure per name: the mean when repeated, else the single run.
      bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.error_occurred || run.iterations == 0 || (run.run_type == Run::RT_Aggregate && !mean))
        continue;
      std::string name = run.run_name.str();
      const std::string &function = run.run_name.function_name;
      Figure &figure = figures[name];
      if (figure.function.empty())
        order.push_back(name);
      figure = {function, name.substr(function.size()), run.real_accumulated_time / run.iterations};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const std::string &name : order) {
      const Figure &figure = figures[name];
      for (const std::string &floorFunction : floorsOf(figure.function)) {
        // The floor with the figure's arguments, else one that takes none.
        auto floor = figures.find(floorFunction + figure.rest);
        if (floor == figures.end())
          floor = figures.find(floorFunction);
        if (floor == figures.end() || floor->second.seconds <= 0)
          continue;
        if (!header) {
          std::printf("\n%-56s %-44s %s\n", "Figure", "Floor", "Ratio");
          header = true;
        }
        std::printf("%-56s %-44s %.2fx\n", name.c_str(), floor->first.c_str(), figure.seconds / floor->second.seconds);
      }
    }
    std::fflush(stdout);
  }

private:
  static std::vector<std::string> floorsOf(const std::string &function) {
    std::vector<std::string> floors;
    // A captured benchmark's function name carries its case after a slash
    // ("BM_GraphBuild100/cuda"): its floor is "BM_GraphBuild100Floor/cuda".
    std::string_view base = std::string_view(function).substr(0, function.find('/'));
    std::string_view captured = std::string_view(function).substr(base.size());
    bool isFloor = base.size() >= FloorSuffix.size() && base.substr(base.size() - FloorSuffix.size()) == FloorSuffix;
    if (!isFloor)
      floors.push_back(std::string(base) + std::string(FloorSuffix) + std::string(captured));
    for (const auto &[figure, floor] : NamedFloors)
      if (function == figure)
        floors.push_back(floor);
    return floors;
  }

  std::map<std::string, Figure> figures;
  std::vector<std::string> order;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  namespace Fake = Q::Testing::FakeGpu;
  Fake::setCallLogEnabled(false);
  Fake::setFastMode(true);
  PairingReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                 : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

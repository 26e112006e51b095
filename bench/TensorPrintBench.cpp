//===- bench/TensorPrintBench.cpp - Tensor text prints beside printf ------===//
//
// One million f32 elements in the "tensor<" layout (exponent notation, six
// digits, every element) beside a printf loop writing the same numbers in
// the same notation. Both go to /dev/null through a buffered stream.
//
//===----------------------------------------------------------------------===//
#include "runtime/DType.h"
#include "runtime/TensorPrint.h"
#include "runtime/TensorShape.h"

#include "llvm/Support/raw_ostream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <vector>

namespace {

constexpr int64_t Elements = 1 << 20;

const std::vector<float> &values() {
  static std::vector<float> data = [] {
    std::vector<float> v(Elements);
    for (int64_t i = 0; i < Elements; ++i)
      v[size_t(i)] = float(i % 1000) * 0.37f - 120.5f;
    return v;
  }();
  return data;
}

// Prints the 1M-element tensor in \p style: the "tensor<" layout writes
// every element, the elided "tensor(" layout reads at most 36 whatever the size.
void printTensorValues1M(benchmark::State &state, int style) {
  const std::vector<float> &data = values();
  int64_t dims[] = {1024, 1024};
  Q::TensorShape shape(dims, 2, Q::DType::F32);
  std::error_code error;
  llvm::raw_fd_ostream out("/dev/null", error);
  for (auto _ : state) {
    Q::Result<void> printed = Q::printTensorValues(out, data.data(), data.size() * sizeof(float), shape, style, 6);
    benchmark::DoNotOptimize(printed.ok());
  }
  if (style == Q::TensorAngleStyle)
    state.SetItemsProcessed(state.iterations() * Elements);
}
BENCHMARK_CAPTURE(printTensorValues1M, Angle, Q::TensorAngleStyle)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(printTensorValues1M, Paren, Q::TensorParenStyle)->Unit(benchmark::kMicrosecond);

void BM_PrintfLoop1M(benchmark::State &state) {
  const std::vector<float> &data = values();
  std::FILE *out = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    std::fputs("tensor<1024x1024xf32> [", out);
    for (int64_t i = 0; i < Elements; ++i)
      std::fprintf(out, i ? ", %.6e" : "%.6e", double(data[size_t(i)]));
    std::fputs("]\n", out);
    std::fflush(out);
  }
  std::fclose(out);
  state.SetItemsProcessed(state.iterations() * Elements);
}
BENCHMARK(BM_PrintfLoop1M)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

//===- bench/GPUBenchOneMain.h - One main for the GPU benchmark sources ---===//
//
// Put before every source of bench-gpu (-include): each source ends with
// BENCHMARK_MAIN() so that it also builds alone; here the macro only declares
// main, which GPUBenchMain.cpp defines once for the program.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_BENCH_GPUBENCHONEMAIN_H
#define XELRT_BENCH_GPUBENCHONEMAIN_H

#include <benchmark/benchmark.h>

#undef BENCHMARK_MAIN
#define BENCHMARK_MAIN() int main(int, char **)

#endif // XELRT_BENCH_GPUBENCHONEMAIN_H

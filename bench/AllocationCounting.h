//===- bench/AllocationCounting.h - Allocations counted over a benchmark loop -*- C++ -*-===//
//
// AllocationCounting.cpp replaces the global operator new of the program it
// is linked into (once per program) and counts every call, so a benchmark can
// show that a hot path allocates nothing.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_BENCH_ALLOCATIONCOUNTING_H
#define XELRT_BENCH_ALLOCATIONCOUNTING_H

#include <benchmark/benchmark.h>

#include <cstdint>

namespace Q::Bench {

/// The calls of operator new in the process so far.
uint64_t allocationsSoFar();

/// Sets the counter "allocations" to the allocations per iteration made
/// between its construction and its destruction.
class AllocationCounter {
public:
  explicit AllocationCounter(benchmark::State &state) : state(state), before(allocationsSoFar()) {}
  ~AllocationCounter() {
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocationsSoFar() - before), benchmark::Counter::kAvgIterations);
  }
  AllocationCounter(const AllocationCounter &) = delete;
  AllocationCounter &operator=(const AllocationCounter &) = delete;

private:
  benchmark::State &state;
  uint64_t before;
};

} // namespace Q::Bench

#endif

//===- bench/AllocationCounting.cpp - A counting global operator new ------===//
#include "bench/AllocationCounting.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Counts each call of the replaced operator new with one relaxed atomic add before malloc runs,
// while both operator delete forms just free, so the count never falls and a reader subtracts two
// readings.
std::atomic<uint64_t> allocationCount{0};
} // namespace

uint64_t Q::Bench::allocationsSoFar() { return allocationCount.load(std::memory_order_relaxed); }

void *operator new(size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, so a zero size asks for one byte and null means only failure.
  if (void *memory = std::malloc(size ? size : 1))
    return memory;
  throw std::bad_alloc();
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, size_t) noexcept { std::free(memory); }

//===- test/fakes/gpu/FakeGpuAllocations.h - The memory both fake APIs hand out -*- C++ -*-===//
//
// The allocation table under the fake CUDA driver and the fake HIP runtime:
// device and host allocations are host memory the fakes track by address,
// so frees of addresses never given out fail, copies are checked against
// live ranges and a device's free memory shrinks by what it holds. Each
// table is guarded by its API's lock; the vendor files keep their entry
// points and status codes.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_FAKES_GPU_FAKEGPUALLOCATIONS_H
#define XELRT_TEST_FAKES_GPU_FAKEGPUALLOCATIONS_H

#include "test/fakes/gpu/FakeGpuVirtualMemory.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>

namespace Q::Testing::FakeGpu {

struct Allocation {
  size_t size = 0;
  bool host = false;
  int device = -1;
  /// Mapped without reserving memory rather than taken from the heap.
  bool mapped = false;
};

/// The live allocations by start address. Not locked: the caller holds its
/// API's lock.
class AllocationTable {
public:
  void add(uintptr_t address, const Allocation &allocation) { allocations[address] = allocation; }

  /// The allocation starting at \p address of the kind \p host; false when
  /// there is none.
  bool find(uintptr_t address, bool host, Allocation &found) const {
    auto it = allocations.find(address);
    if (it == allocations.end() || it->second.host != host)
      return false;
    found = it->second;
    return true;
  }
  /// As find, and the allocation is forgotten.
  bool take(uintptr_t address, bool host, Allocation &taken) {
    if (!find(address, host, taken))
      return false;
    allocations.erase(address);
    return true;
  }

  /// The allocation \p address lies in, if any.
  const Allocation *containing(uintptr_t address) const {
    auto it = allocations.upper_bound(address);
    if (it == allocations.begin())
      return nullptr;
    --it;
    return address < it->first + it->second.size ? &it->second : nullptr;
  }
  /// Whether [address, address + size) lies inside one allocation (of host
  /// memory, when \p hostOnly).
  bool holds(uintptr_t address, size_t size, bool hostOnly = false) const {
    auto it = allocations.upper_bound(address);
    if (it == allocations.begin())
      return false;
    --it;
    return (!hostOnly || it->second.host) && address + size <= it->first + it->second.size;
  }

  /// Bytes of device memory allocated on \p device.
  uint64_t deviceBytesOn(int device) const {
    uint64_t used = 0;
    for (const auto &[address, allocation] : allocations)
      if (!allocation.host && allocation.device == device)
        used += allocation.size;
    return used;
  }

private:
  std::map<uintptr_t, Allocation> allocations;
};

/// An API's status of a virtual-memory outcome.
template <typename Status>
Status statusOf(VirtualMemory::Outcome outcome, Status ok, Status outOfMemory, Status invalid) {
  switch (outcome) {
  case VirtualMemory::Outcome::Ok:
    return ok;
  case VirtualMemory::Outcome::OutOfMemory:
    return outOfMemory;
  default:
    return invalid;
  }
}

} // namespace Q::Testing::FakeGpu

#endif

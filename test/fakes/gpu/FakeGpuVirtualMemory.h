//===- test/fakes/gpu/FakeGpuVirtualMemory.h - Simulated GPU virtual memory -*- C++ -*-===//
//
// The virtual-memory bookkeeping a fake GPU runtime needs, with the vendor's
// status codes left to the runtime: address ranges reserved for real (and
// inaccessible), physical allocations by device, and mappings of the one into
// the other that become readable and writable when access is set. Code that
// touches a mapped range works; code that touches an unmapped one faults. A
// mapped allocation lives on until its last unmap, as the vendors' do.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_FAKES_GPU_FAKEGPUVIRTUALMEMORY_H
#define XELRT_TEST_FAKES_GPU_FAKEGPUVIRTUALMEMORY_H

#include "test/fakes/gpu/FakeGpuMachine.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Q::Testing::FakeGpu {

class XELRT_FAKE_GPU_API VirtualMemory {
public:
  enum class Outcome { Ok, Invalid, OutOfMemory };
  static constexpr size_t Granularity = 2u << 20;

  /// Counts its live reservations and allocations under the handle kinds
  /// \p reservationKind and \p allocationKind.
  VirtualMemory(std::string reservationKind, std::string allocationKind);

  Outcome reserve(size_t size, uintptr_t &address);
  /// Fails while a mapping lies in the range.
  Outcome freeReservation(uintptr_t address, size_t size);
  /// \p available is what \p device has left for it.
  Outcome create(size_t size, int device, uint64_t available, uintptr_t &handle);
  Outcome release(uintptr_t handle);
  Outcome map(uintptr_t address, size_t size, uintptr_t handle);
  Outcome setAccess(uintptr_t address, size_t size);
  /// The pages go back: the contents do not survive a remap.
  Outcome unmap(uintptr_t address, size_t size);

  /// Whether [address, address + size) lies inside one mapping.
  bool isMapped(uintptr_t address, size_t size);
  /// The device of the allocation mapped at \p address, or -1.
  int mappedDevice(uintptr_t address);
  /// Bytes of the physical allocations of \p device.
  uint64_t bytesOn(int device);

private:
  struct Physical {
    size_t size;
    int device;
    int mappings = 0;
    bool released = false;
  };
  struct Mapping {
    size_t size;
    uintptr_t handle;
  };

  std::string reservationKind, allocationKind;
  std::mutex mutex;
  std::map<uintptr_t, size_t> reservations;
  std::map<uintptr_t, Physical> physical;
  std::map<uintptr_t, Mapping> mappings;
  uintptr_t nextHandle = 1;
};

/// The machine's GPU indices a *_VISIBLE_DEVICES variable \p variable leaves,
/// in ordinal order: all of them when it is unset, else its entries up to the
/// first that is not a number or not one of the \p gpuCount GPUs.
XELRT_FAKE_GPU_API std::vector<int> visibleGpuOrder(const char *variable, size_t gpuCount);

} // namespace Q::Testing::FakeGpu

#endif

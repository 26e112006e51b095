//===- test/support/TestVirtualMemory.h - Address reservations and mappings for tests -*- C++ -*-===//
//
// The virtual-memory side of a test device: reservations of address ranges
// (nothing behind them: the managers never touch what they manage),
// physical handles and the mappings between them, with failures to inject
// and counts to check.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_SUPPORT_TESTVIRTUALMEMORY_H
#define XELRT_TEST_SUPPORT_TESTVIRTUALMEMORY_H

#include "runtime/Result.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace Q::Testing {

class TestVirtualMemory {
public:
  Result<uint64_t> reserve(uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    ++reserveCalls;
    if (refuseReservationsAbove && size > refuseReservationsAbove)
      return Result<uint64_t>::error("cannot reserve that much");
    uint64_t address = next;
    next += (size + (uint64_t(1) << 30)) & ~((uint64_t(1) << 30) - 1);
    reservations[address] = size;
    return address;
  }
  Result<void> free(uint64_t address, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = reservations.find(address);
    if (it == reservations.end() || it->second != size)
      return Result<void>::error("not a reservation");
    reservations.erase(it);
    return Result<void>::success();
  }
  Result<uint64_t> create(uint64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failCreate)
      return Result<uint64_t>::error("no physical memory");
    ++created;
    ++live;
    return ++lastHandle;
  }
  Result<void> release(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex);
    if (handle == 0 || handle > lastHandle)
      return Result<void>::error("unknown handle");
    --live;
    return Result<void>::success();
  }
  Result<void> map(uint64_t address, uint64_t size, uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failMapAfter >= 0 && maps >= failMapAfter)
      return Result<void>::error("cannot map");
    ++maps;
    if (mapped.count(address))
      return Result<void>::error("already mapped");
    mapped[address] = {size, handle};
    return Result<void>::success();
  }
  Result<void> unmap(uint64_t address, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = mapped.find(address);
    if (it == mapped.end() || it->second.first != size)
      return Result<void>::error("not mapped");
    mapped.erase(it);
    ++unmaps;
    return Result<void>::success();
  }

  std::mutex mutex;
  uint64_t next = uint64_t(1) << 44;
  std::map<uint64_t, uint64_t> reservations;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> mapped; // address to size and handle
  uint64_t lastHandle = 0;
  uint64_t refuseReservationsAbove = 0;
  bool failCreate = false;
  int failMapAfter = -1;
  int reserveCalls = 0, created = 0, live = 0, maps = 0, unmaps = 0;
};

/// \p Base (a device or a chunk source) with its virtual-memory calls served
/// by a TestVirtualMemory.
template <typename Base> class WithTestVirtualMemory : public Base {
public:
  using Base::Base;

  Result<uint64_t> vmmAddressReserve(uint64_t size) override { return vm.reserve(size); }
  Result<void> vmmAddressFree(uint64_t address, uint64_t size) override { return vm.free(address, size); }
  Result<uint64_t> vmmCreate(uint64_t size) override { return vm.create(size); }
  Result<void> vmmRelease(uint64_t handle) override { return vm.release(handle); }
  Result<void> vmmMapAndSetAccess(uint64_t address, uint64_t size, uint64_t handle) override {
    return vm.map(address, size, handle);
  }
  Result<void> vmmUnmap(uint64_t address, uint64_t size) override { return vm.unmap(address, size); }

  TestVirtualMemory vm;
};

} // namespace Q::Testing

#endif

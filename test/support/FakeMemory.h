//===- test/support/FakeMemory.h - Device memory for test devices -*- C++ -*-===//
//
// What the fake devices and chunk sources hand out as device memory: a
// budget, failures to inject and the live allocations to check. The memory
// is real host memory, so buffers over it can be copied; address-only memory
// hands out address ranges with nothing behind them, for the managers'
// benchmarks (a manager never touches what it manages).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_SUPPORT_FAKEMEMORY_H
#define XELRT_TEST_SUPPORT_FAKEMEMORY_H

#include "runtime/Result.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

namespace Q::Testing {

/// What stands behind the addresses a fake hands out.
enum class MemoryBacking { HostMemory, AddressOnly };

class FakeMemory {
public:
  explicit FakeMemory(uint64_t freeBytes, MemoryBacking backing = MemoryBacking::HostMemory)
      : freeBytes(freeBytes), addressOnly(backing == MemoryBacking::AddressOnly) {}
  ~FakeMemory() {
    if (!addressOnly)
      for (auto &[address, size] : live)
        std::free(reinterpret_cast<void *>(address));
  }
  FakeMemory(const FakeMemory &) = delete;
  FakeMemory &operator=(const FakeMemory &) = delete;

  /// \p size bytes, or \p injectedFailure (when not null) as the error.
  Result<uint64_t> allocate(uint64_t size, const char *injectedFailure = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    if (injectedFailure)
      return Result<uint64_t>::error(injectedFailure);
    if (size > freeBytes)
      return Result<uint64_t>::error("out of memory");
    uint64_t address;
    if (addressOnly) {
      // A gigabyte apart at least, so no two ranges touch.
      constexpr uint64_t GiB = uint64_t(1) << 30;
      address = nextAddress;
      nextAddress += (size + GiB - 1) / GiB * GiB + GiB;
    } else {
      void *memory = std::aligned_alloc(4096, (size + 4095) / 4096 * 4096);
      if (!memory)
        return Result<uint64_t>::error("host allocation failed");
      address = reinterpret_cast<uint64_t>(memory);
    }
    freeBytes -= size;
    live[address] = size;
    return address;
  }

  Result<void> release(uint64_t address) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = live.find(address);
    if (it == live.end())
      return Result<void>::error("release of an unknown address");
    freeBytes += it->second;
    if (!addressOnly)
      std::free(reinterpret_cast<void *>(address));
    live.erase(it);
    return Result<void>::success();
  }

  uint64_t available() {
    std::lock_guard<std::mutex> lock(mutex);
    return freeBytes;
  }
  size_t liveCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return live.size();
  }

  std::mutex mutex;
  uint64_t freeBytes;
  std::map<uint64_t, uint64_t> live; // address to size

private:
  bool addressOnly;
  uint64_t nextAddress = uint64_t(1) << 40;
};

} // namespace Q::Testing

#endif

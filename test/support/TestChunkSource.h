//===- test/support/TestChunkSource.h - A device's memory for tests -*- C++ -*-===//
//
// The memory side of a test device: total and free memory and the chunk
// allocation are configurable, failures can be injected, and every call is
// counted. Chunks come from FakeMemory.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_SUPPORT_TESTCHUNKSOURCE_H
#define XELRT_TEST_SUPPORT_TESTCHUNKSOURCE_H

#include "TAVRIK/lib/Driver/DeviceContext/ChunkSource.h"
#include "test/support/FakeMemory.h"
#include "test/support/TestVirtualMemory.h"

#include <mutex>
#include <string>

namespace Q::Testing {

class TestChunkSource final : public Driver::ChunkSource {
public:
  explicit TestChunkSource(std::string api = "test", int32_t id = 0, uint64_t totalMemory = uint64_t(1) << 30,
                           MemoryBacking backing = MemoryBacking::HostMemory)
      : memory(totalMemory, backing), apiName(std::move(api)), ordinal(id), totalMemory(totalMemory) {}

  llvm::StringRef api() const override { return apiName; }
  int32_t id() const override { return ordinal; }

  Result<uint64_t> chunkAlloc(uint64_t byteSize, bool) override {
    {
      std::lock_guard<std::mutex> lock(countMutex);
      ++chunkAllocCalls;
    }
    return memory.allocate(byteSize, failChunkAlloc ? "injected chunk allocation failure" : nullptr);
  }

  Result<void> chunkFree(uint64_t address, bool) override {
    {
      std::lock_guard<std::mutex> lock(countMutex);
      ++chunkFreeCalls;
    }
    return memory.release(address);
  }

  Result<Driver::MemoryInfo> getMemoryInfo() override {
    if (failMemoryInfo)
      return Result<Driver::MemoryInfo>::error("injected memory info failure");
    return Driver::MemoryInfo{totalMemory, memory.available()};
  }

  Result<uint64_t> vmmAddressReserve(uint64_t size) override { return vm.reserve(size); }
  Result<void> vmmAddressFree(uint64_t address, uint64_t size) override { return vm.free(address, size); }
  Result<uint64_t> vmmCreate(uint64_t size) override { return vm.create(size); }
  Result<void> vmmRelease(uint64_t handle) override { return vm.release(handle); }
  Result<void> vmmMapAndSetAccess(uint64_t address, uint64_t size, uint64_t handle) override {
    return vm.map(address, size, handle);
  }
  Result<void> vmmUnmap(uint64_t address, uint64_t size) override { return vm.unmap(address, size); }

  FakeMemory memory;
  TestVirtualMemory vm;
  std::string apiName;
  int32_t ordinal;
  uint64_t totalMemory;
  bool failChunkAlloc = false;
  bool failMemoryInfo = false;
  std::mutex countMutex;
  int chunkAllocCalls = 0;
  int chunkFreeCalls = 0;
  std::map<uint64_t, uint64_t> &live = memory.live; // chunk address to size
};

} // namespace Q::Testing

#endif

//===- test/support/TestChunkSource.h - A device's memory for tests -*- C++ -*-===//
//
// The memory side of a test device: total and free memory and the chunk
// allocation are configurable, failures can be injected, and every call is
// counted. Chunks are real host memory, so buffers over them can be copied.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_MEMORY_TESTCHUNKSOURCE_H
#define XELRT_TEST_MEMORY_TESTCHUNKSOURCE_H

#include "TAVRIK/lib/Driver/DeviceContext/ChunkSource.h"
#include "test/support/TestVirtualMemory.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace Q::Testing {

class TestChunkSource final : public Driver::ChunkSource {
public:
  explicit TestChunkSource(std::string api = "test", int32_t id = 0) : apiName(std::move(api)), ordinal(id) {}
  ~TestChunkSource() override {
    for (auto &[address, size] : live)
      std::free(reinterpret_cast<void *>(address));
  }

  llvm::StringRef api() const override { return apiName; }
  int32_t id() const override { return ordinal; }

  Result<uint64_t> chunkAlloc(uint64_t byteSize, bool isHost) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++chunkAllocCalls;
    lastHostFlag = isHost;
    if (failChunkAlloc)
      return Result<uint64_t>::error("injected chunk allocation failure");
    if (byteSize > freeMemory)
      return Result<uint64_t>::error("out of device memory");
    void *memory = std::aligned_alloc(4096, (byteSize + 4095) / 4096 * 4096);
    if (!memory)
      return Result<uint64_t>::error("host allocation failed");
    freeMemory -= byteSize;
    live[reinterpret_cast<uint64_t>(memory)] = byteSize;
    return reinterpret_cast<uint64_t>(memory);
  }

  Result<void> chunkFree(uint64_t address, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++chunkFreeCalls;
    auto it = live.find(address);
    if (it == live.end())
      return Result<void>::error("chunkFree of an unknown address");
    freeMemory += it->second;
    std::free(reinterpret_cast<void *>(address));
    live.erase(it);
    return Result<void>::success();
  }

  Result<Driver::MemoryInfo> getMemoryInfo() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (failMemoryInfo)
      return Result<Driver::MemoryInfo>::error("injected memory info failure");
    return Driver::MemoryInfo{totalMemory, freeMemory};
  }

  Result<uint64_t> vmmAddressReserve(uint64_t size) override { return vm.reserve(size); }
  Result<void> vmmAddressFree(uint64_t address, uint64_t size) override { return vm.free(address, size); }
  Result<uint64_t> vmmCreate(uint64_t size) override { return vm.create(size); }
  Result<void> vmmRelease(uint64_t handle) override { return vm.release(handle); }
  Result<void> vmmMapAndSetAccess(uint64_t address, uint64_t size, uint64_t handle) override {
    return vm.map(address, size, handle);
  }
  Result<void> vmmUnmap(uint64_t address, uint64_t size) override { return vm.unmap(address, size); }

  TestVirtualMemory vm;
  std::mutex mutex;
  std::string apiName;
  int32_t ordinal;
  uint64_t totalMemory = uint64_t(1) << 30;
  uint64_t freeMemory = uint64_t(1) << 30;
  bool failChunkAlloc = false;
  bool failMemoryInfo = false;
  bool lastHostFlag = false;
  int chunkAllocCalls = 0;
  int chunkFreeCalls = 0;
  std::map<uint64_t, uint64_t> live; // chunk address to size
};

} // namespace Q::Testing

#endif

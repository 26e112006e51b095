//===- test/support/TestChunkSource.h - A device's memory for tests -*- C++ -*-===//
//
// The memory side of a test device: total and free memory and the chunk
// allocation are configurable, failures can be injected, and every call is
// counted. Chunks come from FakeMemory.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_SUPPORT_TESTCHUNKSOURCE_H
#define XELRT_TEST_SUPPORT_TESTCHUNKSOURCE_H

#include "TAVRIK/lib/Driver/DeviceContext/Memory/ChunkSource.h"
#include "test/support/FakeMemory.h"
#include "test/support/TestVirtualMemory.h"

#include <mutex>
#include <string>

namespace Q::Testing {

class TestChunkSource final : public WithTestVirtualMemory<Driver::ChunkSource> {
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

  FakeMemory memory;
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

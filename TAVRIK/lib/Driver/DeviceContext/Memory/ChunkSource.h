//===- TAVRIK/lib/Driver/DeviceContext/Memory/ChunkSource.h - Where chunks come from -*- C++ -*-===//
//
// What a memory manager needs of its device: its name for the logs, raw
// allocation and release of large chunks, and the device's memory figures.
// A device serves its managers through this narrow view, which also lets
// tests and benchmarks drive a manager without a whole device.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CHUNKSOURCE_H
#define XELRT_TAVRIK_DRIVER_CHUNKSOURCE_H

#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryInfo.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>

namespace Q::Driver {

class XELRT_API ChunkSource {
public:
  virtual ~ChunkSource();

  /// The device API name and ordinal that name the manager ("cuda", 0).
  virtual llvm::StringRef api() const = 0;
  virtual int32_t id() const = 0;

  /// Raw memory for one chunk: device memory, or pinned host memory when
  /// \p isHost.
  virtual Result<uint64_t> chunkAlloc(uint64_t byteSize, bool isHost) = 0;
  virtual Result<void> chunkFree(uint64_t address, bool isHost) = 0;
  /// The device's current memory figures.
  virtual Result<MemoryInfo> getMemoryInfo() = 0;

  // Virtual-memory management, for a manager that maps physical memory
  // under one reserved address range (its arena). Unsupported by default.
  virtual Result<uint64_t> vmmAddressReserve(uint64_t byteSize);
  virtual Result<void> vmmAddressFree(uint64_t address, uint64_t byteSize);
  /// A physical allocation handle (never 0).
  virtual Result<uint64_t> vmmCreate(uint64_t byteSize);
  virtual Result<void> vmmRelease(uint64_t handle);
  virtual Result<void> vmmMapAndSetAccess(uint64_t address, uint64_t byteSize, uint64_t handle);
  virtual Result<void> vmmUnmap(uint64_t address, uint64_t byteSize);
};

} // namespace Q::Driver

#endif

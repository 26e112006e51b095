//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerSizing.h - Budgets and chunks -*- C++ -*-===//
//
// How large a device's memory managers are, from what configuration says and
// what the device reports. Kept apart from reading the configuration so the
// arithmetic (percentages, rounding to 256 KiB, saturation) is checked on
// its own.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYMANAGERSIZING_H
#define XELRT_TAVRIK_DRIVER_MEMORYMANAGERSIZING_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Q::Driver {

/// Budgets and chunk sizes are multiples of this.
constexpr uint64_t MemoryManagerGranule = 256 * 1024;

/// The "device-context." keys of a device manager; a missing or unparsable
/// key is none.
struct DeviceMemoryManagerConfig {
  bool onlyMode = false;               // "memory_manager_only"
  std::optional<int64_t> size;         // "memory_manager_size"
  std::optional<int64_t> sizePercent;  // "memory_manager_size_percent", default 90
  std::optional<int64_t> chunkPercent; // "memory_manager_chunk_percent", default 100
  std::optional<bool> vmm;             // "memory_manager_vmm", default the device's preference
  std::optional<int64_t> vmmPageMB;    // "memory_manager_vmm_page_mb", default 256
};

/// The keys of a host manager.
struct HostMemoryManagerConfig {
  std::optional<int64_t> size;         // "host_memory_manager_size", default 16 GiB
  std::optional<int64_t> chunkPercent; // "host_memory_manager_chunk_percent", default 8
};

/// What the device says about its memory and virtual-memory support.
struct DeviceMemoryFacts {
  llvm::StringRef api;
  uint64_t freeMemory = 0;
  bool supportsVmm = false;
  bool prefersVmm = false;
  /// The granularity of virtual-memory mappings, or its error; asked only in
  /// arena mode.
  std::optional<uint64_t> vmmGranularity;
};

struct MemoryManagerSizing {
  uint64_t budget = 0;
  uint64_t chunk = 0;
  bool onlyMode = false;
  bool vmm = false;
  uint64_t vmmPageSize = 0;
  /// The line written to standard error when the configured size does not
  /// fit into free memory; empty otherwise.
  std::string warning;

  bool enabled() const { return budget != 0 && chunk != 0; }
};

/// \p value rounded up to a multiple of \p multiple (non-zero); the largest
/// such multiple when that would overflow.
XELRT_API uint64_t roundUpSaturating(uint64_t value, uint64_t multiple);

XELRT_API MemoryManagerSizing sizeDeviceMemoryManager(const DeviceMemoryManagerConfig &config,
                                                      const DeviceMemoryFacts &device);
XELRT_API MemoryManagerSizing sizeHostMemoryManager(const HostMemoryManagerConfig &config, llvm::StringRef api);

} // namespace Q::Driver

#endif

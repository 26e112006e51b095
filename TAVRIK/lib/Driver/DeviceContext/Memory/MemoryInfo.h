//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryInfo.h - Memory figures -*- C++ -*-===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYINFO_H
#define XELRT_TAVRIK_DRIVER_MEMORYINFO_H

#include <cstdint>

namespace Q::Driver {

/// Total and free memory of a device or a memory manager, in bytes.
struct MemoryInfo {
  uint64_t total = 0;
  uint64_t free = 0;
};

} // namespace Q::Driver

#endif

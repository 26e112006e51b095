//===- TAVRIK/lib/Driver/DeviceContext/Memory/DeviceGraphMemoryPool.h - A graph's own memory -*- C++ -*-===//
//
// A pair of free lists private to one device graph: memory its nodes use is
// kept by the pool for as long as the graph may replay, and never flushed
// on its own. Destroying the pool hands every block, and the ownership of
// those still in use, to the managers' root lists. A plain counted record.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICEGRAPHMEMORYPOOL_H
#define XELRT_TAVRIK_DRIVER_DEVICEGRAPHMEMORYPOOL_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Q::Driver {

class MemoryManagerFreeList;

class DeviceGraphMemoryPool : public RefCounted {
public:
  /// Numbers the pools of the process: 0, 1, 2, ...
  XELRT_API static std::atomic<uint64_t> nextId;

  XELRT_API explicit DeviceGraphMemoryPool(RCRef<DeviceContext> context);
  DeviceGraphMemoryPool(const DeviceGraphMemoryPool &) = delete;
  DeviceGraphMemoryPool &operator=(const DeviceGraphMemoryPool &) = delete;
  XELRT_API ~DeviceGraphMemoryPool();

  DeviceContext &context() const { return *owner; }
  uint64_t id() const { return poolId; }
  MemoryManagerFreeList &deviceList() const { return *deviceFreeList; }
  MemoryManagerFreeList &hostList() const { return *hostFreeList; }

private:
  RCRef<DeviceContext> owner;
  std::unique_ptr<MemoryManagerFreeList> deviceFreeList;
  std::unique_ptr<MemoryManagerFreeList> hostFreeList;
  uint64_t poolId;
};

/// Drops one reference of \p pool (null does nothing), as the graphs and
/// builders that hold it by plain pointer do.
XELRT_API void releaseGraphMemoryPool(DeviceGraphMemoryPool *pool);

} // namespace Q::Driver

#endif

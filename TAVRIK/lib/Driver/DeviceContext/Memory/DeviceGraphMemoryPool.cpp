//===- TAVRIK/lib/Driver/DeviceContext/Memory/DeviceGraphMemoryPool.cpp - A graph's own memory -===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/DeviceGraphMemoryPool.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"

#include <string>

namespace Q::Driver {

// A pool builds a device and a host free list as children of the two managers' root lists, and
// takes both down before it lets go of the context they were built on.
std::atomic<uint64_t> DeviceGraphMemoryPool::nextId{0};

// fetch_add returns the value before the addition, so the first pool gets 0 and pools made on
// several threads still get distinct numbers.
DeviceGraphMemoryPool::DeviceGraphMemoryPool(RCRef<DeviceContext> context)
    : owner(std::move(context)), poolId(nextId.fetch_add(1)) {
  MemoryManager &deviceManager = getDeviceMemoryManager(owner->device());
  MemoryManager &hostManager = *owner->device().hostMemoryManager;
  std::string id = std::to_string(poolId);
  deviceFreeList =
      std::make_unique<MemoryManagerFreeList>(owner.get(), deviceManager, &deviceManager.rootFreeList(),
                                              FreeListFlush::Never, "DeviceGraphMemoryPool(id=" + id + ", device)");
  hostFreeList =
      std::make_unique<MemoryManagerFreeList>(owner.get(), hostManager, &hostManager.rootFreeList(),
                                              FreeListFlush::Never, "DeviceGraphMemoryPool(id=" + id + ", host)");
}

DeviceGraphMemoryPool::~DeviceGraphMemoryPool() {
  hostFreeList.reset();
  deviceFreeList.reset();
  owner.reset();
}

// The caller must not touch the pool afterwards, since dropping the last reference deletes it.
void releaseGraphMemoryPool(DeviceGraphMemoryPool *pool) {
  if (pool && pool->dropRef())
    delete pool;
}

} // namespace Q::Driver

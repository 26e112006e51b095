//===- TAVRIK/lib/Driver/DeviceContext/MemoryManagerContext.cpp - Lists and contexts -===//
//
// What the free lists ask of their device context: direct allocation when
// the cache cannot serve, capture state, and queuing the deferred flush.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/MemoryManagerFreeList.h"

namespace Q::Driver {

Result<uint64_t> contextMemAlloc(DeviceContext &, uint64_t, int) {
  return Result<uint64_t>::error("memAlloc is not supported on this device");
}
Result<void> contextMemFree(DeviceContext &, uint64_t, int) {
  return Result<void>::error("memFree is not supported on this device");
}
bool contextIsCapturing(DeviceContext &) { return false; }
Result<void> queueFlushHandler(DeviceContext &, MemoryManagerFreeList &, int) {
  return Result<void>::error("enqueueEventHandler is not supported on this device");
}

void MemoryManager::pollSiblingFreeLists(DeviceContext *) {}

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/MemoryManagerContext.cpp - Lists and contexts -===//
//
// What the free lists ask of their device context: direct allocation when
// the cache cannot serve, capture state, the deferred flush queued as an
// event handler, and polling the handlers of sibling contexts.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/MemoryManagerFreeList.h"

#include <vector>

namespace Q::Driver {

Result<uint64_t> contextMemAlloc(DeviceContext &context, uint64_t byteSize, int kind) {
  uint64_t address = 0;
  Result<void> allocated = context.memAlloc(&address, byteSize, static_cast<AllocationKind>(kind));
  if (!allocated)
    return allocated.takeError();
  return address;
}

Result<void> contextMemFree(DeviceContext &context, uint64_t address, int kind) {
  return context.memFree(address, static_cast<AllocationKind>(kind));
}

bool contextIsCapturing(DeviceContext &context) { return context.isCapturing(); }

Result<void> contextPollEventHandlers(DeviceContext &context) { return context.pollEventHandlers(); }

Result<void> queueFlushHandler(DeviceContext &context, MemoryManagerFreeList &list, int id) {
  // The list lives as long as its context, and the context runs or drops its
  // queued handlers before it destroys its lists: the handler holds no
  // reference, so a context whose flush never became ready can still die.
  MemoryManagerFreeList *target = &list;
  return context.enqueueEventHandler([target, id] { target->runFlushHandler(id); });
}

void MemoryManager::pollSiblingFreeLists(DeviceContext *own) {
  // References are taken under the registry lock, only to contexts whose
  // count has not reached 0 (a dying context unregisters its lists through
  // the same lock, so its memory stays valid meanwhile); the polls run
  // after the lock is released, so a handler that drops the last reference
  // of a context can let it unregister.
  std::vector<RCRef<DeviceContext>> siblings;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    DeviceContext *previous = nullptr;
    for (MemoryManagerFreeList *list : registry) {
      DeviceContext *context = list->context();
      if (!context || context == own || context == previous)
        continue;
      previous = context;
      if (context->tryAddRef())
        siblings.push_back(RCRef<DeviceContext>::adopt(context));
    }
  }
  for (RCRef<DeviceContext> &context : siblings)
    (void)context->pollEventHandlers();
}

} // namespace Q::Driver

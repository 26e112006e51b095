//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerContext.cpp - Lists and contexts -===//
//
// Polling the event handlers of the contexts whose free lists share a
// manager, so their deferred flushes can hand blocks back.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"

#include <vector>

namespace Q::Driver {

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

//===- TAVRIK/lib/Driver/DeviceContext/EventHandlers.h - Event handlers -*- C++ -*-===//
//
// Work that must wait for the device (returning pinned host memory, flushing
// a memory manager) is queued on a context behind an event recorded when it is
// queued, and run in order by whichever thread next enters the driver through
// that context (DeviceContext::pollEventHandlers).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_EVENTHANDLERS_H
#define XELRT_TAVRIK_DRIVER_EVENTHANDLERS_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"

#include <cstdint>
#include <functional>

namespace Q::Driver {

class DeviceContext;

/// One queued handler.
struct EventHandlerNode {
  EventHandlerNode *next = nullptr;
  /// The context it is queued on. Not counted, or a context would keep
  /// itself alive through its own queue; DeviceContext::destroyReleased
  /// keeps the context whole until its queue is empty instead.
  DeviceContext *context = nullptr;
  RCRef<DeviceEvent> event;
  std::function<void()> handler;
  /// Owned by whoever queues it (DeviceContext::enqueueReusableEventHandler),
  /// who may queue it again as soon as its handler lets it: the queue never
  /// deletes it, and leaves it alone once its handler has started.
  bool reusable = false;
  /// Its event was recorded while the context captured a graph: it is not
  /// recorded again, a back end may treat such events apart.
  bool eventCaptured = false;
  /// How often it was queued: tells a node queued again from the same node
  /// still waiting.
  uint64_t queuings = 0;
};

} // namespace Q::Driver

#endif

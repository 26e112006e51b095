//===- TAVRIK/lib/Driver/DeviceContext/EventHandlers.cpp - Event handlers --===//
//
// The queue and the sticky asynchronous error of a DeviceContext. Two flags
// let every driver call skip both mutexes when nothing is pending: the common
// path is two acquire loads, inline in DeviceContext.h; what follows runs
// only once a flag is set.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/EventHandlers.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

namespace Q::Driver {

namespace {

/// The node's event is complete (or it has none); an error of the query is
/// reported through \p error, which is left alone otherwise.
bool isNodeReady(EventHandlerNode &node, Result<bool> &error) {
  if (!node.event)
    return true;
  Result<bool> ready = node.event->isReady();
  if (ready.ok())
    return *ready;
  error = std::move(ready);
  return false;
}

} // namespace

Result<void> DeviceContext::enqueueEventHandler(std::function<void()> handler) {
  // Refused here, where the caller can still act on it; a poll could only
  // fail far from the cause.
  if (!handler)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueEventHandler", "the event handler is empty");
  if (handlerQueueClosed.load(std::memory_order_relaxed))
    return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueEventHandler", "the context is being destroyed");

  Result<RCRef<DeviceEvent>> event = enqueueEvent();
  if (!event)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueEventHandler", event.errorText());

  auto *node = new EventHandlerNode{nullptr, this, event.takeValue(), std::move(handler)};
  appendEventHandler(node);
  return Result<void>::success();
}

Result<void> DeviceContext::enqueueReusableEventHandler(EventHandlerNode &node) {
  if (!node.handler)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueEventHandler", "the event handler is empty");
  if (handlerQueueClosed.load(std::memory_order_relaxed))
    return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueEventHandler", "the context is being destroyed");

  // The node's event is recorded again, unless it or this recording belongs
  // to a graph capture: those get an event of their own.
  bool capturing = isCapturing();
  if (node.event && !node.eventCaptured && !capturing) {
    if (Result<void> recorded = enqueueEvent(*node.event); !recorded)
      return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueEventHandler", recorded.errorText());
  } else {
    Result<RCRef<DeviceEvent>> event = enqueueEvent();
    if (!event)
      return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueEventHandler", event.errorText());
    node.event = event.takeValue();
    node.eventCaptured = capturing;
  }
  node.next = nullptr;
  node.context = this;
  node.reusable = true;
  ++node.queuings;
  appendEventHandler(&node);
  return Result<void>::success();
}

void DeviceContext::appendEventHandler(EventHandlerNode *node) {
  {
    std::lock_guard<HandlerQueueMutex> lock(handlerMutex);
    if (handlerTail)
      handlerTail->next = node;
    else
      handlerHead = node;
    handlerTail = node;
  }
  handlerPending.store(1, std::memory_order_release);
}

Result<void> DeviceContext::pollPendingEventHandlers() {
  // No handler runs while a graph is being captured: the flag stays set for
  // the first poll after the capture.
  if (isCapturing())
    return Result<void>::success();
  handlerPending.store(0, std::memory_order_release);

  std::unique_lock<HandlerQueueMutex> lock(handlerMutex);
  while (EventHandlerNode *node = handlerHead) {
    Result<bool> ready = true;
    if (!isNodeReady(*node, ready)) {
      handlerPending.store(1, std::memory_order_release);
      if (!ready.ok())
        return ready.takeError();
      break; // later handlers wait for this one, even when their events are complete
    }
    // When the queue is left empty and nothing has been queued since (a
    // queuing marks the queue pending after appending), the poll is done
    // without taking the lock again.
    if (runHead(lock) && handlerPending.load(std::memory_order_acquire) == 0)
      return Result<void>::success();
    lock.lock();
  }
  return Result<void>::success();
}

bool DeviceContext::runHead(std::unique_lock<HandlerQueueMutex> &lock) {
  EventHandlerNode *node = handlerHead;
  handlerHead = node->next;
  bool emptied = !handlerHead;
  if (emptied)
    handlerTail = nullptr;
  // The handler may queue further handlers or take other locks.
  lock.unlock();
  if (node->reusable) {
    node->handler(); // its owner may queue it again from here on
  } else {
    node->handler();
    delete node;
  }
  return emptied;
}

bool DeviceContext::finishEventHandlers() {
  bool ran = false;
  std::unique_lock<HandlerQueueMutex> lock(handlerMutex);
  while (EventHandlerNode *node = handlerHead) {
    Result<bool> ready = true;
    if (!isNodeReady(*node, ready)) {
      // The context is ending and nobody else will poll it: wait for the
      // event, then run the handler whatever the wait says (a failed device
      // leaves nothing better to do with what the handler holds).
      RCRef<DeviceEvent> event = node->event;
      uint64_t queuings = node->queuings;
      lock.unlock();
      (void)event->synchronize();
      lock.lock();
      if (handlerHead != node || node->event != event || node->queuings != queuings)
        continue; // a concurrent poll ran it
    }
    runHead(lock);
    lock.lock();
    ran = true;
  }
  handlerPending.store(0, std::memory_order_release);
  return ran;
}

bool DeviceContext::deferRelease() { return false; }

void DeviceContext::destroyReleased(DeviceContext *context) {
  // Whole until it is deleted below: it holds one reference again while it
  // finishes, so a handler may take and drop references of its own.
  context->restoreLastReference();
  for (;;) {
    if (context->deferRelease())
      return; // released again once the work queued behind this task has run
    if (!context->finishEventHandlers())
      break; // nothing ran, so nothing new was queued
  }
  // Someone may have taken a reference meanwhile (a sibling's flush poll):
  // then the last of those ends the context.
  if (context->dropRef())
    delete context;
}

void DeviceContext::drainEventHandlers() {
  EventHandlerNode *node;
  {
    std::lock_guard<HandlerQueueMutex> lock(handlerMutex);
    node = std::exchange(handlerHead, nullptr);
    handlerTail = nullptr;
  }
  handlerPending.store(0, std::memory_order_release);
  // Run in order while the events are complete; from the first that is not,
  // drop the rest: destroying a handler releases what it holds.
  bool running = true;
  while (node) {
    EventHandlerNode *next = node->next;
    Result<bool> ready = true;
    if (running && !isNodeReady(*node, ready))
      running = false;
    bool reusable = node->reusable; // its owner may queue it again once it has run
    if (running)
      node->handler();
    if (!reusable)
      delete node;
    node = next;
  }
}

void DeviceContext::drainEventHandlersAtDestruction() {
  // Only the destroying thread can reach the context now: whatever its
  // handlers try to queue on it is refused.
  handlerQueueClosed.store(true, std::memory_order_relaxed);
  drainEventHandlers();
}

void DeviceContext::setAsyncError(ErrorText error) {
  {
    std::lock_guard<std::mutex> lock(asyncErrorMutex);
    if (asyncError.ok())
      asyncError = Result<void>(std::move(error));
    // Otherwise the first error stays and this one is dropped here.
  }
  asyncErrorFlag.store(1, std::memory_order_release);
}

Result<void> DeviceContext::takeKeptAsyncError() {
  asyncErrorFlag.store(0, std::memory_order_release);
  std::lock_guard<std::mutex> lock(asyncErrorMutex);
  if (asyncError.ok())
    return Result<void>::success();
  Result<void> taken = std::move(asyncError);
  asyncError = Result<void>::success();
  return taken;
}

} // namespace Q::Driver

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
/// reported through \p error.
bool isNodeReady(EventHandlerNode &node, Result<bool> &error) {
  if (!node.event)
    return true;
  error = node.event->isReady();
  return error.ok() && *error;
}

} // namespace

Result<void> DeviceContext::enqueueEventHandler(std::function<void()> handler) {
  // Refused here, where the caller can still act on it; a poll could only
  // fail far from the cause.
  if (!handler)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueEventHandler", "the event handler is empty");

  Result<RCRef<DeviceEvent>> event = enqueueEvent();
  if (!event)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueEventHandler", event.errorText());

  auto *node = new EventHandlerNode{nullptr, this, event.takeValue(), std::move(handler)};
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (handlerTail)
      handlerTail->next = node;
    else
      handlerHead = node;
    handlerTail = node;
  }
  handlerPending.store(1, std::memory_order_release);
  return Result<void>::success();
}

Result<void> DeviceContext::pollPendingEventHandlers() {
  // No handler runs while a graph is being captured: the flag stays set for
  // the first poll after the capture.
  if (isCapturing())
    return Result<void>::success();
  handlerPending.store(0, std::memory_order_release);

  std::unique_lock<std::mutex> lock(handlerMutex);
  while (EventHandlerNode *node = handlerHead) {
    Result<bool> ready = true;
    if (!isNodeReady(*node, ready)) {
      handlerPending.store(1, std::memory_order_release);
      if (!ready.ok())
        return ready.takeError();
      break; // later handlers wait for this one, even when their events are complete
    }
    handlerHead = node->next;
    if (!handlerHead)
      handlerTail = nullptr;
    // The handler may queue further handlers or take other locks.
    lock.unlock();
    node->handler();
    delete node;
    lock.lock();
  }
  return Result<void>::success();
}

void DeviceContext::drainEventHandlers() {
  EventHandlerNode *node;
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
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
    if (running)
      node->handler();
    delete node;
    node = next;
  }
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

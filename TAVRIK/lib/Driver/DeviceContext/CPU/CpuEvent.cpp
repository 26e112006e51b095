//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuEvent.cpp - CPU events -----------===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuEvent.h"

#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

namespace Q::Driver {

CpuDeviceEvent::CpuDeviceEvent(RCRef<Device> device, Corvel::CPUDevice &cpuDevice, ChainRef chain)
    : DeviceEvent(std::move(device)), runtimeDevice(&cpuDevice), recorded(std::move(chain)) {
  runtimeDevice->addRef();
}

CpuDeviceEvent::~CpuDeviceEvent() {
  recorded.reset();
  // The last reference tears the runtime device down.
  runtimeDevice->release();
}

ChainRef CpuDeviceEvent::chain() const {
  std::lock_guard<std::mutex> lock(chainMutex);
  return recorded.copy();
}

void CpuDeviceEvent::record(ChainRef chain) {
  {
    std::lock_guard<std::mutex> lock(chainMutex);
    std::swap(recorded, chain);
  }
  // The old chain is released outside the lock: its last release frees it.
}

Result<void> CpuDeviceEvent::synchronize() {
  ChainRef waited = chain();
  // Recorded behind the calling task by the task's own context: the wait
  // would never end.
  if (waited.waitsForCaller())
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "synchronize",
                              "a task cannot wait for an event recorded behind it on its own context");
  waited.wait();
  return Result<void>::success();
}

Result<bool> CpuDeviceEvent::isReady() {
  ChainRef polled = chain();
  return polled && polled->isReady();
}

} // namespace Q::Driver

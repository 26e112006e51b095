//===- TAVRIK/lib/Driver/DeviceContext/CpuEvent.cpp - CPU events -----------===//
#include "TAVRIK/lib/Driver/DeviceContext/CpuEvent.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"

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
  chain().wait(*runtimeDevice->executor);
  return Result<void>::success();
}

Result<bool> CpuDeviceEvent::isReady() {
  ChainRef polled = chain();
  return polled && polled->isReady();
}

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuEvent.h - CPU events -*- C++ -*-===//
//
// An event of a CPU context holds the context's chain value as it was when
// the event was recorded: the event is complete once that chain is. The
// chain is read and replaced under the event's own lock, and readers take a
// counted reference, so an event may be recorded again while other threads
// poll or wait for it.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CPUEVENT_H
#define XELRT_TAVRIK_DRIVER_CPUEVENT_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "runtime/CPUDevice.h"
#include "runtime/ChainRef.h"

#include <mutex>

namespace Q::Driver {

using Corvel::ChainRef;

class XELRT_API CpuDeviceEvent final : public DeviceEvent {
public:
  /// \p cpuDevice gains a reference; \p chain (may be null) is taken over.
  CpuDeviceEvent(RCRef<Device> device, Corvel::CPUDevice &cpuDevice, ChainRef chain);
  ~CpuDeviceEvent() override;

  /// Blocks until the recorded work has run.
  Result<void> synchronize() override;
  /// False while nothing was recorded.
  Result<bool> isReady() override;

  /// The recorded chain with one more reference (null when none).
  ChainRef chain() const;
  /// Records \p chain in place of the old one.
  void record(ChainRef chain);

private:
  Corvel::CPUDevice *runtimeDevice; // one reference
  mutable std::mutex chainMutex;
  ChainRef recorded;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuStream.h - CPU streams -*- C++ -*-===//
//
// A CPU context has one implicit stream, its chain of tasks; its stream
// objects are thin handles onto that chain and add no ordering of their own.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CPUSTREAM_H
#define XELRT_TAVRIK_DRIVER_CPUSTREAM_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"

namespace Q::Driver {

class XELRT_API CpuDeviceStream final : public DeviceStream {
public:
  explicit CpuDeviceStream(RCRef<DeviceContext> context) : DeviceStream(std::move(context)) {}

  /// Waits for everything queued on the context: the stream is the context's
  /// chain, so work queued through it is pending until that chain completes.
  Result<void> synchronize() override;
  Result<RCRef<DeviceEvent>> enqueueEvent() override;
  Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                         uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                         const LaunchAttribute *attributes, uint32_t attributeCount,
                                         void **args) override;
  Result<void> eventRecord(DeviceEvent &event) override;
  Result<void> waitEvent(DeviceEvent &event, unsigned flags) override;
  Result<void> enqueueWaitForEvent(DeviceEvent &event) override;
  uint64_t nativeHandle() override;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuStream.cpp - CPU streams ---------===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuStream.h"

#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

namespace Q::Driver {

// Stream operations of the CPU context, of which only waiting reaches the context; the event and
// launch calls return a driver error without reading their arguments. A caller must therefore
// check each Result, since after such an error nothing was queued, recorded or waited for and the
// context's chain is unchanged. The wait is the context's own, so it also covers work queued
// directly on the context or before this stream object was made, and its error is passed on as it
// is.
Result<void> CpuDeviceStream::synchronize() {
  // Answering at once would report copies still queued on the chain as done.
  return context().synchronize();
}

Result<RCRef<DeviceEvent>> CpuDeviceStream::enqueueEvent() {
  return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueEvent", "Unimplemented");
}

Result<void> CpuDeviceStream::enqueueFunctionExecDirect(DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t,
                                                        uint32_t, uint32_t, uint32_t, const LaunchAttribute *, uint32_t,
                                                        void **) {
  return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueFunctionExecDirect", "Unimplemented");
}

Result<void> CpuDeviceStream::eventRecord(DeviceEvent &) {
  return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "eventRecord", "Unimplemented");
}

Result<void> CpuDeviceStream::waitEvent(DeviceEvent &, unsigned) {
  return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "waitEvent", "Unimplemented");
}

Result<void> CpuDeviceStream::enqueueWaitForEvent(DeviceEvent &) {
  return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueWaitForEvent", "Unimplemented");
}

// The answer is 0 for every CPU stream, so the value cannot tell two streams or their contexts
// apart.
uint64_t CpuDeviceStream::nativeHandle() { return 0; }

} // namespace Q::Driver

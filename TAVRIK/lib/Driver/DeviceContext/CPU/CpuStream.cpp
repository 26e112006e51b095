//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuStream.cpp - CPU streams ---------===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuStream.h"

#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

namespace Q::Driver {

namespace {
ErrorText unimplemented(int line, const char *function) {
  return makeDriverError(CpuDeviceContextSource, line, function, "Unimplemented");
}
} // namespace

Result<void> CpuDeviceStream::synchronize() {
  // Answering at once would report copies still queued on the chain as done.
  return context().synchronize();
}

Result<RCRef<DeviceEvent>> CpuDeviceStream::enqueueEvent() { return unimplemented(__LINE__, "enqueueEvent"); }

Result<void> CpuDeviceStream::enqueueFunctionExecDirect(DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t,
                                                        uint32_t, uint32_t, uint32_t, const LaunchAttribute *,
                                                        uint32_t, void **) {
  return unimplemented(__LINE__, "enqueueFunctionExecDirect");
}

Result<void> CpuDeviceStream::eventRecord(DeviceEvent &) { return unimplemented(__LINE__, "eventRecord"); }

Result<void> CpuDeviceStream::waitEvent(DeviceEvent &, unsigned) { return unimplemented(__LINE__, "waitEvent"); }

Result<void> CpuDeviceStream::enqueueWaitForEvent(DeviceEvent &) {
  return unimplemented(__LINE__, "enqueueWaitForEvent");
}

uint64_t CpuDeviceStream::nativeHandle() { return 0; }

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/DeviceStream.cpp - Device streams ---===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

namespace Q::Driver {

// Supplies defaults for the stream operations a back end may leave out: host callbacks, host-value
// waits and graph capture return an error, while recording does nothing and reports nothing. A
// stream counts its context and reaches the device through it.
DeviceStream::DeviceStream(RCRef<DeviceContext> context) : owner(std::move(context)) {}

DeviceStream::~DeviceStream() = default;

Device &DeviceStream::device() const { return owner->device(); }

// The function is not called on this path, so userData remains the caller's to release.
Result<void> DeviceStream::enqueueHostFunc(void (*)(void *), void *) {
  return Result<void>::error("enqueueHostFunc is not supported on this device");
}

Result<void> DeviceStream::enqueueWaitOnHostValue(CompletionFlag &, uint64_t) {
  return Result<void>::error("enqueueWaitOnHostValue is not supported on this device");
}

Result<void> DeviceStream::beginCapture() {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "beginCapture", "graph capture not supported on this device");
}

Result<RCRef<DeviceGraph>> DeviceStream::endCapture() {
  return XELRT_DRIVER_ERROR(DeviceContextSource, "endCapture", "graph capture not supported on this device");
}

void DeviceStream::startRecording() {}

// Empty even after startRecording, so an empty list does not prove that nothing was enqueued.
std::vector<RecordedOp> DeviceStream::takeRecording() { return {}; }

} // namespace Q::Driver

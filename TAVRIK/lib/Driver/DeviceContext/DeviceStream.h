//===- TAVRIK/lib/Driver/DeviceContext/DeviceStream.h - Device streams -*- C++ -*-===//
//
// An ordered work queue of one context. The order of the virtual operations
// is fixed (callers hold base pointers).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICESTREAM_H
#define XELRT_TAVRIK_DRIVER_DEVICESTREAM_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "TAVRIK/lib/Driver/DeviceContext/RecordedOp.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include <cstdint>
#include <vector>

namespace Q::Driver {

class CompletionFlag;
class Device;
class DeviceContext;
class DeviceEvent;
class DeviceFunction;
class DeviceGraph;
struct LaunchAttribute;

class XELRT_API DeviceStream : public RefCounted {
public:
  virtual ~DeviceStream();

  virtual Result<void> synchronize() = 0;
  virtual Result<RCRef<DeviceEvent>> enqueueEvent() = 0;
  /// As DeviceContext::enqueueFunctionExecDirect, on this stream.
  virtual Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY,
                                                 uint32_t gridZ, uint32_t blockX, uint32_t blockY, uint32_t blockZ,
                                                 uint32_t sharedMemBytes, const LaunchAttribute *attributes,
                                                 uint32_t attributeCount, void **args) = 0;
  virtual Result<void> eventRecord(DeviceEvent &event) = 0;
  virtual Result<void> waitEvent(DeviceEvent &event, unsigned flags) = 0;
  virtual Result<void> enqueueWaitForEvent(DeviceEvent &event) = 0;
  virtual Result<void> enqueueHostFunc(void (*function)(void *), void *userData);
  /// Later work waits until \p flag holds \p value.
  virtual Result<void> enqueueWaitOnHostValue(CompletionFlag &flag, uint64_t value);
  /// The native stream handle, 0 where there is none.
  virtual uint64_t nativeHandle() = 0;
  virtual Result<void> beginCapture();
  virtual Result<RCRef<DeviceGraph>> endCapture();
  virtual void startRecording();
  virtual std::vector<RecordedOp> takeRecording();

  DeviceContext &context() const { return *owner; }
  Device &device() const;

protected:
  explicit DeviceStream(RCRef<DeviceContext> context);

private:
  RCRef<DeviceContext> owner;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceStream.h - HIP streams -*- C++ -*-===//
//
// A stream object over a native HIP stream it never destroys (the pool or
// the caller owns it). Its operations bind the HIP device of the stream's
// context for the call.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPDEVICESTREAM_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPDEVICESTREAM_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"

#include "llvm/ADT/StringRef.h"

namespace Q::Driver {

class HIPDeviceContext;

class XELRT_API HIPDeviceStream final : public DeviceStream {
public:
  /// \p graphDumpDir: the "device-context.log_graph_capture" folder, which
  /// stays for the process.
  HIPDeviceStream(RCRef<DeviceContext> context, hipStream_t stream, llvm::StringRef graphDumpDir);

  Result<void> synchronize() override;
  Result<RCRef<DeviceEvent>> enqueueEvent() override;
  Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                         uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                         const LaunchAttribute *attributes, uint32_t attributeCount,
                                         void **args) override;
  Result<void> eventRecord(DeviceEvent &event) override;
  Result<void> waitEvent(DeviceEvent &event, unsigned flags) override;
  Result<void> enqueueWaitForEvent(DeviceEvent &event) override;
  /// \p function runs later on a thread of the runtime, where it must not
  /// call the runtime.
  Result<void> enqueueHostFunc(void (*function)(void *), void *userData) override;
  Result<void> enqueueWaitOnHostValue(CompletionFlag &flag, uint64_t value) override;
  uint64_t nativeHandle() override;
  Result<void> beginCapture() override;
  /// The captured graph; written as hip_graph_<n>.dot into the dump folder
  /// when one is configured.
  Result<RCRef<DeviceGraph>> endCapture() override;
  void startRecording() override;
  std::vector<RecordedOp> takeRecording() override;

  hipStream_t native() const { return stream; }
  llvm::StringRef graphDumpDir() const { return dumpDir; }

private:
  HIPDeviceContext &hipContext() const;

  hipStream_t stream;
  llvm::StringRef dumpDir;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceStream.h - CUDA streams -*- C++ -*-===//
//
// A stream object over a native CUDA stream it never destroys (the pool or
// the caller owns it). Its operations make the primary context of the
// stream's device current for the call.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICESTREAM_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICESTREAM_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"

#include "llvm/ADT/StringRef.h"

namespace Q::Driver {

class CUDADeviceContext;

class XELRT_API CUDADeviceStream final : public DeviceStream {
public:
  /// \p graphDumpDir: the "device-context.log_graph_capture" folder, which
  /// stays for the process.
  CUDADeviceStream(RCRef<DeviceContext> context, CUstream stream, llvm::StringRef graphDumpDir);

  Result<void> synchronize() override;
  Result<RCRef<DeviceEvent>> enqueueEvent() override;
  Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                         uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                         const LaunchAttribute *attributes, uint32_t attributeCount,
                                         void **args) override;
  Result<void> eventRecord(DeviceEvent &event) override;
  Result<void> waitEvent(DeviceEvent &event, unsigned flags) override;
  Result<void> enqueueWaitForEvent(DeviceEvent &event) override;
  /// \p function runs later on a thread of the driver, where it must not
  /// call the driver.
  Result<void> enqueueHostFunc(void (*function)(void *), void *userData) override;
  Result<void> enqueueWaitOnHostValue(CompletionFlag &flag, uint64_t value) override;
  uint64_t nativeHandle() override;
  /// Relaxed-mode capture of the work enqueued from now on.
  Result<void> beginCapture() override;
  /// The captured graph, written as a dot file when a dump folder is set.
  Result<RCRef<DeviceGraph>> endCapture() override;
  void startRecording() override;
  std::vector<RecordedOp> takeRecording() override;

  CUstream native() const { return stream; }
  /// The "device-context.log_graph_capture" folder.
  llvm::StringRef graphDumpDir() const { return dumpDir; }

private:
  CUDADeviceContext &cudaContext() const;

  CUstream stream;
  llvm::StringRef dumpDir;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h - CUDA contexts -*- C++ -*-===//
//
// The DeviceContext of a CUDA device: the device's primary context and one
// stream of a pool shared with the contexts getStream makes from it. Every
// operation follows one call discipline, in this order where it applies:
// take the sticky asynchronous error, make the primary context current
// (unless this thread is bound to the context), run the ready event handlers,
// make the driver call, record it when the stream records, and synchronise
// in device-sync mode unless the stream is capturing a graph.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICECONTEXT_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICECONTEXT_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDAStreamPool.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"

#include <optional>

namespace Q::Driver {

class XELRT_API CUDADeviceContext final : public DeviceContext {
public:
  /// A context on \p device working on stream \p streamIndex of \p pool,
  /// whose reference it takes over. The index exists.
  CUDADeviceContext(RCRef<CUDADevice> device, RCRef<CUDAStreamPool> pool, uint32_t streamIndex);
  /// Drops the pool (the last holder destroys it and its streams).
  ~CUDADeviceContext() override;

  Result<RCRef<CompletionFlag>> allocateCompletionFlag() override;
  Result<void> freeCompletionFlag(void *hostPointer) override;
  Result<void> registerHostMemory(void *pointer, uint64_t byteSize) override;
  Result<void> unregisterHostMemory(void *pointer) override;
  bool isDevicePointer(uint64_t address) override;
  Result<void> enqueueCopyToDevice(uint64_t deviceAddress, const void *hostSource, uint64_t byteCount) override;
  /// One driver call when the driver offers batches, else one copy each.
  Result<void> enqueueBatchCopyToDevice(llvm::ArrayRef<uint64_t> deviceAddresses,
                                        llvm::ArrayRef<const void *> hostSources,
                                        llvm::ArrayRef<uint64_t> byteCounts) override;
  Result<void> enqueueCopyFromDevice(void *hostDestination, uint64_t deviceAddress, uint64_t byteCount) override;
  Result<void> enqueueSetMemory(uint64_t address, uint64_t byteCount, uint64_t value, uint32_t valueSize) override;
  using DeviceContext::loadFunction;
  Result<RCRef<DeviceFunction>> loadFunction(llvm::StringRef moduleName, llvm::StringRef functionName,
                                             llvm::StringRef binary, int32_t maxDynamicSharedBytes,
                                             llvm::StringRef debugLevel, int32_t optimizationLevel) override;
  Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                         uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                         const LaunchAttribute *attributes, uint32_t attributeCount,
                                         void **args) override;
  std::optional<uint64_t> defaultStreamNativeHandle() override;
  Result<RCRef<DeviceStream>> defaultStream() override;
  /// A CUDADeviceGraphBuilder on this context.
  Result<RCRef<DeviceGraphBuilder>> createGraphBuilder() override;
  int32_t numStreams() override;
  Result<void> streamPriorityRange(int *least, int *greatest) override;
  Result<RCRef<DeviceStream>> createStream(int priority) override;
  /// A stream object on \p nativeHandle, which the library never destroys.
  Result<RCRef<DeviceStream>> createExternalStream(uint64_t nativeHandle) override;
  Result<RCRef<DeviceContext>> getStream(int32_t streamId) override;
  Result<void> synchronize() override;
  Result<RCRef<DeviceEvent>> enqueueEvent() override;
  Result<void> enqueueEvent(DeviceEvent &event) override;
  /// eventCreate(false).
  Result<RCRef<DeviceEvent>> eventCreate() override;
  /// A new event, not recorded; timed when \p enableTiming.
  Result<RCRef<DeviceEvent>> eventCreate(bool enableTiming);
  Result<void> enqueueWaitFor(DeviceEvent &event) override;
  Result<void> enqueueWaitFor(DeviceContext &other) override;
  Result<RCRef<DeviceTimer>> startTimer() override;
  Result<int64_t> stopTimer(DeviceTimer &timer) override;
  Result<void> occupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, DeviceFunction &function, int blockSize,
                                                         size_t dynamicSharedBytes) override;
  bool isCapturing() override;
  Result<MemoryInfo> getDeviceMemoryInfo() override;
  /// Kinds 1 (pinned host) and 2 (device); kind 3 and unknown kinds fail.
  Result<void> memAlloc(uint64_t *address, uint64_t byteSize, AllocationKind kind) override;
  /// Host memory at once; device memory once the stream has passed this
  /// point (at once while the stream captures a graph).
  Result<void> memFree(uint64_t address, AllocationKind kind) override;
  Result<void> memCopyDtoD(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset, uint64_t byteCount,
                           bool orderAfterSource) override;
  Result<MappedRegion> memmapFileImpl(const std::string &path) override;
  uint64_t driverContext() override;

  CUDADevice &cudaDevice() const { return static_cast<CUDADevice &>(device()); }
  const CudaDriverApi &driverApi() const { return api; }
  CUcontext nativeContext() const { return context; }
  CUstream nativeStream() const { return stream; }
  bool logsLoadFunction() const { return logLoadFunction; }
  bool logsVerbose() const { return logVerbose; }

  /// The capture state of \p stream: true only when the query succeeds and
  /// reports a capture (active or invalidated).
  static bool streamIsCapturing(const CudaDriverApi &api, CUstream stream);

  /// Step S: synchronises the stream in device-sync mode unless it captures.
  Result<void> syncIfSyncMode(const char *function);

private:
  const CudaDriverApi &api;
  CUcontext context;
  RCRef<CUDAStreamPool> streamPool;
  CUstream stream;
  bool logLoadFunction;
  bool logVerbose;
  /// "device-context.log_graph_capture", read once for the context's
  /// streams: the driver's configuration does not change in a process, and
  /// stream objects are made on hot paths.
  llvm::StringRef graphDumpDir;
};

/// Makes a context's driver context current for a scope, unless the calling
/// thread is bound to the context (then nothing is done).
class CUDAContextBinding {
public:
  explicit CUDAContextBinding(CUDADeviceContext &context) {
    if (!context.isBoundToCurrentThread())
      scope.emplace(context.driverApi(), context.nativeContext());
  }
  CUresult status() const { return scope ? scope->status() : CUDA_SUCCESS; }

private:
  std::optional<ScopedCUDAContext> scope;
};

} // namespace Q::Driver

#endif

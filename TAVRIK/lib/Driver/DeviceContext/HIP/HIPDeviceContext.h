//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h - HIP contexts -*- C++ -*-===//
//
// The DeviceContext of a HIP device: the device's ordinal and one stream of
// a pool shared with the contexts getStream makes from it. HIP has no context
// object: every operation binds the context's device as the calling thread's
// current HIP device for the call. The call discipline, where it applies:
// take the sticky asynchronous error, bind the device, run the ready event
// handlers, make the runtime call, record it when the stream records, and
// synchronise in device-sync mode unless the stream is capturing a graph.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPDEVICECONTEXT_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPDEVICECONTEXT_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPStreamPool.h"

#include <optional>

namespace Q::Driver {

class XELRT_API HIPDeviceContext final : public DeviceContext {
public:
  /// The handle of ordinal 0: what driverContext gives and what the device's
  /// setCurrentDriverContext takes back.
  static constexpr uint64_t hipDriverContextOffset = HIPDevice::ContextHandleOffset;

  /// A context on \p device working on stream \p streamIndex of \p pool,
  /// whose reference it takes over. The index exists.
  HIPDeviceContext(RCRef<HIPDevice> device, RCRef<HIPStreamPool> pool, uint32_t streamIndex);
  /// Drops the pool (the last holder destroys it and its streams).
  ~HIPDeviceContext() override;

  /// \p context as a HIP context, or null when it is of another kind.
  static HIPDeviceContext *cast(DeviceContext &context);

  Result<RCRef<CompletionFlag>> allocateCompletionFlag() override;
  Result<void> freeCompletionFlag(void *hostPointer) override;
  Result<void> registerHostMemory(void *pointer, uint64_t byteSize) override;
  Result<void> unregisterHostMemory(void *pointer) override;
  Result<void> enqueueCopyToDevice(uint64_t deviceAddress, const void *hostSource, uint64_t byteCount) override;
  Result<void> enqueueCopyFromDevice(void *hostDestination, uint64_t deviceAddress, uint64_t byteCount) override;
  /// Runs on the stream without the sticky error or a device bind.
  Result<void> enqueueSetMemory(uint64_t address, uint64_t byteCount, uint64_t value, uint32_t valueSize) override;
  using DeviceContext::loadFunction;
  Result<RCRef<DeviceFunction>> loadFunction(llvm::StringRef moduleName, llvm::StringRef functionName,
                                             llvm::StringRef binary, int32_t maxDynamicSharedBytes,
                                             llvm::StringRef debugLevel, int32_t optimizationLevel) override;
  Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                         uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                         const LaunchAttribute *attributes, uint32_t attributeCount,
                                         void **args) override;
  Result<void> occupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, DeviceFunction &function, int blockSize,
                                                         size_t dynamicSharedBytes) override;
  std::optional<uint64_t> defaultStreamNativeHandle() override;
  Result<RCRef<DeviceStream>> defaultStream() override;
  /// A HIPDeviceGraphBuilder on this context.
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
  bool isCapturing() override;
  Result<MemoryInfo> getDeviceMemoryInfo() override;
  /// Kinds 1 (pinned host) and 2 (device); kind 3 and unknown kinds fail.
  Result<void> memAlloc(uint64_t *address, uint64_t byteSize, AllocationKind kind) override;
  /// Host memory, or device memory at once (the runtime orders the free
  /// after the device's earlier work).
  Result<void> memFree(uint64_t address, AllocationKind kind) override;
  /// Exactly \p byteCount bytes from \p srcOffset, inside both buffers.
  Result<void> memCopyDtoD(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset, uint64_t byteCount,
                           bool orderAfterSource) override;
  Result<MappedRegion> memmapFileImpl(const std::string &path) override;
  uint64_t driverContext() override;

  HIPDevice &hipDevice() const { return static_cast<HIPDevice &>(device()); }
  const HipRuntimeApi &runtimeApi() const { return api; }
  int ordinal() const { return deviceOrdinal; }
  hipStream_t nativeStream() const { return stream; }

  /// The capture state of \p stream: true only when the query succeeds and
  /// reports a capture (active or invalidated).
  static bool streamIsCapturing(const HipRuntimeApi &api, hipStream_t stream);

  /// Step S: synchronises the stream in device-sync mode unless it captures.
  Result<void> syncIfSyncMode(const char *function);

private:
  /// Appends a copy to the stream's recording, when it records.
  void recordCopy(const char *name, uint8_t direction, uint64_t byteCount);

  const HipRuntimeApi &api;
  int32_t deviceOrdinal;
  RCRef<HIPStreamPool> streamPool;
  hipStream_t stream;
  /// "device-context.log_graph_capture", read once for the context's
  /// streams: the configuration does not change in a process.
  llvm::StringRef graphDumpDir;
};

} // namespace Q::Driver

#endif

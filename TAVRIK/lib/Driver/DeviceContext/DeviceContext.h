//===- TAVRIK/lib/Driver/DeviceContext/DeviceContext.h - Device contexts -*- C++ -*-===//
//
// A DeviceContext is an execution context on one device: a default stream,
// three free lists over the device's memory managers, the queue of event
// handlers and the sticky asynchronous error. Callers (host programs, compiled
// model code holding a "Q::RCRef<Q::Driver::DeviceContext>" value) hold base
// pointers: the count follows the vtable pointer and the order of the virtual
// operations below is fixed.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICECONTEXT_H
#define XELRT_TAVRIK_DRIVER_DEVICECONTEXT_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceAttribute.h"
#include "TAVRIK/lib/Driver/DeviceContext/HandlerQueueMutex.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryInfo.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryKind.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Q::Driver {

class CompletionFlag;
class Device;
class DeviceBuffer;
class DeviceEvent;
class DeviceFunction;
class DeviceGraphBuilder;
class DeviceStream;
class DeviceTimer;
class MemoryManagerFreeList;
struct EventHandlerNode;
struct LaunchAttribute;

/// The kind of a direct driver allocation.
enum class AllocationKind : uint8_t {
  PinnedHost = 1,
  Device = 2,
  AsyncDevice = 3,
};

/// A file mapped for a buffer: whoever holds \p owner keeps the mapping; the
/// last holder unmaps it. \p owner is null when nothing needs unmapping.
struct MappedRegion {
  std::shared_ptr<void> owner;
  uint64_t byteSize = 0;
  uint64_t address = 0;
};

class XELRT_API DeviceContext : public RefCounted {
public:
  using Attribute = DeviceAttribute;

  virtual ~DeviceContext();

  virtual Result<RCRef<DeviceBuffer>> enqueueCreateBuffer(uint64_t byteSize);
  virtual Result<RCRef<DeviceBuffer>> createHostBuffer(uint64_t byteSize);
  /// A new flag with one reference, the caller's.
  virtual Result<RCRef<CompletionFlag>> allocateCompletionFlag();
  virtual Result<void> freeCompletionFlag(void *hostPointer);
  virtual Result<void> registerHostMemory(void *pointer, uint64_t byteSize);
  virtual Result<void> unregisterHostMemory(void *pointer);
  virtual bool isDevicePointer(uint64_t address);
  virtual Result<void> enqueueCopyToDevice(uint64_t deviceAddress, const void *hostSource, uint64_t byteCount) = 0;
  /// enqueueCopyToDevice for each triple in order, up to the first error.
  virtual Result<void> enqueueBatchCopyToDevice(llvm::ArrayRef<uint64_t> deviceAddresses,
                                                llvm::ArrayRef<const void *> hostSources,
                                                llvm::ArrayRef<uint64_t> byteCounts);
  virtual Result<void> enqueueCopyFromDevice(void *hostDestination, uint64_t deviceAddress, uint64_t byteCount) = 0;
  virtual Result<void> enqueueSetMemory(uint64_t address, uint64_t byteCount, uint64_t value, uint32_t valueSize) = 0;
  /// Loads \p functionName of \p binary. \p functionName must be followed by
  /// a NUL in memory: drivers read it as a C string.
  virtual Result<RCRef<DeviceFunction>> loadFunction(llvm::StringRef moduleName, llvm::StringRef functionName,
                                                     llvm::StringRef binary, int32_t maxDynamicSharedBytes,
                                                     llvm::StringRef debugLevel, int32_t optimizationLevel) = 0;
  /// The same for callers holding C strings and a byte range.
  virtual Result<RCRef<DeviceFunction>> loadFunction(const char *moduleName, const char *functionName,
                                                     const void *binary, size_t binarySize,
                                                     int32_t maxDynamicSharedBytes, const char *debugLevel,
                                                     int32_t optimizationLevel);
  virtual Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY,
                                                 uint32_t gridZ, uint32_t blockX, uint32_t blockY, uint32_t blockZ,
                                                 uint32_t sharedMemBytes, const LaunchAttribute *attributes,
                                                 uint32_t attributeCount, void **args) = 0;
  virtual Result<void> enqueueHostFunction(void (*function)(void *), void (*done)(void *), void *userData);
  virtual Result<void> enqueueParallelTasks(void (*function)(void *), void (*done)(void *), void **items,
                                            uint64_t itemCount);
  virtual std::optional<uint64_t> defaultStreamNativeHandle();
  virtual Result<RCRef<DeviceStream>> defaultStream() = 0;
  virtual int32_t numStreams();
  virtual Result<void> streamPriorityRange(int *least, int *greatest);
  virtual Result<RCRef<DeviceStream>> createStream(int priority);
  virtual Result<RCRef<DeviceStream>> createExternalStream(uint64_t nativeHandle);
  /// A context bound to pool stream \p streamId.
  virtual Result<RCRef<DeviceContext>> getStream(int32_t streamId);
  virtual Result<RCRef<DeviceGraphBuilder>> createGraphBuilder();
  virtual Result<void> synchronize() = 0;
  /// A new event recorded now.
  virtual Result<RCRef<DeviceEvent>> enqueueEvent() = 0;
  /// Records \p event now.
  virtual Result<void> enqueueEvent(DeviceEvent &event) = 0;
  virtual Result<RCRef<DeviceEvent>> eventCreate();
  virtual Result<void> enqueueWaitFor(DeviceEvent &event) = 0;
  virtual Result<void> enqueueWaitFor(DeviceContext &other) = 0;
  virtual Result<RCRef<DeviceTimer>> startTimer() = 0;
  /// Nanoseconds since startTimer.
  virtual Result<int64_t> stopTimer(DeviceTimer &timer) = 0;
  virtual Result<int32_t> getAttribute(Attribute attribute);
  virtual Result<void> occupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, DeviceFunction &function,
                                                                 int blockSize, size_t dynamicSharedBytes);
  /// Whether the default stream is capturing a graph.
  virtual bool isCapturing();
  virtual Result<MemoryInfo> getDeviceMemoryInfo() = 0;
  /// Direct driver allocation, the memory manager's fallback.
  virtual Result<void> memAlloc(uint64_t *address, uint64_t byteSize, AllocationKind kind) = 0;
  virtual Result<void> memFree(uint64_t address, AllocationKind kind) = 0;
  virtual Result<void> memCopyDtoD(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset, uint64_t byteCount,
                                   bool orderAfterSource) = 0;
  virtual Result<MappedRegion> memmapFileImpl(const std::string &path) = 0;
  /// The native context handle, 0 where there is none.
  virtual uint64_t driverContext() = 0;
  // Operations above keep their order, which callers outside the library
  // rely on; new ones go below.
  /// For destroyReleased, once the last reference is restored: true when the
  /// back end has taken that reference and drops it again itself once its
  /// own queued work allows (the context may be gone when this returns).
  /// The base takes nothing.
  virtual bool deferRelease();

  /// The device (not counted).
  Device &device() const { return *owner; }

  /// The device memory manager's view when it caches, else the device's.
  Result<MemoryInfo> getMemoryInfo();

  /// A buffer naming \p address (all ones when \p byteSize is 0) of this
  /// context's device memory; it gives the memory back when destroyed only
  /// when it is Ownership::Owned. Never fails.
  RCRef<DeviceBuffer> createBufferOwning(void *address, uint64_t byteSize, Ownership ownership);
  /// The same for pinned host memory.
  RCRef<DeviceBuffer> createHostBufferOwning(void *address, uint64_t byteSize, Ownership ownership);
  /// A buffer over \p path mapped by memmapFileImpl; the mapping lives as
  /// long as the buffer.
  Result<RCRef<DeviceBuffer>> memmapFile(const std::filesystem::path &path);
  /// Copies \p byteCount bytes from \p src at \p srcOffset to the start of
  /// \p dst, on whichever context owns device memory.
  Result<void> enqueueCopyDeviceToDevice(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset, uint64_t byteCount,
                                         bool orderAfterSource);

  // Event handlers and the sticky asynchronous error (EventHandlers.cpp).

  /// Queues \p handler behind an event recorded now; it runs on a later
  /// pollEventHandlers once that event is complete. An empty handler is
  /// refused.
  Result<void> enqueueEventHandler(std::function<void()> handler);
  /// The same for \p node, which its caller owns and queues again once its
  /// handler has run (or the queue has dropped it): nothing is allocated,
  /// and the node's event is recorded again when it has one. \p node must
  /// not be queued already.
  Result<void> enqueueReusableEventHandler(EventHandlerNode &node);
  /// Runs, in order, the queued handlers whose events are complete, up to the
  /// first that is not. Nothing queued costs one atomic load, inline: every
  /// driver call polls.
  Result<void> pollEventHandlers() {
    if (handlerPending.load(std::memory_order_acquire) == 0)
      return Result<void>::success();
    return pollPendingEventHandlers();
  }
  /// Keeps \p error unless an error is kept already (the first one wins).
  void setAsyncError(ErrorText error);
  /// The kept error, removed; success when there is none. No error costs one
  /// atomic load, inline.
  Result<void> takeAsyncError() {
    if (asyncErrorFlag.load(std::memory_order_acquire) == 0)
      return Result<void>::success();
    return takeKeptAsyncError();
  }
  bool isSyncMode() const { return syncCounter.load(std::memory_order_relaxed) > 0; }

  /// Binds this context to the calling thread, making its native context
  /// current when it is not.
  Result<void> bindToCurrentThread();
  void unbindFromCurrentThread();
  bool isBoundToCurrentThread() const;

  // Creation (DeviceCreation.cpp).

  /// A new context on device \p id of \p api (see Device::create).
  static Result<RCRef<DeviceContext>> create(llvm::StringRef api, int id);
  /// The process's context for device \p id of \p api, made on first use and
  /// kept for the life of the process under "<device api>[<id>]".
  static Result<RCRef<DeviceContext>> getOrCreate(llvm::StringRef api, int id);

  /// Whether both contexts' default streams have the same native handle.
  bool operator==(DeviceContext &other);
  bool operator!=(DeviceContext &other) { return !(*this == other); }

  /// Ends a context whose last reference has just been dropped (RCRef calls
  /// it). Queued handlers hold no reference, so a context whose holders have
  /// all gone still ends; but it is destroyed only once its queue is empty:
  /// each handler runs after its event completes, against the whole context
  /// (a handler may queue more, such as the flush a host release queues). A
  /// back end may hold the end back through deferRelease (a CPU context
  /// released by one of its own tasks ends once the work queued behind that
  /// task has run).
  static void destroyReleased(DeviceContext *context);

protected:
  explicit DeviceContext(RCRef<Device> device);

  /// Runs the queued handlers whose events are complete and drops the rest,
  /// for a context deleted without destroyReleased. The base destructor
  /// calls it; a subclass may call it first in its own destructor, while
  /// its handlers can still queue work on it.
  void drainEventHandlers();

private:
  Result<void> pollPendingEventHandlers();
  /// Appends \p node to the queue and marks the queue pending.
  void appendEventHandler(EventHandlerNode *node);
  /// Unlinks the head handler, releases \p lock (the queue's) and runs it;
  /// true when the queue was left empty.
  bool runHead(std::unique_lock<HandlerQueueMutex> &lock);
  Result<void> takeKeptAsyncError();
  /// Waits for the queued handlers' events and runs every handler, including
  /// those queued meanwhile; true when any ran.
  bool finishEventHandlers();
  /// drainEventHandlers from the base destructor: a handler can no longer
  /// queue anything on this context.
  void drainEventHandlersAtDestruction();

  RCRef<Device> owner;
  /// Unique for the process: tells this context from an earlier one at the
  /// same address in a thread's binding.
  uint64_t bindingSerial;

public:
  // The free lists over the device's memory managers, made and destroyed by
  // the memory-manager code; owned by the context.
  std::unique_ptr<MemoryManagerFreeList> freeList;
  std::unique_ptr<MemoryManagerFreeList> hostFreeList;
  std::unique_ptr<MemoryManagerFreeList> graphFreeList;

private:
  std::atomic<int32_t> syncCounter{0};

  std::atomic<int32_t> asyncErrorFlag{0};
  std::mutex asyncErrorMutex;
  Result<void> asyncError;

  std::atomic<int32_t> handlerPending{0};
  HandlerQueueMutex handlerMutex;
  /// Set while the base destructor drops the queued handlers: a handler can
  /// no longer queue anything on this context.
  std::atomic<bool> handlerQueueClosed{false};
  EventHandlerNode *handlerHead = nullptr;
  EventHandlerNode *handlerTail = nullptr;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.cpp - CUDA contexts -===//
//
// The record, the call discipline and every operation of the CUDA context:
// memory, completion flags, copies and fills, streams, events and timers.
// The steps of the discipline are the macros below, used in their order.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/raw_ostream.h"

namespace Q::Driver {

// A: the sticky asynchronous error, returned as it was kept.
#define XELRT_CUDA_STICKY()                                                                                            \
  do {                                                                                                                 \
    if (Result<void> sticky = takeAsyncError(); !sticky)                                                               \
      return sticky.takeError();                                                                                       \
  } while (false)
// B: the context's driver context current for the rest of the scope.
#define XELRT_CUDA_BIND(Function)                                                                                      \
  CUDAContextBinding binding(*this);                                                                                   \
  if (binding.status() != CUDA_SUCCESS)                                                                                \
  return XELRT_CUDA_CALL_ERROR(Function, binding.status())
// P: the ready event handlers.
#define XELRT_CUDA_POLL(Function)                                                                                      \
  do {                                                                                                                 \
    if (Result<void> polled = pollEventHandlers(); !polled)                                                            \
      return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, polled.errorText());                                \
  } while (false)
// D: one driver call, XELRT_CUDA_CHECK.
// S: synchronise in device-sync mode.
#define XELRT_CUDA_SYNC(Function)                                                                                      \
  do {                                                                                                                 \
    if (Result<void> synced = syncIfSyncMode(Function); !synced)                                                       \
      return synced.takeError();                                                                                       \
  } while (false)

namespace {

// Shared by memAlloc and memFree, so that both refuse a kind they do not handle with the same
// text.
constexpr const char *UnsupportedKind = "unsupported allocation kind";

// Step R, out of line: the copies and fills only ask whether their stream
// records.
[[gnu::noinline]] void recordCopy(CUstream stream, const char *name, uint8_t direction, uint64_t byteCount) {
  // The stream handle, taken as a number, is the key the record is filed under. The operation hash
  // is made from direction and byte count alone, so two copies of equal size and direction hash
  // alike whatever their addresses. Direction is 1 to the device, 2 from it and 3 between device
  // buffers.
  StreamRecorder::get().append(
      reinterpret_cast<uint64_t>(stream),
      StreamRecorder::recordCopy(name, hashCopyOp(direction, byteCount), direction, byteCount));
}

// The name is the same for each fill width; the width goes in as valueSize, both in the hash and
// in the record.
[[gnu::noinline]] void recordFill(CUstream stream, uint64_t byteCount, uint64_t value, uint32_t valueSize) {
  StreamRecorder::get().append(
      reinterpret_cast<uint64_t>(stream),
      StreamRecorder::recordFill("cuMemset", hashMemsetOp(byteCount, value, valueSize), byteCount, value, valueSize));
}

/// \p context as a CUDA context, or the driver error naming \p function.
Result<CUDADeviceContext *> asCUDAContext(DeviceContext &context, const char *function) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, which turns a
  // foreign context into an ordinary error result.
  if (auto *cuda = dynamic_cast<CUDADeviceContext *>(&context))
    return cuda;
  return XELRT_DRIVER_ERROR(CUDADeviceContextSource, function,
                            "expected a context of a CUDA device, got one of a \"" + context.device().api() +
                                "\" device");
}

} // namespace

// The order of initialisation matters: the base must hold the device before cudaDevice() can be
// asked for the driver table and the primary context. The stream is read through the member
// streamPool, since the parameter has been moved from by then, so streamPool must stay declared
// before stream in the class.
CUDADeviceContext::CUDADeviceContext(RCRef<CUDADevice> device, RCRef<CUDAStreamPool> pool, uint32_t streamIndex)
    : DeviceContext(RCRef<Device>(std::move(device))), api(cudaDevice().driverApi()), recorder(StreamRecorder::get()),
      context(cudaDevice().primaryContext()), streamPool(std::move(pool)), stream(streamPool->at(streamIndex)),
      logLoadFunction(getDeviceContextFlag("log_load_function", false)),
      logVerbose(getDeviceContextFlag("log_verbose", false)),
      graphDumpDir(getDeviceContextString("log_graph_capture", "")) {}

CUDADeviceContext::~CUDADeviceContext() {
  // Handlers still queued (a deferred free) run while the pool's streams
  // and this context can still serve them.
  drainEventHandlers();
  // This drops one reference only: contexts made by getStream share the same pool and may still be
  // using its streams.
  streamPool.reset();
}

// A failed query counts as not capturing, so callers then take their ordinary path; memFree, for
// instance, queues its free instead of issuing it at once.
bool CUDADeviceContext::streamIsCapturing(const CudaDriverApi &api, CUstream stream) {
  CUstreamCaptureStatus status = static_cast<CUstreamCaptureStatus>(0);
  return api.cuStreamIsCapturing(stream, &status) == CUDA_SUCCESS && status != 0;
}

// A bare wait for use inside other operations: unlike synchronize it looks at no sticky error,
// binds no context and polls no handlers. The given function name only labels the error.
Result<void> CUDADeviceContext::synchronizeUnlessCapturing(const char *function) {
  CUstreamCaptureStatus status = static_cast<CUstreamCaptureStatus>(0);
  if (api.cuStreamIsCapturing(stream, &status) == CUDA_SUCCESS && status != 0)
    return Result<void>::success(); // a capturing stream is never synchronised
  // The driver refuses to synchronise a stream under capture, which is why the query has to come
  // first.
  XELRT_CUDA_CHECK(function, api.cuStreamSynchronize(stream));
  return Result<void>::success();
}

//===----------------------------------------------------------------------===//
// Memory
//===----------------------------------------------------------------------===//

Result<RCRef<CompletionFlag>> CUDADeviceContext::allocateCompletionFlag() {
  // The flag is one 8-byte word of pinned host memory with two addresses, one for the host and one
  // for the device. Both go into the CompletionFlag, and freeCompletionFlag later needs the host
  // one alone.
  constexpr const char *Function = "allocateCompletionFlag";
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  XELRT_CUDA_POLL(Function);
  void *host = nullptr;
  // The flags are 1 | 2 = 3. Without DEVICEMAP the word would have no device address for the next
  // call to return.
  XELRT_CUDA_CHECK(Function, api.cuMemHostAlloc(&host, 8, /*PORTABLE | DEVICEMAP=*/3));
  CUdeviceptr deviceAddress = 0;
  // XELRT_CUDA_CHECK would return at once and leak the host word, so this failure is handled by
  // hand and the word is freed first.
  if (CUresult status = api.cuMemHostGetDevicePointer_v2(&deviceAddress, host, 0); status != CUDA_SUCCESS) {
    api.cuMemFreeHost(host);
    // The name stays null if the lookup fails too, hence the "(unknown)" fallback in the message.
    const char *name = nullptr;
    api.cuGetErrorName(status, &name);
    return makeErrorMessage(llvm::Twine("cuMemHostGetDevicePointer_v2 failed for CompletionFlag: ") +
                            (name ? name : "(unknown)"));
  }
  *static_cast<uint64_t *>(host) = 0;
  // The word is zeroed before the flag object exists, because pinned memory arrives with
  // unspecified contents and a leftover value could be taken for a signal.
  return RCRef<CompletionFlag>::adopt(new CompletionFlag(*this, host, deviceAddress));
}

// Takes the host address returned by cuMemHostAlloc. The device address is a mapping of the same
// word and goes with it.
Result<void> CUDADeviceContext::freeCompletionFlag(void *hostPointer) {
  constexpr const char *Function = "freeCompletionFlag";
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  XELRT_CUDA_POLL(Function);
  XELRT_CUDA_CHECK(Function, api.cuMemFreeHost(hostPointer));
  return Result<void>::success();
}

// Page-locks memory the caller already owns; ownership does not move. The caller must unregister
// it before releasing it. PORTABLE makes the pinning count for all CUDA contexts, not just this
// one.
Result<void> CUDADeviceContext::registerHostMemory(void *pointer, uint64_t byteSize) {
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND("registerHostMemory");
  XELRT_CUDA_CHECK("registerHostMemory", api.cuMemHostRegister_v2(pointer, byteSize, /*PORTABLE=*/1));
  return Result<void>::success();
}

// The pointer must be the same base address that was given to registerHostMemory; the driver
// accepts no address from inside the range.
Result<void> CUDADeviceContext::unregisterHostMemory(void *pointer) {
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND("unregisterHostMemory");
  XELRT_CUDA_CHECK("unregisterHostMemory", api.cuMemHostUnregister(pointer));
  return Result<void>::success();
}

// True only for device memory that lives on this context's own device. An address on another GPU
// gives false, as do host memory, null and a failed query.
bool CUDADeviceContext::isDevicePointer(uint64_t address) {
  if (address == 0)
    return false;
  // Both start at values that cannot pass the test below. The driver may also report success for
  // an address it does not know, so the values have to be checked and not just the status.
  unsigned memoryType = 1;
  int ordinal = -1;
  // The driver writes the answer to attributes[i] through values[i], so the two arrays must keep
  // the same order: memory type first, ordinal second.
  CUpointer_attribute attributes[] = {static_cast<CUpointer_attribute>(2), static_cast<CUpointer_attribute>(9)};
  void *values[] = {&memoryType, &ordinal};
  return api.cuPointerGetAttributes(2, attributes, values, address) == CUDA_SUCCESS && memoryType == 2 &&
         ordinal == device().id();
}

// *address is written only on success. The kind used here must be passed to memFree again, because
// host and device memory are released by different driver calls.
Result<void> CUDADeviceContext::memAlloc(uint64_t *address, uint64_t byteSize, AllocationKind kind) {
  constexpr const char *Function = "memAlloc";
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  // Handlers are polled inside the supported cases, so a refused kind runs none of them.
  switch (kind) {
  case AllocationKind::PinnedHost: {
    XELRT_CUDA_POLL(Function);
    void *host = nullptr;
    XELRT_CUDA_CHECK(Function, api.cuMemAllocHost_v2(&host, byteSize));
    *address = reinterpret_cast<uint64_t>(host);
    return Result<void>::success();
  }
  case AllocationKind::Device: {
    // Polling comes before the allocation because ready handlers include the deferred frees of
    // memFree, and the memory they give back can then serve this request.
    XELRT_CUDA_POLL(Function);
    CUdeviceptr pointer = 0;
    XELRT_CUDA_CHECK(Function, api.cuMemAlloc_v2(&pointer, byteSize));
    *address = pointer;
    return Result<void>::success();
  }
  case AllocationKind::AsyncDevice:
    return Result<void>::error("Async allocation is not supported for CUDA devices");
  }
  // Nothing allocated must never read as success.
  return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, UnsupportedKind);
}

// Host memory is released during the call. Device memory is normally released later by a queued
// handler, so that work already on the stream can still use the buffer.
Result<void> CUDADeviceContext::memFree(uint64_t address, AllocationKind kind) {
  constexpr const char *Function = "memFree";
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  if (kind == AllocationKind::PinnedHost) {
    XELRT_CUDA_POLL(Function);
    XELRT_CUDA_CHECK(Function, api.cuMemFreeHost(reinterpret_cast<void *>(address)));
    return Result<void>::success();
  }
  // Only device memory remains: anything else was never allocated here.
  if (kind != AllocationKind::Device)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, UnsupportedKind);
  // A capturing stream records its work instead of running it, so there is no completion for a
  // deferred free to wait for. The free is issued directly.
  if (streamIsCapturing(api, stream)) {
    XELRT_CUDA_CHECK(Function, api.cuMemFree_v2(address));
    return Result<void>::success();
  }
  // Freed once the stream has passed this point. The handler needs no
  // count: a context runs its queued handlers before it goes. A failure
  // there (binding included) becomes the context's sticky error, reported by
  // its next operation, instead of ending the process.
  Result<void> queued = enqueueEventHandler([this, address] {
    // The handler runs after memFree's own binding has ended, so it must make the context current
    // itself. A failed binding skips the free, and its status is reported by the same path as a
    // failed free.
    CUDAContextBinding bound(*this);
    CUresult status = bound.status();
    if (status == CUDA_SUCCESS)
      status = api.cuMemFree_v2(address);
    if (status != CUDA_SUCCESS)
      setAsyncError(XELRT_CUDA_CALL_ERROR("operator()", status));
  });
  // With no handler queued, nothing will free the buffer later, so the caller has to hear of it.
  if (!queued)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, queued.errorText());
  return Result<void>::success();
}

// Waits for this stream's queued work, then asks the device. No handlers are polled here, so a
// buffer whose deferred free has not run yet still counts as used.
Result<MemoryInfo> CUDADeviceContext::getDeviceMemoryInfo() {
  constexpr const char *Function = "getDeviceMemoryInfo";
  {
    // The inner block ends the binding before the device is queried.
    XELRT_CUDA_BIND(Function);
    XELRT_CUDA_CHECK(Function, api.cuStreamSynchronize(stream));
  }
  return device().getMemoryInfo();
}

uint64_t CUDADeviceContext::driverContext() { return reinterpret_cast<uint64_t>(context); }

//===----------------------------------------------------------------------===//
// Copies and fills
//===----------------------------------------------------------------------===//

Result<void> CUDADeviceContext::enqueueCopyToDevice(uint64_t deviceAddress, const void *hostSource,
                                                    uint64_t byteCount) {
  constexpr const char *Function = "enqueueCopyToDevice";
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  // The copy may still be reading when this returns, so pinned source memory must stay allocated
  // and unchanged until the stream has passed this point.
  XELRT_CUDA_CHECK(Function, api.cuMemcpyHtoDAsync_v2(deviceAddress, hostSource, byteCount, stream));
  // Reached only once the driver has accepted the copy, so a failed call leaves no record.
  if (isRecording(stream))
    recordCopy(stream, "cuMemcpyHtoD", 1, byteCount);
  XELRT_CUDA_SYNC(Function);
  return Result<void>::success();
}

Result<void> CUDADeviceContext::enqueueBatchCopyToDevice(llvm::ArrayRef<uint64_t> deviceAddresses,
                                                         llvm::ArrayRef<const void *> hostSources,
                                                         llvm::ArrayRef<uint64_t> byteCounts) {
  constexpr const char *Function = "enqueueBatchCopyToDevice";
  // An empty batch returns before the sticky check: it succeeds even with an error pending, and
  // that error stays for the next operation.
  if (deviceAddresses.empty())
    return Result<void>::success();
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  // The destination list sets the count and the other two must match it. Lists of 3, 3 and 2
  // entries are refused with "(3, 3, 2)" in the message, before any copy is queued.
  size_t count = deviceAddresses.size();
  // Reading past a shorter list would copy from or with garbage.
  if (hostSources.size() != count || byteCounts.size() != count)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function,
                              "the destination, source and size lists differ in length (" + llvm::Twine(count) + ", " +
                                  llvm::Twine(hostSources.size()) + ", " + llvm::Twine(byteCounts.size()) + ")");
  // The batch call is an optional driver entry, null where the driver lacks it. The other branch
  // then does the same work with one call per copy.
  if (api.entries.cuMemcpyBatchAsync) {
    std::vector<CUdeviceptr> destinations(deviceAddresses.begin(), deviceAddresses.end());
    std::vector<CUdeviceptr> sources(count);
    // The batch call has a single address type for both sides, so host pointers are passed as
    // CUdeviceptr values.
    for (size_t i = 0; i < count; ++i)
      sources[i] = reinterpret_cast<CUdeviceptr>(hostSources[i]);
    std::vector<size_t> sizes(byteCounts.begin(), byteCounts.end());
    // STREAM order means the sources are read when the stream reaches the batch, not during the
    // call, so they must stay valid until then.
    CUmemcpyAttributes attributes{static_cast<CUmemcpySrcAccessOrder>(/*STREAM=*/1), {}, {}, 0};
    // One attribute record whose start index is 0 covers each copy from the first to the last.
    size_t attributeIndex = 0, failureIndex = 0;
    XELRT_CUDA_CHECK(Function, api.cuMemcpyBatchAsync(destinations.data(), sources.data(), sizes.data(), count,
                                                      &attributes, &attributeIndex, 1, &failureIndex, stream));
  } else {
    // The first failure ends the loop and is returned; copies queued before it stay on the stream.
    for (size_t i = 0; i < count; ++i)
      XELRT_CUDA_CHECK(Function, api.cuMemcpyHtoDAsync_v2(deviceAddresses[i], hostSources[i], byteCounts[i], stream));
  }
  // One wait for the whole batch, after its last copy, rather than one per copy.
  XELRT_CUDA_SYNC(Function);
  return Result<void>::success();
}

Result<void> CUDADeviceContext::enqueueCopyFromDevice(void *hostDestination, uint64_t deviceAddress,
                                                      uint64_t byteCount) {
  constexpr const char *Function = "enqueueCopyFromDevice";
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  // hostDestination holds the data only once the stream has passed this copy. Until then the
  // memory must stay allocated and must not be read.
  XELRT_CUDA_CHECK(Function, api.cuMemcpyDtoHAsync_v2(hostDestination, deviceAddress, byteCount, stream));
  if (isRecording(stream))
    recordCopy(stream, "cuMemcpyDtoH", 2, byteCount);
  XELRT_CUDA_SYNC(Function);
  return Result<void>::success();
}

Result<void> CUDADeviceContext::enqueueSetMemory(uint64_t address, uint64_t byteCount, uint64_t value,
                                                 uint32_t valueSize) {
  constexpr const char *Function = "enqueueSetMemory";
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  // Accepts 1, 2, 4 and 8. Zero needs its own test because 0 & (0 - 1) is 0 and would pass as a
  // power of two; 6 fails since 6 & 5 is 4.
  if (LLVM_UNLIKELY(valueSize == 0 || valueSize > 8 || (valueSize & (valueSize - 1)) != 0))
    return Result<void>::error("unsupported valSize");
  // The buffer must hold whole elements: 10 bytes of 4-byte values give 10 & 3 = 2 and are
  // refused, while 12 bytes give 0.
  if (LLVM_UNLIKELY((byteCount & (valueSize - 1)) != 0)) // a power of two: no division on the hot path
    return Result<void>::error("byteSize of buffer is misaligned");
  // For 0x0000000100000002, low is 2 and high is 1. Narrower values use only the low bits, and
  // whatever lies above valueSize is dropped.
  uint32_t low = static_cast<uint32_t>(value), high = static_cast<uint32_t>(value >> 32);
  // The driver counts elements, not bytes. Sixteen bytes of an 8-byte value with equal halves
  // become 16 / 4 = 4 words, which spares the second fill needed when the halves differ.
  if (valueSize == 4 || (valueSize == 8 && low == high)) {
    // One 32-bit fill: 4 bytes, or 8 whose halves are equal.
    XELRT_CUDA_CHECK(Function, api.cuMemsetD32Async(address, low, byteCount / 4, stream));
  } else if (valueSize == 8) {
    // Two strided fills: the low half at the lower address of each element.
    XELRT_CUDA_CHECK(Function, api.cuMemsetD2D32Async(address, 8, low, 1, byteCount / 8, stream));
    // Each fill writes a column one word wide with a pitch of 8 bytes and byteCount / 8 rows. For
    // 24 bytes that is 3 rows: low at offsets 0, 8 and 16, high at 4, 12 and 20.
    XELRT_CUDA_CHECK(Function, api.cuMemsetD2D32Async(address + 4, 8, high, 1, byteCount / 8, stream));
  } else if (valueSize == 2) {
    XELRT_CUDA_CHECK(Function, api.cuMemsetD16Async(address, static_cast<uint16_t>(value), byteCount / 2, stream));
  } else {
    XELRT_CUDA_CHECK(Function, api.cuMemsetD8Async(address, static_cast<uint8_t>(value), byteCount, stream));
  }
  // One record per request, even where an 8-byte value took two driver calls.
  if (isRecording(stream))
    recordFill(stream, byteCount, value, valueSize);
  XELRT_CUDA_SYNC(Function);
  return Result<void>::success();
}

Result<void> CUDADeviceContext::memCopyDtoD(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset,
                                            uint64_t byteCount, bool orderAfterSource) {
  // The copy is queued on this context's stream, while the buffers may belong to other contexts.
  // Both must be CUDA contexts, and the destination must share this context's driver context.
  // Types and range are checked before the sticky error is looked at.
  constexpr const char *Function = "memCopyDtoD";
  Result<CUDADeviceContext *> source = asCUDAContext(src.context(), Function);
  if (!source)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "Not a CUDA device.");
  Result<CUDADeviceContext *> target = asCUDAContext(dst.context(), Function);
  if (!target)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "Not a CUDA device.");
  // Exactly the requested bytes, and only inside both buffers (no
  // wrap-around): the destination's size would read past the source.
  if (byteCount > src.byteSize() || srcOffset > src.byteSize() - byteCount || byteCount > dst.byteSize())
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function,
                              "the copy range lies outside the source or destination buffer");
  // With a 100-byte source and a 40-byte copy, srcOffset may be at most 60. Testing byteCount
  // against the source size first keeps the subtraction 100 - 40 from wrapping below zero.
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  if ((*target)->context != context)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "device context does not match context of dst");
  // Two buffers on the same stream need no events, as a stream runs its work in the order it was
  // queued.
  bool ordered = orderAfterSource && (*source)->stream != (*target)->stream;
  // Each side of the ordering: the later stream waits for an event of the
  // earlier one.
  auto order = [&](CUDADeviceContext &earlier, CUDADeviceContext &later) -> Result<void> {
    // The event marks the end of what the earlier stream holds now. It may be released when the
    // lambda returns, because the queued wait has already taken over the recorded point.
    Result<RCRef<DeviceEvent>> event = earlier.enqueueEvent();
    if (!event)
      return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, event.errorText());
    if (Result<void> waited = later.enqueueWaitFor(**event); !waited)
      return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, waited.errorText());
    return Result<void>::success();
  };
  // Holds the target's stream until the work already queued on the source's stream, such as writes
  // to src, has finished.
  if (ordered)
    if (Result<void> before = order(**source, **target); !before)
      return before;
  uint64_t n = byteCount;
  // Between different driver contexts the driver must be told which context owns each address, so
  // the peer copy names both. Within one context the plain copy is enough.
  if ((*source)->context != (*target)->context)
    XELRT_CUDA_CHECK(Function, api.cuMemcpyPeerAsync(dst.ptr(), (*target)->context, src.ptr() + srcOffset,
                                                     (*source)->context, n, stream));
  else
    XELRT_CUDA_CHECK(Function, api.cuMemcpyDtoDAsync_v2(dst.ptr(), src.ptr() + srcOffset, n, stream));
  // The reverse direction: later work on the source's stream, such as overwriting src, waits for
  // what the target's stream holds at this point.
  if (ordered)
    if (Result<void> after = order(**target, **source); !after)
      return after;
  if (isRecording(stream))
    recordCopy(stream, "cuMemcpyDtoD", 3, n);
  XELRT_CUDA_SYNC(Function);
  return Result<void>::success();
}

Result<MappedRegion> CUDADeviceContext::memmapFileImpl(const std::string &) {
  return Result<MappedRegion>::error("Unimplemented for CUDA devices");
}

//===----------------------------------------------------------------------===//
// Functions and launches
//===----------------------------------------------------------------------===//

namespace {

/// The JIT options of a debug and an optimisation level: at most the debug
/// option, then the level (never the driver's default level 4).
struct JitOptionList {
  // Parallel arrays: options[i] belongs to values[i], so entries go in through add alone. The
  // inline size of 2 fits the most that setupCompilationOptions adds.
  llvm::SmallVector<CUjit_option, 2> options;
  llvm::SmallVector<void *, 2> values;
  // The driver takes option values in void * slots but reads these as integers; the cast carries
  // the number itself and points at nothing.
  void add(unsigned option, intptr_t value) {
    options.push_back(static_cast<CUjit_option>(option));
    values.push_back(reinterpret_cast<void *>(value));
  }
};

Result<JitOptionList> setupCompilationOptions(llvm::StringRef debugLevel, int32_t optimizationLevel) {
  // Level 3 and any negative level become 4, the driver's own default, which is then left out of
  // the list. So -1 and 3 both give no level option, while 0, 1 and 2 are passed on.
  int32_t level = optimizationLevel == 3 || optimizationLevel < 0 ? 4 : optimizationLevel;
  JitOptionList list;
  // Any debug level other than "line-tables" and "full" adds no option and raises no error.
  if (debugLevel == "line-tables") {
    list.add(/*CU_JIT_GENERATE_LINE_INFO=*/13, 1);
  } else if (debugLevel == "full") {
    // This tests the mapped level: "full" with 3 passes because it has become 4, while "full" with
    // 2 is refused.
    if (level != 0 && level != 4)
      return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "setupCompilationOptions",
                                "debugLevel of \"full\" requires optimizationLevel of either '0' or '4' but got '" +
                                    llvm::Twine(level) + "'");
    list.add(/*CU_JIT_GENERATE_DEBUG_INFO=*/11, 1);
  }
  // "full" with level 0 yields two entries, 11 = 1 and 7 = 0; an empty debug level with level 2
  // yields just 7 = 2.
  if (level != 4)
    list.add(/*CU_JIT_OPTIMIZATION_LEVEL=*/7, level);
  return list;
}

} // namespace

Result<RCRef<DeviceFunction>> CUDADeviceContext::loadFunction(llvm::StringRef moduleName, llvm::StringRef functionName,
                                                              llvm::StringRef binary, int32_t maxDynamicSharedBytes,
                                                              llvm::StringRef debugLevel, int32_t optimizationLevel) {
  constexpr const char *Function = "loadFunction";
  ModuleKeyText moduleKey(moduleName, binary);
  // The key holds each setting that shapes the loaded function, so asking again with another debug
  // level or shared memory limit loads anew. The optimisation level goes in as given, before the
  // mapping in setupCompilationOptions. A hit returns before the logging, the sticky check and the
  // binding.
  ModuleCacheKeyRef lookup{moduleKey.str(), functionName, debugLevel, maxDynamicSharedBytes, optimizationLevel};
  if (RCRef<DeviceFunction> cached = cudaDevice().cachedFunction<CUDADeviceFunction, CUDAModuleFunction>(*this, lookup))
    return cached;
  // This key also owns the function name used below, so it must outlive the calls that read it.
  ModuleCacheKey key(lookup); // owned copies only when loading

  if (logLoadFunction) {
    llvm::errs() << "CUDADeviceContext::loadFunction(" << functionName;
    if (logVerbose)
      llvm::errs() << "):\n" << binary;
    else
      llvm::errs() << ")";
    llvm::errs() << "\n";
  }
  // Done before the context is bound, so a bad combination of levels never reaches the driver.
  Result<JitOptionList> jit = setupCompilationOptions(debugLevel, optimizationLevel);
  if (!jit)
    return jit.takeError();
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  XELRT_CUDA_POLL(Function);
  CUmodule module = nullptr;
  // Only the start of the image is passed, without a length. The binary must therefore carry its
  // own size, or end in a null character if it is PTX text.
  XELRT_CUDA_CHECK(Function, api.cuModuleLoadDataEx(&module, binary.data(), static_cast<unsigned>(jit->options.size()),
                                                    jit->options.data(), jit->values.data()));
  // Owned from here: a failed step below unloads the module with it.
  // The name is a view; the driver reads a terminated string.
  const std::string &name = key.functionName;
  CUfunction function = nullptr;
  // No object owns the module yet, so a failed lookup must unload it here; XELRT_CUDA_CHECK would
  // return without doing so. The name is added because the driver's status does not say which
  // function was missing.
  if (CUresult status = api.cuModuleGetFunction(&function, module, name.c_str()); status != CUDA_SUCCESS) {
    api.cuModuleUnload(module);
    return XELRT_CUDA_CALL_ERROR(Function, status, "function name: " + name);
  }
  // Takes over the module. From this line on, an early return releases it through this reference.
  auto loaded = RCRef<CUDAModuleFunction>::adopt(new CUDAModuleFunction(name, api, module, function));
  XELRT_CUDA_CHECK(
      Function,
      api.cuFuncSetAttribute(function, static_cast<CUfunction_attribute>(/*NON_PORTABLE_CLUSTER_SIZE_ALLOWED=*/14), 1));
  // A negative limit leaves the driver's default in place, whereas 0 is a real limit and is sent.
  if (maxDynamicSharedBytes >= 0)
    XELRT_CUDA_CHECK(Function, api.cuFuncSetAttribute(
                                   function, static_cast<CUfunction_attribute>(/*MAX_DYNAMIC_SHARED_SIZE_BYTES=*/8),
                                   maxDynamicSharedBytes));
  // The result is built on what insertModule returns and not on loaded, which has been moved from.
  RCRef<ModuleFunction> kept = device().insertModule(key, RCRef<ModuleFunction>(std::move(loaded)));
  // The function object holds a reference to this context, which keeps the context, its stream
  // pool and its device alive while the function is in use.
  return RCRef<DeviceFunction>::adopt(
      new CUDADeviceFunction(RCRef<DeviceContext>::share(this),
                             RCRef<CUDAModuleFunction>::share(static_cast<CUDAModuleFunction *>(kept.get()))));
}

Result<void> CUDADeviceContext::enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY,
                                                          uint32_t gridZ, uint32_t blockX, uint32_t blockY,
                                                          uint32_t blockZ, uint32_t sharedMemBytes,
                                                          const LaunchAttribute *attributes, uint32_t attributeCount,
                                                          void **args) {
  constexpr const char *Function = "enqueueFunctionExecDirect";
  // Checked first, so that a function of another device type is refused before any driver call.
  Result<CUDADeviceFunction *> cuda = CUDADeviceFunction::cast(function, Function);
  if (!cuda)
    return cuda.takeError();
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  // The launch is tied to this context's stream. As with copies and fills, handlers are not polled
  // on this path.
  CUlaunchConfig config =
      makeLaunchConfig(gridX, gridY, gridZ, blockX, blockY, blockZ, sharedMemBytes, attributes, attributeCount, stream);
  return cudaCallKernelDirect(**cuda, config, args);
}

Result<void> CUDADeviceContext::occupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, DeviceFunction &function,
                                                                          int blockSize, size_t dynamicSharedBytes) {
  constexpr const char *Function = "occupancyMaxActiveBlocksPerMultiprocessor";
  Result<CUDADeviceFunction *> cuda = CUDADeviceFunction::cast(function, Function);
  if (!cuda)
    return cuda.takeError();
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  return (*cuda)->occupancyMaxActiveBlocksPerMultiprocessor(numBlocks, blockSize, dynamicSharedBytes);
}

//===----------------------------------------------------------------------===//
// Streams
//===----------------------------------------------------------------------===//

std::optional<uint64_t> CUDADeviceContext::defaultStreamNativeHandle() { return reinterpret_cast<uint64_t>(stream); }

// Each call makes a new wrapper around the same stream. Its reference to this context also keeps
// the pool the stream came from.
Result<RCRef<DeviceStream>> CUDADeviceContext::defaultStream() {
  return RCRef<DeviceStream>::adopt(new CUDADeviceStream(RCRef<DeviceContext>::share(this), stream, graphDumpDir));
}

int32_t CUDADeviceContext::numStreams() { return static_cast<int32_t>(streamPool->size()); }

// In CUDA a smaller number means a higher priority, so *greatest is numerically no larger than
// *least.
Result<void> CUDADeviceContext::streamPriorityRange(int *least, int *greatest) {
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND("streamPriorityRange");
  XELRT_CUDA_CHECK("streamPriorityRange", api.cuCtxGetStreamPriorityRange(least, greatest));
  return Result<void>::success();
}

Result<RCRef<DeviceStream>> CUDADeviceContext::createStream(int priority) {
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND("createStream");
  CUstream created = nullptr;
  // The driver clamps a priority outside the range given by streamPriorityRange instead of
  // failing.
  XELRT_CUDA_CHECK("createStream", api.cuStreamCreateWithPriority(&created, /*NON_BLOCKING=*/1, priority));
  // The pool is shared with the contexts made by getStream, so the new stream belongs to the whole
  // group and not to the returned wrapper alone.
  streamPool->addStream(created);
  return RCRef<DeviceStream>::adopt(new CUDADeviceStream(RCRef<DeviceContext>::share(this), created, graphDumpDir));
}

// Wraps a stream made elsewhere. The handle is not checked and does not join the pool, so the
// caller must keep the stream alive while the wrapper is used.
Result<RCRef<DeviceStream>> CUDADeviceContext::createExternalStream(uint64_t nativeHandle) {
  return RCRef<DeviceStream>::adopt(
      new CUDADeviceStream(RCRef<DeviceContext>::share(this), reinterpret_cast<CUstream>(nativeHandle), graphDumpDir));
}

Result<RCRef<DeviceContext>> CUDADeviceContext::getStream(int32_t streamId) {
  // The unsigned cast lets one comparison catch negative ids as well: -1 becomes 4294967295, fails
  // the size test and appears as that number in the message.
  uint32_t id = static_cast<uint32_t>(streamId);
  if (id >= streamPool->size())
    return makeErrorMessage("invalid stream id: " + llvm::Twine(id));
  // Asking for the context's own stream gives this context back. Any other id makes a new context
  // on each call, sharing the device and the pool.
  if (streamPool->at(id) == stream)
    return RCRef<DeviceContext>::share(this);
  return RCRef<DeviceContext>::adopt(new CUDADeviceContext(RCRef<CUDADevice>::share(&cudaDevice()),
                                                           RCRef<CUDAStreamPool>::share(streamPool.get()), id));
}

Result<void> CUDADeviceContext::synchronize() {
  XELRT_CUDA_STICKY();
  {
    XELRT_CUDA_BIND("synchronize");
    XELRT_CUDA_CHECK("synchronize", api.cuStreamSynchronize(stream));
  }
  // Checked a second time because an asynchronous error may have been set while the wait lasted.
  XELRT_CUDA_STICKY();
  // With the stream drained, handlers such as deferred frees can be ready. An error they set comes
  // after the check above and is left for the next operation.
  XELRT_CUDA_POLL("synchronize");
  return Result<void>::success();
}

bool CUDADeviceContext::isCapturing() { return streamIsCapturing(api, stream); }

//===----------------------------------------------------------------------===//
// Events and timers
//===----------------------------------------------------------------------===//

Result<RCRef<DeviceEvent>> CUDADeviceContext::enqueueEvent() {
  constexpr const char *Function = "enqueueEvent";
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  // Read before the event is taken, since the capture state decides both how the cache is asked
  // and how the event object is marked.
  bool capturing = streamIsCapturing(api, stream);
  Result<CUevent> event = cudaDevice().eventCachePop(!capturing);
  if (!event)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, event.errorText());
  // Owned from here: a failed record gives the event back to the cache.
  auto made = RCRef<DeviceEvent>::adopt(
      new CUDADeviceEvent(RCRef<Device>::share(&device()), *event, capturing, /*timingEnabled=*/false));
  XELRT_CUDA_CHECK(Function, api.cuEventRecord(*event, stream));
  return made;
}

// Records an event the caller already holds. Recording again moves it: waits queued afterwards
// refer to the new point, while earlier waits keep the old one.
Result<void> CUDADeviceContext::enqueueEvent(DeviceEvent &event) {
  Result<CUDADeviceEvent *> cuda = CUDADeviceEvent::cast(event, "enqueueEvent");
  if (!cuda)
    return cuda.takeError();
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND("enqueueEvent");
  XELRT_CUDA_CHECK("enqueueEvent", api.cuEventRecord((*cuda)->native(), stream));
  return Result<void>::success();
}

Result<RCRef<DeviceEvent>> CUDADeviceContext::eventCreate() { return eventCreate(false); }

// Makes a fresh driver event instead of taking one from the cache, and does not record it. Until
// enqueueEvent records it, the driver treats a wait on it as already satisfied.
Result<RCRef<DeviceEvent>> CUDADeviceContext::eventCreate(bool enableTiming) {
  constexpr const char *Function = "eventCreate";
  bool capturing = streamIsCapturing(api, stream);
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  XELRT_CUDA_POLL(Function);
  CUevent event = nullptr;
  XELRT_CUDA_CHECK(Function, api.cuEventCreate(&event, enableTiming ? 0 : /*DISABLE_TIMING=*/2));
  return RCRef<DeviceEvent>::adopt(
      new CUDADeviceEvent(RCRef<Device>::share(&device()), event, capturing, enableTiming));
}

// The wait happens on the device: later work on this stream is held back while the host goes on,
// unless device-sync mode makes the final step wait.
Result<void> CUDADeviceContext::enqueueWaitFor(DeviceEvent &event) {
  Result<CUDADeviceEvent *> cuda = CUDADeviceEvent::cast(event, "enqueueWaitFor");
  if (!cuda)
    return cuda.takeError();
  XELRT_CUDA_STICKY();
  {
    XELRT_CUDA_BIND("enqueueWaitFor");
    XELRT_CUDA_CHECK("enqueueWaitFor", api.cuStreamWaitEvent(stream, (*cuda)->native(), 0));
  }
  XELRT_CUDA_SYNC("enqueueWaitFor");
  return Result<void>::success();
}

// Records an event at the end of the other context's stream and makes this stream wait for it. An
// event that is not a CUDA one is refused by the overload above.
Result<void> CUDADeviceContext::enqueueWaitFor(DeviceContext &other) {
  Result<RCRef<DeviceEvent>> event = other.enqueueEvent();
  if (!event)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "enqueueWaitFor", event.errorText());
  if (Result<void> waited = enqueueWaitFor(**event); !waited)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "enqueueWaitFor", waited.errorText());
  return Result<void>::success();
}

Result<RCRef<DeviceTimer>> CUDADeviceContext::startTimer() {
  constexpr const char *Function = "startTimer";
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  XELRT_CUDA_POLL(Function);
  CUevent start = nullptr, stop = nullptr;
  // Flag 0 keeps timing enabled on both events; with timing disabled the driver could not compute
  // the elapsed time in stopTimer.
  XELRT_CUDA_CHECK(Function, api.cuEventCreate(&start, 0));
  if (CUresult status = api.cuEventCreate(&stop, 0); status != CUDA_SUCCESS) {
    api.cuEventDestroy(start); // nothing holds it yet
    return XELRT_CUDA_CALL_ERROR(Function, status);
  }
  // The timer exists before the record, so a failed record releases both events with it.
  auto timer = RCRef<DeviceTimer>::adopt(new CUDADeviceTimer(RCRef<DeviceContext>::share(this), start, stop));
  XELRT_CUDA_CHECK(Function, api.cuEventRecord(start, stream)); // the timer, released, destroys both
  return timer;
}

Result<int64_t> CUDADeviceContext::stopTimer(DeviceTimer &timer) {
  constexpr const char *Function = "stopTimer";
  auto *cuda = dynamic_cast<CUDADeviceTimer *>(&timer);
  if (!cuda)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function,
                              "expected a timer of a CUDA device, got one of a \"" + timer.context().device().api() +
                                  "\" device");
  XELRT_CUDA_STICKY();
  XELRT_CUDA_BIND(Function);
  XELRT_CUDA_POLL(Function);
  // The interval covers just the work between the two records when this is the stream the timer
  // was started on.
  XELRT_CUDA_CHECK(Function, api.cuEventRecord(cuda->stop(), stream));
  // Blocks the host until the stream reaches the stop event; the elapsed time cannot be read
  // before both events have completed.
  XELRT_CUDA_CHECK(Function, api.cuEventSynchronize(cuda->stop()));
  float milliseconds = 0;
  XELRT_CUDA_CHECK(Function, api.cuEventElapsedTime(&milliseconds, cuda->start(), cuda->stop()));
  // Milliseconds to nanoseconds: 1.5 gives 1500000, and a fraction of a nanosecond is cut off.
  // Widening to double first avoids a further rounding, as a float holds whole numbers exactly
  // only up to about 16.7 million.
  return static_cast<int64_t>(static_cast<double>(milliseconds) * 1000000.0);
}

#undef XELRT_CUDA_STICKY
#undef XELRT_CUDA_BIND
#undef XELRT_CUDA_POLL
#undef XELRT_CUDA_SYNC

Result<RCRef<DeviceGraphBuilder>> CUDADeviceContext::createGraphBuilder() {
  return CUDADeviceGraphBuilder::create(*this);
}

} // namespace Q::Driver

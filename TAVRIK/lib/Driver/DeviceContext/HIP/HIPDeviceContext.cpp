//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.cpp - HIP contexts -===//
//
// The record, the call discipline and every operation of the HIP context:
// memory, completion flags, copies and fills, streams, events and timers.
// The steps of the discipline are the macros below, used in their order.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"

#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/ModuleCacheKey.h"
#include "TAVRIK/lib/Driver/DeviceContext/ModuleFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

#include "llvm/Support/Compiler.h"

#include <algorithm>

namespace Q::Driver {

// A: the sticky asynchronous error, returned as it was kept.
#define XELRT_HIP_STICKY()                                                                                             \
  do {                                                                                                                 \
    if (Result<void> sticky = takeAsyncError(); !sticky)                                                               \
      return sticky.takeError();                                                                                       \
  } while (false)
// B: the context's device bound for the rest of the scope. HIP binds on
// every call: a thread bound to the context may still have changed device.
#define XELRT_HIP_BIND(Function)                                                                                       \
  ScopedHIPDevice binding(api, deviceOrdinal);                                                                         \
  if (binding.status() != hipSuccess)                                                                                  \
  return XELRT_HIP_CALL_ERROR(Function, binding.status())
// P: the ready event handlers.
#define XELRT_HIP_POLL(Function)                                                                                       \
  do {                                                                                                                 \
    if (Result<void> polled = pollEventHandlers(); !polled)                                                            \
      return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, polled.errorText());                                 \
  } while (false)
// D: one runtime call.
#define XELRT_HIP_CHECK(Function, Call)                                                                                \
  do {                                                                                                                 \
    if (hipError_t status = (Call); status != hipSuccess)                                                              \
      return XELRT_HIP_CALL_ERROR(Function, status);                                                                   \
  } while (false)
// S: synchronise in device-sync mode (asked inline: it is rarely on).
#define XELRT_HIP_SYNC(Function)                                                                                       \
  do {                                                                                                                 \
    if (isSyncMode())                                                                                                  \
      if (Result<void> synced = syncIfSyncMode(Function); !synced)                                                     \
        return synced.takeError();                                                                                     \
  } while (false)

namespace {

// The text memAlloc and memFree report when a kind falls through their switches, so that an
// unexpected enumerator becomes an error and not a silent success.
constexpr const char *UnsupportedKind = "unsupported allocation kind";

// HIP's memory calls take pointers while this layer carries device addresses as 64-bit integers.
// The cast changes only the type, so callers do their offset arithmetic in bytes on the integer
// before converting.
hipDeviceptr_t devicePointer(uint64_t address) { return reinterpret_cast<hipDeviceptr_t>(address); }

} // namespace

// The base class takes the device first, because hipDevice() is what supplies the runtime table
// and the ordinal. The stream is read through the streamPool member, since the pool parameter has
// been moved from by then. Several contexts may share one pool and differ only in the index, which
// is how getStream builds its contexts. The raw stream handle kept here stays usable because the
// context holds a reference to the pool.
HIPDeviceContext::HIPDeviceContext(RCRef<HIPDevice> device, RCRef<HIPStreamPool> pool, uint32_t streamIndex)
    : DeviceContext(RCRef<Device>(std::move(device))), api(hipDevice().runtimeApi()),
      deviceOrdinal(hipDevice().hipOrdinal()), streamPool(std::move(pool)), stream(streamPool->at(streamIndex)),
      graphDumpDir(getDeviceContextString("log_graph_capture", "")) {}

// Queued handlers must finish before any member goes away, hence the drain comes first in the body
// and not in a base destructor, by which time the HIP part of the object would be gone.
HIPDeviceContext::~HIPDeviceContext() {
  // Handlers still queued run while the pool's streams and this context can
  // still serve them.
  drainEventHandlers();
  // Gives up this context's reference only. Contexts made by getStream hold references of their
  // own, so the pool outlives this one while any of them remains.
  streamPool.reset();
}

// Null means "not a HIP context" and is an ordinary answer, not an error: memCopyDtoD turns it
// into its own message. The API name is compared first, which settles contexts of other APIs
// without a dynamic cast.
HIPDeviceContext *HIPDeviceContext::cast(DeviceContext &context) {
  if (context.device().api() != "hip")
    return nullptr;
  // A compile-only device may carry the name too: only a real HIP context
  // passes.
  return dynamic_cast<HIPDeviceContext *>(&context);
}

// A failed query counts as not capturing, so callers get a plain yes or no and no error to pass
// on. The status starts at zero, the value for no capture, and any other value means that the
// stream is being recorded into a graph.
bool HIPDeviceContext::streamIsCapturing(const HipRuntimeApi &api, hipStream_t stream) {
  hipStreamCaptureStatus status = static_cast<hipStreamCaptureStatus>(0);
  return api.hipStreamIsCapturing(stream, &status) == hipSuccess && status != 0;
}

// Waits for the context's stream so that an asynchronous operation behaves as a blocking one. It
// binds nothing itself: the caller's binding must still be in scope, as it is where the sync macro
// ends an operation. The function name passed in is the caller's, so a failed wait is reported
// against the operation that was asked for.
Result<void> HIPDeviceContext::syncIfSyncMode(const char *function) {
  // The macro has already asked this, but a direct caller may not have, and outside device-sync
  // mode the call must do nothing.
  if (!isSyncMode())
    return Result<void>::success();
  hipStreamCaptureStatus status = static_cast<hipStreamCaptureStatus>(0);
  if (api.hipStreamIsCapturing(stream, &status) == hipSuccess && status != 0)
    return Result<void>::success(); // a capturing stream is never synchronised
  // Reached also when the capture query itself fails, so in doubt the stream is synchronised and
  // the runtime's own status decides.
  XELRT_HIP_CHECK(function, api.hipStreamSynchronize(stream));
  return Result<void>::success();
}

namespace {
/// The rare part of recordCopy, kept out of the copies' fast path.
LLVM_ATTRIBUTE_NOINLINE void appendCopy(StreamRecorder &recorder, hipStream_t stream, const char *name,
                                        uint8_t direction, uint64_t byteCount) {
  // The stream handle, as an integer, is the key under which the recorder files operations. It
  // must be converted in the same way here and in the isRecording test, or the entry would land
  // under another key.
  recorder.append(reinterpret_cast<uint64_t>(stream),
                  StreamRecorder::recordCopy(name, hashCopyOp(direction, byteCount), direction, byteCount));
}
} // namespace

// Called once the runtime has accepted a copy, so a rejected one leaves no record. Direction is 1
// for host to device, 2 for device to host and 3 for device to device, and it goes into the
// operation's hash together with the byte count.
inline void HIPDeviceContext::recordCopy(const char *name, uint8_t direction, uint64_t byteCount) {
  StreamRecorder &recorder = StreamRecorder::get();
  if (LLVM_UNLIKELY(recorder.isRecording(reinterpret_cast<uint64_t>(stream))))
    appendCopy(recorder, stream, name, direction, byteCount);
}

//===----------------------------------------------------------------------===//
// Memory
//===----------------------------------------------------------------------===//

Result<RCRef<CompletionFlag>> HIPDeviceContext::allocateCompletionFlag() {
  constexpr const char *Function = "allocateCompletionFlag";
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  XELRT_HIP_POLL(Function);
  void *host = nullptr;
  // Eight bytes hold the flag's single 64-bit word. Flag value 3 is portable (1) plus mapped (2):
  // the mapping is what gives the device an address for host memory, which the next call asks for.
  XELRT_HIP_CHECK(Function, api.hipHostMalloc(&host, 8, /*portable | mapped=*/3));
  void *deviceAddress = nullptr;
  // Handled by hand instead of by the check macro because the host block has no owner yet:
  // returning straight away would leak it. The name pointer starts null so that a failed name
  // lookup still yields a printable message.
  if (hipError_t status = api.hipHostGetDevicePointer(&deviceAddress, host, 0); status != hipSuccess) {
    api.hipHostFree(host);
    const char *name = nullptr;
    api.hipDrvGetErrorName(status, &name);
    return makeErrorMessage(llvm::Twine("hipHostGetDevicePointer failed for CompletionFlag: ") +
                            (name ? name : "(unknown)"));
  }
  *static_cast<uint64_t *>(host) = 0;
  // The flag carries both views of the same word, the host pointer and the device address. The
  // word is zeroed before the flag exists, so no holder can read leftover memory as a completion
  // value.
  return RCRef<CompletionFlag>::adopt(new CompletionFlag(*this, host, reinterpret_cast<uint64_t>(deviceAddress)));
}

// Takes the host pointer, not the device address: it must be the one that hipHostMalloc returned
// in allocateCompletionFlag.
Result<void> HIPDeviceContext::freeCompletionFlag(void *hostPointer) {
  constexpr const char *Function = "freeCompletionFlag";
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  XELRT_HIP_POLL(Function);
  XELRT_HIP_CHECK(Function, api.hipHostFree(hostPointer));
  return Result<void>::success();
}

// Pins memory the caller already owns; nothing is allocated. The range has to stay allocated until
// unregisterHostMemory is called with the same base pointer. Ready event handlers are not run
// here, unlike in the allocating calls.
Result<void> HIPDeviceContext::registerHostMemory(void *pointer, uint64_t byteSize) {
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND("registerHostMemory");
  XELRT_HIP_CHECK("registerHostMemory", api.hipHostRegister(pointer, byteSize, /*portable=*/1));
  return Result<void>::success();
}

Result<void> HIPDeviceContext::unregisterHostMemory(void *pointer) {
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND("unregisterHostMemory");
  XELRT_HIP_CHECK("unregisterHostMemory", api.hipHostUnregister(pointer));
  return Result<void>::success();
}

// The address is written only after the runtime has succeeded, so on any error the caller's
// variable keeps its old value. A pending asynchronous error or a failed bind is reported before
// the kind is even looked at.
Result<void> HIPDeviceContext::memAlloc(uint64_t *address, uint64_t byteSize, AllocationKind kind) {
  constexpr const char *Function = "memAlloc";
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  void *pointer = nullptr;
  switch (kind) {
  case AllocationKind::PinnedHost:
    XELRT_HIP_POLL(Function);
    // Pinned host memory comes back as an integer address too, and only the kind tells it from
    // device memory. The caller must therefore remember the kind and pass the same one to memFree.
    XELRT_HIP_CHECK(Function, api.hipHostMalloc(&pointer, byteSize, /*portable=*/1));
    *address = reinterpret_cast<uint64_t>(pointer);
    return Result<void>::success();
  case AllocationKind::Device:
    XELRT_HIP_POLL(Function);
    XELRT_HIP_CHECK(Function, api.hipMalloc(&pointer, byteSize));
    *address = reinterpret_cast<uint64_t>(pointer);
    return Result<void>::success();
  case AllocationKind::AsyncDevice:
    return Result<void>::error("Async allocation is not supported for HIP devices");
  }
  // Nothing allocated must never read as success.
  return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, UnsupportedKind);
}

// The kind chooses between two different runtime calls and must match the one given to memAlloc,
// since an address alone does not show which allocator it came from.
Result<void> HIPDeviceContext::memFree(uint64_t address, AllocationKind kind) {
  constexpr const char *Function = "memFree";
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  switch (kind) {
  case AllocationKind::PinnedHost:
    XELRT_HIP_POLL(Function);
    XELRT_HIP_CHECK(Function, api.hipHostFree(reinterpret_cast<void *>(address)));
    return Result<void>::success();
  case AllocationKind::Device:
    XELRT_HIP_CHECK(Function, api.hipFree(reinterpret_cast<void *>(address)));
    // The free itself has succeeded by this point. An error returned from here is the wait's, and
    // the address must not be freed a second time because of it.
    XELRT_HIP_SYNC(Function);
    return Result<void>::success();
  case AllocationKind::AsyncDevice:
    break; // never allocated here: freeing it as either kind would free a stranger's memory
  }
  return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, UnsupportedKind);
}

// Waits for the stream first, so that work already queued on it has finished before the figures
// are read. The inner block ends the binding before the device is queried, so the thread has its
// previous device back by then.
Result<MemoryInfo> HIPDeviceContext::getDeviceMemoryInfo() {
  constexpr const char *Function = "getDeviceMemoryInfo";
  {
    // A failed bind is this query's error: the caller can take it, and the
    // process need not end over a memory query.
    XELRT_HIP_BIND(Function);
    XELRT_HIP_CHECK(Function, api.hipStreamSynchronize(stream));
  }
  return device().getMemoryInfo();
}

// HIP has no context pointer to hand out, so this number only identifies the device: it must never
// be dereferenced. Contexts on different streams of one device give the same value.
uint64_t HIPDeviceContext::driverContext() { return static_cast<uint64_t>(deviceOrdinal) + hipDriverContextOffset; }

//===----------------------------------------------------------------------===//
// Copies and fills
//===----------------------------------------------------------------------===//

Result<void> HIPDeviceContext::enqueueCopyToDevice(uint64_t deviceAddress, const void *hostSource, uint64_t byteCount) {
  constexpr const char *Function = "enqueueCopyToDevice";
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  // The runtime's signature lacks the const; it only reads the source.
  XELRT_HIP_CHECK(Function, api.hipMemcpyHtoDAsync(devicePointer(deviceAddress), const_cast<void *>(hostSource),
                                                   byteCount, stream));
  recordCopy("hipMemcpyHtoD", 1, byteCount);
  XELRT_HIP_SYNC(Function);
  return Result<void>::success();
}

// The destination holds valid data only after the stream has passed the copy, so the caller must
// synchronise, or wait on an event, before reading it. In device-sync mode that wait happens here,
// except on a capturing stream.
Result<void> HIPDeviceContext::enqueueCopyFromDevice(void *hostDestination, uint64_t deviceAddress,
                                                     uint64_t byteCount) {
  constexpr const char *Function = "enqueueCopyFromDevice";
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  XELRT_HIP_CHECK(Function, api.hipMemcpyDtoHAsync(hostDestination, devicePointer(deviceAddress), byteCount, stream));
  recordCopy("hipMemcpyDtoH", 2, byteCount);
  XELRT_HIP_SYNC(Function);
  return Result<void>::success();
}

Result<void> HIPDeviceContext::enqueueSetMemory(uint64_t address, uint64_t byteCount, uint64_t value,
                                                uint32_t valueSize) {
  constexpr const char *Function = "enqueueSetMemory";
  // Accepts 1, 2, 4 and 8. A power of two shares no bit with its predecessor: 8 & 7 is 0, whereas
  // 6 & 5 is 4 and is refused. Zero needs its own test, both because it would pass the bit test
  // and because it would divide by zero in the next check.
  if (valueSize == 0 || valueSize > 8 || (valueSize & (valueSize - 1)) != 0)
    return Result<void>::error("unsupported valSize");
  if (byteCount % valueSize != 0)
    return Result<void>::error("byteSize of buffer is misaligned");
  // Splits an eight-byte value into the two words that 32-bit fills can write: 0x0000000100000002
  // gives low 2 and high 1. For smaller sizes only the low bits of the value are used.
  uint32_t low = static_cast<uint32_t>(value), high = static_cast<uint32_t>(value >> 32);
  switch (valueSize) {
  case 1:
    XELRT_HIP_CHECK(Function,
                    api.hipMemsetD8Async(devicePointer(address), static_cast<uint8_t>(value), byteCount, stream));
    break;
  case 2:
    // The 16-bit and 32-bit fills count elements, not bytes, hence the division: 10 bytes of a
    // two-byte value are 5 elements. The multiple-of-size check above guarantees that no tail is
    // dropped.
    XELRT_HIP_CHECK(Function,
                    api.hipMemsetD16Async(devicePointer(address), static_cast<uint16_t>(value), byteCount / 2, stream));
    break;
  case 4:
    XELRT_HIP_CHECK(Function,
                    api.hipMemsetD32Async(devicePointer(address), static_cast<int>(low), byteCount / 4, stream));
    break;
  default:
    // Only size 8 gets here. If both halves are equal, as in a fill with zero, the pattern repeats
    // every four bytes and a single 32-bit fill does it: 16 bytes are 4 words.
    if (low == high) {
      XELRT_HIP_CHECK(Function,
                      api.hipMemsetD32Async(devicePointer(address), static_cast<int>(low), byteCount / 4, stream));
    } else if (byteCount != 0) {
      // HIP has no strided fill: write the first element, then double the
      // written prefix with copies, 2 + ceil(log2 n) operations in all.
      XELRT_HIP_CHECK(Function, api.hipMemsetD32Async(devicePointer(address), static_cast<int>(low), 1, stream));
      // The high word goes four bytes after the low one, the little-endian layout of a 64-bit
      // value. Together the two fills make element 0, the seed for the copies below.
      XELRT_HIP_CHECK(Function, api.hipMemsetD32Async(devicePointer(address + 4), static_cast<int>(high), 1, stream));
      uint64_t n = byteCount / 8;
      // Here i is the number of elements already written. With 40 bytes n is 5: the copies move 1
      // element to offset 8, 2 to offset 16 and 1 to offset 32, so i runs 1, 2, 4, 5. Each copy
      // reads what the previous one wrote, which relies on the stream running its work in order.
      for (uint64_t i = 1; i < n;) {
        // Taking at most i elements keeps source and destination from overlapping, and at most n -
        // i keeps the last copy inside the buffer.
        uint64_t c = std::min(i, n - i);
        XELRT_HIP_CHECK(Function,
                        api.hipMemcpyDtoDAsync(devicePointer(address + 8 * i), devicePointer(address), 8 * c, stream));
        i += c;
      }
    }
    break;
  }
  StreamRecorder &recorder = StreamRecorder::get();
  // However many runtime calls the fill took, it is recorded as one operation with the caller's
  // value and size, so a recording does not depend on the route chosen above.
  if (recorder.isRecording(reinterpret_cast<uint64_t>(stream)))
    recorder.append(reinterpret_cast<uint64_t>(stream),
                    StreamRecorder::recordFill("hipMemset", hashMemsetOp(byteCount, value, valueSize), byteCount, value,
                                               valueSize));
  XELRT_HIP_SYNC(Function);
  return Result<void>::success();
}

// Copies from srcOffset in the source to the start of the destination, which must lie on this
// context's device; the source may be on another HIP device. With orderAfterSource set and two
// different streams, events tie the source's stream and the destination's together on both sides
// of the copy.
Result<void> HIPDeviceContext::memCopyDtoD(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset, uint64_t byteCount,
                                           bool orderAfterSource) {
  constexpr const char *Function = "memCopyDtoD";
  HIPDeviceContext *source = cast(src.context());
  HIPDeviceContext *target = cast(dst.context());
  if (!source || !target)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "Not a HIP device.");
  if (target->deviceOrdinal != deviceOrdinal)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "device context does not match context of dst");
  // Exactly the requested bytes, and only inside both buffers (no
  // wrap-around): the destination's size would read past the source.
  if (byteCount > src.byteSize() || srcOffset > src.byteSize() - byteCount || byteCount > dst.byteSize())
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function,
                              "the copy range lies outside the source or destination buffer");
  // The pending error taken here is the source context's. The ordering steps below take the error
  // of whichever context they call into.
  if (Result<void> sticky = source->takeAsyncError(); !sticky)
    return sticky.takeError();
  ScopedHIPDevice binding(api, source->deviceOrdinal);
  if (binding.status() != hipSuccess)
    return XELRT_HIP_CALL_ERROR(Function, binding.status());
  // Two contexts on the same stream need no events, because a stream already runs its work in the
  // order it was queued.
  bool ordered = orderAfterSource && source->stream != target->stream;
  // Each side of the ordering: the later stream waits for an event of the
  // earlier one.
  auto order = [&](HIPDeviceContext &earlier, HIPDeviceContext &later) -> Result<void> {
    Result<RCRef<DeviceEvent>> event = earlier.enqueueEvent();
    if (!event)
      return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, event.errorText());
    if (Result<void> waited = later.enqueueWaitFor(**event); !waited)
      return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, waited.errorText());
    return Result<void>::success();
  };
  // Makes the destination's stream wait for everything queued so far on the source's stream, so
  // that writes to the source buffer still in flight there are finished first. It must come before
  // the copy is queued, since a wait holds back only later work.
  if (ordered)
    if (Result<void> before = order(*source, *target); !before)
      return before;
  XELRT_HIP_CHECK(Function, api.hipMemcpyDtoDAsync(devicePointer(dst.ptr()), devicePointer(src.ptr() + srcOffset),
                                                   byteCount, stream));
  // The reverse direction: work queued on the source's stream from now on waits for this event,
  // recorded after the copy was queued. An error here is returned although the copy is already
  // under way.
  if (ordered)
    if (Result<void> after = order(*target, *source); !after)
      return after;
  recordCopy("hipMemcpyDtoD", 3, byteCount);
  XELRT_HIP_SYNC(Function);
  return Result<void>::success();
}

Result<MappedRegion> HIPDeviceContext::memmapFileImpl(const std::string &) {
  return Result<MappedRegion>::error("Unimplemented for HIP devices");
}

Result<RCRef<DeviceFunction>> HIPDeviceContext::loadFunction(llvm::StringRef moduleName, llvm::StringRef functionName,
                                                             llvm::StringRef binary, int32_t maxDynamicSharedBytes,
                                                             llvm::StringRef debugLevel, int32_t optimizationLevel) {
  constexpr const char *Function = "loadFunction";
  // The levels only tell cache entries apart: HIP code objects are loaded
  // as they were built.
  ModuleKeyText moduleKey(moduleName, binary);
  ModuleCacheKeyRef lookup{moduleKey.str(), functionName, debugLevel, maxDynamicSharedBytes, optimizationLevel};
  // A cache hit returns before the pending-error check and the bind, and makes no runtime call
  // here. The lookup key only refers to the caller's strings, which keeps the common path free of
  // copies.
  if (RCRef<DeviceFunction> cached = hipDevice().cachedFunction<HIPDeviceFunction, HIPModuleFunction>(*this, lookup))
    return cached;
  ModuleCacheKey key(lookup); // owned copies only when loading
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  XELRT_HIP_POLL(Function);
  hipModule_t module = nullptr;
  // The runtime gets a bare pointer without a length: the code object describes its own extent, so
  // the binary must be complete and well formed.
  XELRT_HIP_CHECK(Function, api.hipModuleLoadData(&module, binary.data()));
  hipFunction_t function = nullptr;
  // The name is taken from the owned key because the runtime needs a terminated C string, which a
  // StringRef does not promise.
  if (hipError_t status = api.hipModuleGetFunction(&function, module, key.functionName.c_str()); status != hipSuccess) {
    api.hipModuleUnload(module); // nothing holds it yet
    return XELRT_HIP_CALL_ERROR(Function, status);
  }
  // The function is built on the module that insertModule returns, not directly on the one made
  // here, so the cache has the last word on which module is used. The downcast holds only while
  // modules inserted for this device are HIPModuleFunction objects.
  RCRef<ModuleFunction> inserted = device().insertModule(
      key, RCRef<ModuleFunction>::adopt(new HIPModuleFunction(functionName, api, module, function)));
  return RCRef<DeviceFunction>::adopt(
      new HIPDeviceFunction(RCRef<DeviceContext>::share(this),
                            RCRef<HIPModuleFunction>::share(static_cast<HIPModuleFunction *>(inserted.get()))));
}

// Arguments and function type are checked before the pending error is taken, so a misuse does not
// consume that error. The launch goes to this context's stream, whichever context loaded the
// function.
Result<void> HIPDeviceContext::enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY,
                                                         uint32_t gridZ, uint32_t blockX, uint32_t blockY,
                                                         uint32_t blockZ, uint32_t sharedMemBytes,
                                                         const LaunchAttribute *, uint32_t attributeCount,
                                                         void **args) {
  constexpr const char *Function = "enqueueFunctionExecDirect";
  if (attributeCount != 0)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "Function launch attributes not supported;");
  Result<HIPDeviceFunction *> hip = HIPDeviceFunction::cast(function, Function);
  if (!hip)
    return hip.takeError();
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  return hipCallKernelDirect(api, **hip, gridX, gridY, gridZ, blockX, blockY, blockZ, sharedMemBytes, args, stream);
}

Result<void> HIPDeviceContext::occupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, DeviceFunction &function,
                                                                         int blockSize, size_t dynamicSharedBytes) {
  constexpr const char *Function = "occupancyMaxActiveBlocksPerMultiprocessor";
  Result<HIPDeviceFunction *> hip = HIPDeviceFunction::cast(function, Function);
  if (!hip)
    return hip.takeError();
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  return (*hip)->occupancyMaxActiveBlocksPerMultiprocessor(numBlocks, blockSize, dynamicSharedBytes);
}

//===----------------------------------------------------------------------===//
// Streams
//===----------------------------------------------------------------------===//

std::optional<uint64_t> HIPDeviceContext::defaultStreamNativeHandle() { return reinterpret_cast<uint64_t>(stream); }

// Each call makes a new wrapper around the same native stream. The wrapper shares ownership of
// this context, which in turn keeps the pool and so the stream.
Result<RCRef<DeviceStream>> HIPDeviceContext::defaultStream() {
  return RCRef<DeviceStream>::adopt(new HIPDeviceStream(RCRef<DeviceContext>::share(this), stream, graphDumpDir));
}

int32_t HIPDeviceContext::numStreams() { return static_cast<int32_t>(streamPool->size()); }

// HIP numbers priorities downwards: a smaller number is more urgent, so the greatest priority is
// normally the numerically lower bound. Values within this range suit createStream.
Result<void> HIPDeviceContext::streamPriorityRange(int *least, int *greatest) {
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND("streamPriorityRange");
  XELRT_HIP_CHECK("streamPriorityRange", api.hipDeviceGetStreamPriorityRange(least, greatest));
  return Result<void>::success();
}

Result<RCRef<DeviceStream>> HIPDeviceContext::createStream(int priority) {
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND("createStream");
  hipStream_t created = nullptr;
  XELRT_HIP_CHECK("createStream", api.hipStreamCreateWithPriority(&created, /*hipStreamNonBlocking=*/1, priority));
  // The pool is given the native stream before the wrapper is made, so the stream has a holder
  // from the moment it exists. The wrapper gets the bare handle and a reference to this context.
  streamPool->addStream(created);
  return RCRef<DeviceStream>::adopt(new HIPDeviceStream(RCRef<DeviceContext>::share(this), created, graphDumpDir));
}

// Wraps a stream made elsewhere. Unlike createStream it does not hand the stream to the pool, and
// the handle is taken as it is: the caller must pass a live HIP stream.
Result<RCRef<DeviceStream>> HIPDeviceContext::createExternalStream(uint64_t nativeHandle) {
  XELRT_HIP_BIND("createExternalStream");
  return RCRef<DeviceStream>::adopt(new HIPDeviceStream(RCRef<DeviceContext>::share(this),
                                                        reinterpret_cast<hipStream_t>(nativeHandle), graphDumpDir));
}

Result<RCRef<DeviceContext>> HIPDeviceContext::getStream(int32_t streamId) {
  // The unsigned conversion lets one comparison catch negative ids too: -1 becomes 4294967295,
  // which is beyond the pool's size. The error message shows the converted number.
  uint32_t id = static_cast<uint32_t>(streamId);
  if (id >= streamPool->size())
    return makeErrorMessage("invalid stream id: " + llvm::Twine(id));
  // Asking for the stream this context already uses returns the same context. Any other valid id
  // gives a new context on the same device and pool, so repeated calls for it yield distinct
  // objects.
  if (streamPool->at(id) == stream)
    return RCRef<DeviceContext>::share(this);
  return RCRef<DeviceContext>::adopt(
      new HIPDeviceContext(RCRef<HIPDevice>::share(&hipDevice()), RCRef<HIPStreamPool>::share(streamPool.get()), id));
}

// The pending error is checked twice: once so as not to wait when something has already failed,
// and again after the wait, to report what went wrong in the work waited for. Handlers are run
// last, when the events behind them have had the chance to complete.
Result<void> HIPDeviceContext::synchronize() {
  XELRT_HIP_STICKY();
  {
    // The inner block gives the thread its previous device back before the event handlers run.
    XELRT_HIP_BIND("synchronize");
    XELRT_HIP_CHECK("synchronize", api.hipStreamSynchronize(stream));
  }
  XELRT_HIP_STICKY();
  XELRT_HIP_POLL("synchronize");
  return Result<void>::success();
}

bool HIPDeviceContext::isCapturing() { return streamIsCapturing(api, stream); }

//===----------------------------------------------------------------------===//
// Events and timers
//===----------------------------------------------------------------------===//

Result<RCRef<DeviceEvent>> HIPDeviceContext::enqueueEvent() {
  constexpr const char *Function = "enqueueEvent";
  // Whether the stream was capturing is noted when the event is made and kept in it, since an
  // event recorded during a graph capture belongs to the graph and cannot be waited on like an
  // ordinary one.
  bool capturing = streamIsCapturing(api, stream);
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  hipEvent_t event = nullptr;
  XELRT_HIP_CHECK(Function, api.hipEventCreateWithFlags(&event, 0));
  // Owned from here: a failed record destroys it.
  auto made = RCRef<DeviceEvent>::adopt(new HIPDeviceEvent(RCRef<Device>::share(&device()), event, capturing));
  XELRT_HIP_CHECK(Function, api.hipEventRecord(event, stream));
  return made;
}

// Records an event the caller already holds, such as one from eventCreate. Recording again moves
// the event to the stream's present position, and later waits refer to that one.
Result<void> HIPDeviceContext::enqueueEvent(DeviceEvent &event) {
  Result<HIPDeviceEvent *> hip = HIPDeviceEvent::cast(event, "enqueueEvent");
  if (!hip)
    return hip.takeError();
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND("enqueueEvent");
  XELRT_HIP_CHECK("enqueueEvent", api.hipEventRecord((*hip)->native(), stream));
  return Result<void>::success();
}

Result<RCRef<DeviceEvent>> HIPDeviceContext::eventCreate() { return eventCreate(false); }

// The event is created but not recorded, so it marks no point in a stream until enqueueEvent is
// given it. Without timing it cannot be used to measure elapsed time; stopTimer depends on events
// that were created with timing on.
Result<RCRef<DeviceEvent>> HIPDeviceContext::eventCreate(bool enableTiming) {
  constexpr const char *Function = "eventCreate";
  bool capturing = streamIsCapturing(api, stream);
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  XELRT_HIP_POLL(Function);
  hipEvent_t event = nullptr;
  XELRT_HIP_CHECK(Function, api.hipEventCreateWithFlags(&event, enableTiming ? 0 : /*hipEventDisableTiming=*/2));
  return RCRef<DeviceEvent>::adopt(new HIPDeviceEvent(RCRef<Device>::share(&device()), event, capturing));
}

// The wait is queued on the stream and does not block the calling thread. Work queued before it is
// unaffected; work queued after it starts once the event has completed.
Result<void> HIPDeviceContext::enqueueWaitFor(DeviceEvent &event) {
  Result<HIPDeviceEvent *> hip = HIPDeviceEvent::cast(event, "enqueueWaitFor");
  if (!hip)
    return hip.takeError();
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND("enqueueWaitFor");
  XELRT_HIP_CHECK("enqueueWaitFor", api.hipStreamWaitEvent(stream, (*hip)->native(), 0));
  return Result<void>::success();
}

// Covers only what the other context has queued up to this call. That context may be of another
// API: its event then fails the cast in the overload above, and the error is passed on under this
// function's name.
Result<void> HIPDeviceContext::enqueueWaitFor(DeviceContext &other) {
  Result<RCRef<DeviceEvent>> event = other.enqueueEvent();
  if (!event)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, "enqueueWaitFor", event.errorText());
  if (Result<void> waited = enqueueWaitFor(**event); !waited)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, "enqueueWaitFor", waited.errorText());
  return Result<void>::success();
}

// Both events are created up front, so that stopping needs no allocation, and the start is
// recorded last, to keep the set-up out of the measured span.
Result<RCRef<DeviceTimer>> HIPDeviceContext::startTimer() {
  constexpr const char *Function = "startTimer";
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  XELRT_HIP_POLL(Function);
  hipEvent_t start = nullptr, stop = nullptr;
  XELRT_HIP_CHECK(Function, api.hipEventCreateWithFlags(&start, 0));
  // The start event has no owner until the timer is built, so a failure here must destroy it by
  // hand.
  if (hipError_t status = api.hipEventCreateWithFlags(&stop, 0); status != hipSuccess) {
    api.hipEventDestroy(start); // nothing holds it yet
    return XELRT_HIP_CALL_ERROR(Function, status);
  }
  auto timer = RCRef<DeviceTimer>::adopt(new HIPDeviceTimer(RCRef<DeviceContext>::share(this), start, stop));
  XELRT_HIP_CHECK(Function, api.hipEventRecord(start, stream)); // the timer, released, destroys both
  return timer;
}

// Measures on the GPU's side, between the points at which the stream reached the two events, and
// blocks the calling thread until the second is reached. The timer should be stopped on the stream
// that started it, or the span also covers unrelated work.
Result<int64_t> HIPDeviceContext::stopTimer(DeviceTimer &timer) {
  constexpr const char *Function = "stopTimer";
  auto *hip = dynamic_cast<HIPDeviceTimer *>(&timer);
  if (!hip)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function,
                              "expected a timer of a HIP device, got one of a \"" + timer.context().device().api() +
                                  "\" device");
  XELRT_HIP_STICKY();
  XELRT_HIP_BIND(Function);
  XELRT_HIP_POLL(Function);
  XELRT_HIP_CHECK(Function, api.hipEventRecord(hip->stop(), stream));
  // Elapsed time can be read only when both events have completed; without this wait the runtime
  // would answer that they are not ready.
  XELRT_HIP_CHECK(Function, api.hipEventSynchronize(hip->stop()));
  float milliseconds = 0;
  XELRT_HIP_CHECK(Function, api.hipEventElapsedTime(&milliseconds, hip->start(), hip->stop()));
  // Milliseconds to nanoseconds: 1.5 becomes 1500000. Widening to double first avoids a second
  // rounding in float, and the cast drops any fraction of a nanosecond.
  return static_cast<int64_t>(static_cast<double>(milliseconds) * 1000000.0);
}

#undef XELRT_HIP_STICKY
#undef XELRT_HIP_BIND
#undef XELRT_HIP_POLL
#undef XELRT_HIP_CHECK
#undef XELRT_HIP_SYNC

Result<RCRef<DeviceGraphBuilder>> HIPDeviceContext::createGraphBuilder() {
  return HIPDeviceGraphBuilder::create(*this);
}

} // namespace Q::Driver

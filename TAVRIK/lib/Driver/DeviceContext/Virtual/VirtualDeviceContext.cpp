//===- TAVRIK/lib/Driver/DeviceContext/Virtual/VirtualDeviceContext.cpp - Compile-only devices -===//
#include "TAVRIK/lib/Driver/DeviceContext/Virtual/VirtualDeviceContext.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

namespace Q::Driver {

namespace {
// Answers version and size queries without hardware and turns requests that need a GPU into error
// Results, so callers see a failure they can handle. Objects are built downward: createContext
// passes the new context a reference to its device, and defaultStream passes the new stream a
// reference to that context. Outside construction and destruction nothing here changes state, so
// the answers do not depend on the order of calls. The texts below are shared where several
// methods refuse for the same reason.
constexpr const char *NoMemoryOperations = "VirtualDevice does not support memory operations";
constexpr const char *NoEvents = "VirtualDevice does not support events";
constexpr const char *NoTimers = "VirtualDevice does not support timers";
constexpr const char *NoExecution = "VirtualDevice does not support function execution";
} // namespace

// --- The device.

VirtualDevice::VirtualDevice(int32_t id, llvm::StringRef name, std::unique_ptr<CompilationDevice> compiler)
    : Device(compiler->api(), name, id, 0, 0, 16), compiler(std::move(compiler)) {}

// The compilation device goes first; the base then empties what it owns.
VirtualDevice::~VirtualDevice() { compiler.reset(); }

// These three forward to the wrapped compiler and return its Result as it is, failures included.
// They need a non-null compiler, which the constructor has already dereferenced for its API.
Result<const char *> VirtualDevice::archName() { return compiler->archName(); }
Result<int32_t> VirtualDevice::getApiVersion() { return compiler->getApiVersion(); }
Result<const DriverVersion *> VirtualDevice::getDriverVersion() { return compiler->getDriverVersion(); }
// Success here is unconditional: it says nothing about a GPU being present on the machine.
Result<void> VirtualDevice::isCompatible() { return Result<void>::success(); }
Result<void> VirtualDevice::checkHealth() { return Result<void>::success(); }

Result<int32_t> VirtualDevice::computeCapability() {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "computeCapability",
                            "VirtualDevice does not support compute capability");
}

// The answer is a successful false, not an error, and the peer is not looked at, so a device asked
// about itself also says false.
Result<bool> VirtualDevice::canAccess(Device &) { return false; }

// The attribute is ignored, so no attribute has a fallback value; callers must handle the error.
Result<int32_t> VirtualDevice::getAttribute(DeviceAttribute) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "getAttribute", "VirtualDevice does not support getAttribute");
}

Result<std::string> VirtualDevice::getPciBusId() {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "getPciBusId", "VirtualDevice does not support getPciBusId");
}

// One, whatever id the constructor received: a device made with id 3 still reports a count of 1.
int32_t VirtualDevice::deviceCount() { return 1; }

// The output address is left unwritten, so a caller must check the Result before reading it.
Result<void> VirtualDevice::chunkAlloc(uint64_t *, uint64_t, bool) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "chunkAlloc",
                            "VirtualDevice does not support memory allocation");
}

Result<void> VirtualDevice::chunkFree(uint64_t, bool) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "chunkFree",
                            "VirtualDevice does not support memory deallocation");
}

// Both fields carry the same constant, 192 * 1024^3 = 206158430208. It cannot shrink, because
// chunkAlloc and memAlloc refuse every request.
Result<MemoryInfo> VirtualDevice::getMemoryInfo() { return MemoryInfo{MemoryBytes, MemoryBytes}; }

// Each call makes a new context. The fresh object is adopted because nobody else holds it yet,
// while the device is shared because others already do.
Result<RCRef<DeviceContext>> VirtualDevice::createContext() {
  return RCRef<DeviceContext>::adopt(new VirtualDeviceContext(RCRef<Device>::share(this)));
}

// Fails instead of returning 0, unlike VirtualDeviceContext::driverContext, whose plain integer
// return type leaves no room for an error.
Result<uint64_t> VirtualDevice::getCurrentDriverContext() {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "getCurrentDriverContext",
                            "VirtualDevice does not have a driver context");
}

Result<void> VirtualDevice::setCurrentDriverContext(uint64_t) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "setCurrentDriverContext",
                            "VirtualDevice does not support setting driver context");
}

// The host flag is ignored, so host and device memory get the same pair.
DLPackDevice VirtualDevice::dlDevice(bool) { return {0, 0}; }

// --- Its contexts.

VirtualDeviceContext::~VirtualDeviceContext() = default;

// The arguments are never examined, so even a copy of zero bytes is refused. The same holds for
// the other copies and the fill.
Result<void> VirtualDeviceContext::enqueueCopyToDevice(uint64_t, const void *, uint64_t) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueCopyToDevice", NoMemoryOperations);
}

Result<void> VirtualDeviceContext::enqueueCopyFromDevice(void *, uint64_t, uint64_t) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueCopyFromDevice", NoMemoryOperations);
}

Result<void> VirtualDeviceContext::enqueueSetMemory(uint64_t, uint64_t, uint64_t, uint32_t) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueSetMemory", NoMemoryOperations);
}

// Refuses before looking at the binary, so a valid module and a broken one give the same error.
Result<RCRef<DeviceFunction>> VirtualDeviceContext::loadFunction(llvm::StringRef, llvm::StringRef, llvm::StringRef,
                                                                 int32_t, llvm::StringRef, int32_t) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "loadFunction",
                            "VirtualDevice does not support function loading");
}

Result<void> VirtualDeviceContext::enqueueFunctionExecDirect(DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t,
                                                             uint32_t, uint32_t, uint32_t, const LaunchAttribute *,
                                                             uint32_t, void **) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueFunctionExecDirect", NoExecution);
}

// Nothing is cached: two calls return two distinct stream objects, so callers must not compare
// them to recognise the default stream.
Result<RCRef<DeviceStream>> VirtualDeviceContext::defaultStream() {
  return RCRef<DeviceStream>::adopt(new VirtualDeviceStream(RCRef<DeviceContext>::share(this)));
}

// The priority is dropped; createStream(5) gives just what defaultStream gives.
Result<RCRef<DeviceStream>> VirtualDeviceContext::createStream(int) { return defaultStream(); }

// There is never work to wait for, since the copies, fills and launches above all fail, so this
// returns at once.
Result<void> VirtualDeviceContext::synchronize() { return Result<void>::success(); }

Result<RCRef<DeviceEvent>> VirtualDeviceContext::enqueueEvent() {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueEvent", NoEvents);
}

Result<void> VirtualDeviceContext::enqueueEvent(DeviceEvent &) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueEvent", NoEvents);
}

// Context-level waits fail, whereas the stream's waitEvent and enqueueWaitForEvent succeed. Code
// that moves a wait from one to the other changes its outcome.
Result<void> VirtualDeviceContext::enqueueWaitFor(DeviceEvent &) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueWaitFor", NoEvents);
}

// Waiting for another context is refused with the events text too, although no event is passed in.
Result<void> VirtualDeviceContext::enqueueWaitFor(DeviceContext &) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueWaitFor", NoEvents);
}

Result<RCRef<DeviceTimer>> VirtualDeviceContext::startTimer() {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "startTimer", NoTimers);
}

Result<int64_t> VirtualDeviceContext::stopTimer(DeviceTimer &) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "stopTimer", NoTimers);
}

// Asks the device instead of repeating the constant, so context and device cannot disagree.
Result<MemoryInfo> VirtualDeviceContext::getDeviceMemoryInfo() { return device().getMemoryInfo(); }

// As in chunkAlloc, the output address stays unwritten, and no allocation kind is treated
// differently.
Result<void> VirtualDeviceContext::memAlloc(uint64_t *, uint64_t, AllocationKind) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "memAlloc", "VirtualDevice does not support memory allocation");
}

Result<void> VirtualDeviceContext::memFree(uint64_t, AllocationKind) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "memFree",
                            "VirtualDevice does not support memory deallocation");
}

Result<void> VirtualDeviceContext::memCopyDtoD(DeviceBuffer &, DeviceBuffer &, uint64_t, uint64_t, bool) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "memCopyDtoD", NoMemoryOperations);
}

// The path is never opened, so a missing file and an existing one fail alike.
Result<MappedRegion> VirtualDeviceContext::memmapFileImpl(const std::string &) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "memmapFileImpl",
                            "VirtualDevice does not support memory mapping");
}

uint64_t VirtualDeviceContext::driverContext() { return 0; }

// --- Its streams: ordering succeeds and does nothing.

VirtualDeviceStream::~VirtualDeviceStream() = default;

Result<void> VirtualDeviceStream::synchronize() { return Result<void>::success(); }

// Creating an event fails even on a stream, because there is no event object to return; only the
// operations below, which take an existing event, succeed.
Result<RCRef<DeviceEvent>> VirtualDeviceStream::enqueueEvent() {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueEvent", NoEvents);
}

// The error names the same source path and method as the context's launch, so the text alone does
// not tell which of the two was called.
Result<void> VirtualDeviceStream::enqueueFunctionExecDirect(DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t,
                                                            uint32_t, uint32_t, uint32_t, const LaunchAttribute *,
                                                            uint32_t, void **) {
  return XELRT_DRIVER_ERROR(VirtualDeviceContextSource, "enqueueFunctionExecDirect", NoExecution);
}

// The event is not touched by any of these three. Success means only that the call was accepted;
// it does not show that the event was recorded or reached.
Result<void> VirtualDeviceStream::eventRecord(DeviceEvent &) { return Result<void>::success(); }
Result<void> VirtualDeviceStream::waitEvent(DeviceEvent &, unsigned) { return Result<void>::success(); }
Result<void> VirtualDeviceStream::enqueueWaitForEvent(DeviceEvent &) { return Result<void>::success(); }
// All virtual streams share handle 0, so a table keyed by native handle, as StreamRecorder's is,
// sees them as one stream.
uint64_t VirtualDeviceStream::nativeHandle() { return 0; }

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceFunction.cpp - Loaded HIP kernels -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceFunction.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUFatalError.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

namespace Q::Driver {

// Holds the out-of-line part of loaded HIP kernels: unloading the module, writing a module's named
// constant, querying a kernel, and the rare paths of a launch. The methods of the function object
// enter through one macro, which takes the context's sticky asynchronous error and then binds its
// device, so an earlier asynchronous failure is returned before new work is tried. Native handles
// come from the shared module object, while the stream and the device come from the context the
// function was handed out by.
HIPModuleFunction::~HIPModuleFunction() {
  if (hipError_t status = api.hipModuleUnload(nativeModule); status != hipSuccess)
    abortWithGPUError(XELRT_HIP_CALL_ERROR("~HIPModuleFunction", status));
}

// Kept apart from the inline cast in the header, so the launch path carries only the type test and
// the message is built on failure. The text names the backend the function really belongs to.
ErrorText HIPDeviceFunction::castError(DeviceFunction &function, const char *operation) {
  return XELRT_DRIVER_ERROR(HIPDeviceContextSource, operation,
                            "expected a function of a HIP device, got one of a \"" + function.context().device().api() +
                                "\" device");
}

HIPDeviceContext &HIPDeviceFunction::hipContext() const { return static_cast<HIPDeviceContext &>(context()); }

// A on the function's context, then its device bound for the call.
#define XELRT_HIP_FUNCTION_ENTER(Function)                                                                             \
  HIPDeviceContext &owner = hipContext();                                                                              \
  if (Result<void> sticky = owner.takeAsyncError(); !sticky)                                                           \
    return sticky.takeError();                                                                                         \
  const HipRuntimeApi &api = owner.runtimeApi();                                                                       \
  ScopedHIPDevice bound(api, owner.ordinal());                                                                         \
  if (bound.status() != hipSuccess)                                                                                    \
  return XELRT_HIP_CALL_ERROR(Function, bound.status())
// The loop that runs once makes the macro a single statement that takes a semicolon. It evaluates
// the call once and returns from the enclosing method on failure, so it fits only where a Result
// can be returned.
#define XELRT_HIP_FUNCTION_CHECK(Function, Call)                                                                       \
  do {                                                                                                                 \
    if (hipError_t status = (Call); status != hipSuccess)                                                              \
      return XELRT_HIP_CALL_ERROR(Function, status);                                                                   \
  } while (false)

// The constant is looked up by name in the loaded module, which yields its device address and
// size, and the copy is then queued on the context's stream. Outside device-sync mode success
// means the copy was queued, not that it has finished.
Result<void> HIPDeviceFunction::copyToNamedConstant(const char *name, const void *hostData, size_t byteSize) {
  constexpr const char *Function = "copyToNamedConstant";
  XELRT_HIP_FUNCTION_ENTER(Function);
  hipDeviceptr_t global = nullptr;
  size_t size = 0;
  XELRT_HIP_FUNCTION_CHECK(Function, api.hipModuleGetGlobal(&global, &size, loaded->module(), name));
  // A shorter write is allowed and a longer one is refused before anything is copied: for a
  // 16-byte constant, 8 or 16 bytes pass and 17 fail. After a shorter write the remaining bytes
  // keep their old contents.
  if (size < byteSize)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "byteSize too big");
  XELRT_HIP_FUNCTION_CHECK(
      Function, api.hipMemcpyHtoDAsync(global, const_cast<void *>(hostData), byteSize, owner.nativeStream()));
  return owner.syncIfSyncMode(Function);
}

// The number is cast to the runtime's enumeration without a range check here, so judging an
// unknown attribute is left to the runtime, whose error is returned.
Result<int32_t> HIPDeviceFunction::getAttribute(int attribute) {
  constexpr const char *Function = "getAttribute";
  XELRT_HIP_FUNCTION_ENTER(Function);
  int value = 0;
  XELRT_HIP_FUNCTION_CHECK(Function,
                           api.hipFuncGetAttribute(&value, static_cast<hipFunction_attribute>(attribute), native()));
  return value;
}

// The runtime writes the count straight through numBlocks. When the sticky error or the bind stops
// the call early, nothing has been stored there, so callers must check the result before reading
// it.
Result<void> HIPDeviceFunction::occupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, int blockSize,
                                                                          size_t dynamicSharedBytes) {
  constexpr const char *Function = "occupancyMaxActiveBlocksPerMultiprocessor";
  XELRT_HIP_FUNCTION_ENTER(Function);
  XELRT_HIP_FUNCTION_CHECK(Function, api.hipModuleOccupancyMaxActiveBlocksPerMultiprocessor(
                                         numBlocks, native(), blockSize, dynamicSharedBytes));
  return Result<void>::success();
}

#undef XELRT_HIP_FUNCTION_ENTER

namespace detail {

// The stream handle is converted to an integer just as hipCallKernelDirect does for its
// isRecording test, so both calls name the same stream. The kernel's argument array is not passed
// in, so the record cannot contain it. A failure here makes the caller return before it launches.
Result<void> hipRecordKernelLaunch(HIPDeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                   uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                   hipStream_t stream) {
  return StreamRecorder::get().recordKernelLaunch(
      function.functionName(), reinterpret_cast<uint64_t>(function.native()), nullptr, 0, gridX, gridY, gridZ, blockX,
      blockY, blockZ, sharedMemBytes, nullptr, 0, 0, nullptr, reinterpret_cast<uint64_t>(stream));
}

// The error carries the name of the inline function that made the launch, since this helper only
// builds the text for it.
ErrorText hipLaunchKernelError(hipError_t status) { return XELRT_HIP_CALL_ERROR("hipCallKernelDirect", status); }

} // namespace detail

#undef XELRT_HIP_FUNCTION_CHECK

} // namespace Q::Driver

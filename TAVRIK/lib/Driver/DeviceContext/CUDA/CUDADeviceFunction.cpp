//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.cpp - CUDA kernels -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

#include "llvm/Support/raw_ostream.h"

#include <cstdlib>

namespace Q::Driver {

namespace {

/// No kernel has more parameters: the parameter space holds at most 32764
/// bytes and each parameter takes at least one. A driver that keeps
/// answering beyond it is not believed.
constexpr size_t MaxKernelParameters = 32764;

} // namespace

// Unloading invalidates the kernel handle and the address of every constant in the module, so
// users hold the module function by reference count for as long as they need either.
CUDAModuleFunction::~CUDAModuleFunction() {
  if (CUresult status = api.cuModuleUnload(nativeModule); status != CUDA_SUCCESS)
    failInDestructor(XELRT_CUDA_CALL_ERROR("~CUDAModuleFunction", status));
}

const std::vector<size_t> &CUDAModuleFunction::parameterSizes() {
  // Contexts share the module function, so several threads may ask first: one fills the list while
  // the others wait. It does not change afterwards, which is why a plain reference can be returned
  // without a lock.
  std::call_once(paramSizesOnce, [this] {
    for (size_t index = 0; index < MaxKernelParameters; ++index) {
      size_t offset = 0, size = 0;
      // The parameter count is found by asking until the driver refuses an index. A kernel with
      // three parameters answers for 0, 1 and 2 and fails at 3, leaving three sizes.
      if (api.cuFuncGetParamInfo(nativeFunction, index, &offset, &size) != CUDA_SUCCESS)
        break;
      paramSizes.push_back(size);
    }
  });
  return paramSizes;
}

CUDADeviceFunction::CUDADeviceFunction(RCRef<DeviceContext> context, RCRef<CUDAModuleFunction> module)
    : DeviceFunction(std::move(context)), moduleFunction(std::move(module)) {}

// Dropping the module here, before the base class lets go of the context, means that a last holder
// unloads it while the context is still held.
CUDADeviceFunction::~CUDADeviceFunction() { moduleFunction.reset(); }

ErrorText CUDADeviceFunction::notCUDAFunction(DeviceFunction &function, const char *operation) {
  return XELRT_DRIVER_ERROR(CUDADeviceContextSource, operation,
                            "expected a function of a CUDA device, got one of a \"" +
                                function.context().device().api() + "\" device");
}

Result<void> CUDADeviceFunction::copyToNamedConstant(const char *name, const void *hostData, size_t byteSize) {
  constexpr const char *Function = "copyToNamedConstant";
  CUDADeviceContext &owner = cudaContext();
  const CudaDriverApi &api = owner.driverApi();
  CUdeviceptr address = 0;
  size_t size = 0;
  // The lookup yields the constant's address and its full size in bytes, and the size bounds the
  // copy below.
  XELRT_CUDA_CHECK(Function, api.cuModuleGetGlobal_v2(&address, &size, moduleFunction->module(), name));
  // A shorter copy is allowed and writes only the front of the constant: for a 16-byte constant, 8
  // and 16 bytes pass and 17 is refused.
  if (size < byteSize)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "byteSize too big");
  // The copy is queued on the loading context's stream, so kernels launched later on that stream
  // see the new value. Pinned host data must stay unchanged until the stream has passed the copy.
  XELRT_CUDA_CHECK(Function, api.cuMemcpyHtoDAsync_v2(address, hostData, byteSize, owner.nativeStream()));
  return owner.syncIfSyncMode(Function);
}

Result<int32_t> CUDADeviceFunction::getAttribute(int attribute) {
  int value = 0;
  XELRT_CUDA_CHECK("getAttribute", cudaContext().driverApi().cuFuncGetAttribute(
                                       &value, static_cast<CUfunction_attribute>(attribute), native()));
  return static_cast<int32_t>(value);
}

Result<void> CUDADeviceFunction::occupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, int blockSize,
                                                                           size_t dynamicSharedBytes) {
  constexpr const char *Function = "occupancyMaxActiveBlocksPerMultiprocessor";
  CUDADeviceContext &owner = cudaContext();
  // An earlier asynchronous failure is reported here in place of the query, which is then not
  // made.
  if (Result<void> sticky = owner.takeAsyncError(); !sticky)
    return sticky.takeError();
  // The binding must live until the function returns, so that the context is still current during
  // the driver query.
  CUDAContextBinding binding(owner);
  if (binding.status() != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR(Function, binding.status());
  // blockSize is the total number of threads in a block, so a block of 8 by 8 by 4 is passed as
  // 256.
  XELRT_CUDA_CHECK(Function, owner.driverApi().cuOccupancyMaxActiveBlocksPerMultiprocessor(
                                 numBlocks, native(), blockSize, dynamicSharedBytes));
  return Result<void>::success();
}

Result<void> recordLaunch(CUDADeviceFunction &function, const CUlaunchConfig &config, void **args) {
  // The argument array carries only pointers; these sizes tell the recorder how many arguments
  // there are and how many bytes each one spans.
  const std::vector<size_t> &sizes = function.module().parameterSizes();
  // This reverses the cast in makeLaunchConfig, which asserts that both record types have the same
  // size. With no attributes the recorder gets a null pointer and zero bytes.
  const LaunchAttribute *attributes =
      config.numAttrs ? reinterpret_cast<const LaunchAttribute *>(config.attrs) : nullptr;
  size_t attributeBytes = attributes ? sizeof(LaunchAttribute) * config.numAttrs : 0;
  Result<void> recorded = StreamRecorder::get().recordKernelLaunch(
      function.functionName(), reinterpret_cast<uint64_t>(function.native()), sizes.data(), sizes.size(),
      config.gridDimX, config.gridDimY, config.gridDimZ, config.blockDimX, config.blockDimY, config.blockDimZ,
      config.sharedMemBytes, attributes, attributeBytes, config.numAttrs, args,
      reinterpret_cast<uint64_t>(config.hStream));
  // The recorder's text is wrapped under the launch's name, and cudaCallKernelDirect returns it
  // before submitting, so a launch that could not be recorded does not run.
  if (!recorded)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "cudaCallKernelDirect", recorded.errorText());
  return recorded;
}

} // namespace Q::Driver

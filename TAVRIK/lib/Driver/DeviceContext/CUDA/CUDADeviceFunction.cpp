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

CUDAModuleFunction::~CUDAModuleFunction() {
  if (CUresult status = api.cuModuleUnload(nativeModule); status != CUDA_SUCCESS)
    failInDestructor(XELRT_CUDA_CALL_ERROR("~CUDAModuleFunction", status));
}

const std::vector<size_t> &CUDAModuleFunction::parameterSizes() {
  std::call_once(paramSizesOnce, [this] {
    for (size_t index = 0; index < MaxKernelParameters; ++index) {
      size_t offset = 0, size = 0;
      if (api.cuFuncGetParamInfo(nativeFunction, index, &offset, &size) != CUDA_SUCCESS)
        break;
      paramSizes.push_back(size);
    }
  });
  return paramSizes;
}

CUDADeviceFunction::CUDADeviceFunction(RCRef<DeviceContext> context, RCRef<CUDAModuleFunction> module)
    : DeviceFunction(std::move(context)), moduleFunction(std::move(module)) {}

CUDADeviceFunction::~CUDADeviceFunction() { moduleFunction.reset(); }

CUDADeviceContext &CUDADeviceFunction::cudaContext() const { return static_cast<CUDADeviceContext &>(context()); }

Result<CUDADeviceFunction *> CUDADeviceFunction::cast(DeviceFunction &function, const char *operation) {
  if (auto *cuda = dynamic_cast<CUDADeviceFunction *>(&function))
    return cuda;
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
  XELRT_CUDA_CHECK(Function, api.cuModuleGetGlobal_v2(&address, &size, moduleFunction->module(), name));
  if (size < byteSize)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "byteSize too big");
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
  if (Result<void> sticky = owner.takeAsyncError(); !sticky)
    return sticky.takeError();
  CUDAContextBinding binding(owner);
  if (binding.status() != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR(Function, binding.status());
  XELRT_CUDA_CHECK(Function, owner.driverApi().cuOccupancyMaxActiveBlocksPerMultiprocessor(
                                 numBlocks, native(), blockSize, dynamicSharedBytes));
  return Result<void>::success();
}

Result<void> cudaCallKernelDirect(CUDADeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                  uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                  const LaunchAttribute *attributes, uint32_t attributeCount, void **args,
                                  CUstream stream) {
  constexpr const char *Function = "cudaCallKernelDirect";
  static_assert(sizeof(LaunchAttribute) == sizeof(CUlaunchAttribute), "attributes go to the driver unchanged");
  CUlaunchConfig config{
      gridX,          gridY,  gridZ,
      blockX,         blockY, blockZ,
      sharedMemBytes, stream, reinterpret_cast<CUlaunchAttribute *>(const_cast<LaunchAttribute *>(attributes)),
      attributeCount};
  // Recorded before it is submitted: a launch that then fails stays in the
  // recording.
  StreamRecorder &recorder = StreamRecorder::get();
  uint64_t key = reinterpret_cast<uint64_t>(stream);
  if (recorder.isRecording(key)) {
    const std::vector<size_t> &sizes = function.module().parameterSizes();
    bool hasAttributes = attributeCount != 0 && attributes;
    Result<void> recorded = recorder.recordKernelLaunch(
        function.functionName(), reinterpret_cast<uint64_t>(function.native()), sizes.data(), sizes.size(), gridX,
        gridY, gridZ, blockX, blockY, blockZ, sharedMemBytes, attributeCount ? attributes : nullptr,
        hasAttributes ? sizeof(LaunchAttribute) * attributeCount : 0, attributeCount, args, key);
    if (!recorded)
      return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, recorded.errorText());
  }
  CUDADeviceContext &owner = function.cudaContext();
  XELRT_CUDA_CHECK(Function, owner.driverApi().cuLaunchKernelEx(&config, function.native(), args, nullptr));
  return owner.syncIfSyncMode(Function);
}

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.h - CUDA kernels -*- C++ -*-===//
//
// A loaded CUDA kernel: the module function owns the CUmodule and is shared
// by every context of the device through the device's module cache; the
// device function ties it to the context that loaded it. The direct launch
// of either entry point (context or stream) is cudaCallKernelDirect.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEFUNCTION_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEFUNCTION_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/LaunchAttribute.h"
#include "TAVRIK/lib/Driver/DeviceContext/ModuleFunction.h"

#include <mutex>
#include <vector>

namespace Q::Driver {

class XELRT_API CUDAModuleFunction final : public ModuleFunction {
public:
  /// Takes over \p module, which holds \p function.
  CUDAModuleFunction(llvm::StringRef functionName, const CudaDriverApi &api, CUmodule module, CUfunction function)
      : ModuleFunction(functionName), api(api), nativeModule(module), nativeFunction(function) {}
  /// Unloads the module; a failure ends the process.
  ~CUDAModuleFunction() override;

  CUmodule module() const { return nativeModule; }
  CUfunction function() const { return nativeFunction; }
  /// The kernel's parameter sizes in order, asked of the driver on the first
  /// call and kept.
  const std::vector<size_t> &parameterSizes();

private:
  const CudaDriverApi &api;
  CUmodule nativeModule;
  CUfunction nativeFunction;
  std::once_flag paramSizesOnce;
  std::vector<size_t> paramSizes;
};

class XELRT_API CUDADeviceFunction final : public DeviceFunction {
public:
  CUDADeviceFunction(RCRef<DeviceContext> context, RCRef<CUDAModuleFunction> module);
  ~CUDADeviceFunction() override;

  llvm::StringRef functionName() const override { return moduleFunction->functionName(); }
  Result<void> copyToNamedConstant(const char *name, const void *hostData, size_t byteSize) override;
  Result<int32_t> getAttribute(int attribute) override;
  Result<void> occupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, int blockSize, size_t dynamicSharedBytes);

  CUDAModuleFunction &module() const { return *moduleFunction; }
  CUfunction native() const { return moduleFunction->function(); }
  CUDADeviceContext &cudaContext() const { return static_cast<CUDADeviceContext &>(context()); }

  /// \p function as a CUDA function, or the driver error naming \p operation.
  /// Inline: every launch asks.
  static Result<CUDADeviceFunction *> cast(DeviceFunction &function, const char *operation) {
    if (auto *cuda = dynamic_cast<CUDADeviceFunction *>(&function))
      return cuda;
    return notCUDAFunction(function, operation);
  }

private:
  [[gnu::cold]] static ErrorText notCUDAFunction(DeviceFunction &function, const char *operation);

  RCRef<CUDAModuleFunction> moduleFunction;
};

/// The configuration cuLaunchKernelEx takes: the launch shape, \p stream and
/// the caller's attribute records, which go to the driver unchanged.
inline CUlaunchConfig makeLaunchConfig(uint32_t gridX, uint32_t gridY, uint32_t gridZ, uint32_t blockX, uint32_t blockY,
                                       uint32_t blockZ, uint32_t sharedMemBytes, const LaunchAttribute *attributes,
                                       uint32_t attributeCount, CUstream stream) {
  static_assert(sizeof(LaunchAttribute) == sizeof(CUlaunchAttribute), "attributes go to the driver unchanged");
  return CUlaunchConfig{
      gridX,          gridY,  gridZ,
      blockX,         blockY, blockZ,
      sharedMemBytes, stream, reinterpret_cast<CUlaunchAttribute *>(const_cast<LaunchAttribute *>(attributes)),
      attributeCount};
}

/// Hands a launch of \p function to the stream recorder, which digests its
/// parameters; their sizes are asked of the driver once per module function.
Result<void> recordLaunch(CUDADeviceFunction &function, const CUlaunchConfig &config, void **args);

/// Launches \p function as \p config says with cuLaunchKernelEx, recording
/// the launch first when the config's stream records, and synchronises the
/// loading context's stream afterwards in its synchronous mode. Inline: it is
/// most of both launch entry points.
LLVM_ATTRIBUTE_ALWAYS_INLINE Result<void> cudaCallKernelDirect(CUDADeviceFunction &function,
                                                               const CUlaunchConfig &config, void **args) {
  constexpr const char *Function = "cudaCallKernelDirect";
  // Recorded before it is submitted: a launch that then fails stays in the
  // recording.
  CUDADeviceContext &owner = function.cudaContext();
  if (LLVM_UNLIKELY(owner.isRecording(config.hStream)))
    if (Result<void> recorded = recordLaunch(function, config, args); !recorded)
      return recorded;
  XELRT_CUDA_CHECK(Function, owner.driverApi().cuLaunchKernelEx(&config, function.native(), args, nullptr));
  return owner.syncIfSyncMode(Function);
}

} // namespace Q::Driver

#endif

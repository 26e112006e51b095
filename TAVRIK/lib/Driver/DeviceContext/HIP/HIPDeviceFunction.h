//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceFunction.h - Loaded HIP kernels -*- C++ -*-===//
//
// A HIP module loaded for one kernel, cached per device and shared by every
// context of it, and the function object a context hands out over it. A
// launch goes straight to the runtime; a recording stream records it.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEFUNCTION_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEFUNCTION_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/ModuleFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

namespace Q::Driver {

class HIPDeviceContext;

class XELRT_API HIPModuleFunction final : public ModuleFunction {
public:
  /// Takes over \p module.
  HIPModuleFunction(llvm::StringRef functionName, const HipRuntimeApi &api, hipModule_t module, hipFunction_t function)
      : ModuleFunction(functionName), api(api), nativeModule(module), nativeFunction(function) {}
  /// Unloads the module (no device is bound); a failure ends the process.
  ~HIPModuleFunction() override;

  hipModule_t module() const { return nativeModule; }
  hipFunction_t function() const { return nativeFunction; }

private:
  const HipRuntimeApi &api;
  hipModule_t nativeModule;
  hipFunction_t nativeFunction;
};

class XELRT_API HIPDeviceFunction final : public DeviceFunction {
public:
  HIPDeviceFunction(RCRef<DeviceContext> context, RCRef<HIPModuleFunction> module)
      : DeviceFunction(std::move(context)), loaded(std::move(module)) {}

  llvm::StringRef functionName() const override { return loaded->functionName(); }
  Result<void> copyToNamedConstant(const char *name, const void *hostData, size_t byteSize) override;
  Result<int32_t> getAttribute(int attribute) override;
  Result<void> occupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, int blockSize, size_t dynamicSharedBytes);

  hipFunction_t native() const { return loaded->function(); }
  HIPModuleFunction &moduleFunction() const { return *loaded; }

  /// \p function as a HIP function, or the driver error naming \p operation.
  /// Inline: every launch asks.
  static Result<HIPDeviceFunction *> cast(DeviceFunction &function, const char *operation) {
    if (auto *hip = dynamic_cast<HIPDeviceFunction *>(&function))
      return hip;
    return castError(function, operation);
  }

private:
  static ErrorText castError(DeviceFunction &function, const char *operation);
  HIPDeviceContext &hipContext() const;

  RCRef<HIPModuleFunction> loaded;
};

namespace detail {
/// The rare roads of hipCallKernelDirect, out of line: recording the launch
/// on a recording stream, and the error of a failed launch.
XELRT_API Result<void> hipRecordKernelLaunch(HIPDeviceFunction &function, uint32_t gridX, uint32_t gridY,
                                             uint32_t gridZ, uint32_t blockX, uint32_t blockY, uint32_t blockZ,
                                             uint32_t sharedMemBytes, hipStream_t stream);
XELRT_API ErrorText hipLaunchKernelError(hipError_t status);
} // namespace detail

/// Launches \p function on \p stream, recording the launch first when the
/// stream records. The caller has bound the stream's device. Inline, so a
/// launch costs the runtime call and little more.
inline Result<void> hipCallKernelDirect(const HipRuntimeApi &api, HIPDeviceFunction &function, uint32_t gridX,
                                        uint32_t gridY, uint32_t gridZ, uint32_t blockX, uint32_t blockY,
                                        uint32_t blockZ, uint32_t sharedMemBytes, void **args, hipStream_t stream) {
  if (StreamRecorder::get().isRecording(reinterpret_cast<uint64_t>(stream)))
    if (Result<void> recorded = detail::hipRecordKernelLaunch(function, gridX, gridY, gridZ, blockX, blockY, blockZ,
                                                              sharedMemBytes, stream);
        !recorded)
      return recorded;
  if (hipError_t status = api.hipModuleLaunchKernel(function.native(), gridX, gridY, gridZ, blockX, blockY, blockZ,
                                                    sharedMemBytes, stream, args, nullptr);
      status != hipSuccess)
    return detail::hipLaunchKernelError(status);
  return Result<void>::success();
}

} // namespace Q::Driver

#endif

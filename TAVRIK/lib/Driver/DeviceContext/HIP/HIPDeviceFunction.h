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
  static Result<HIPDeviceFunction *> cast(DeviceFunction &function, const char *operation);

private:
  HIPDeviceContext &hipContext() const;

  RCRef<HIPModuleFunction> loaded;
};

/// Launches \p function on \p stream, recording the launch first when the
/// stream records. The caller has bound the stream's device.
Result<void> hipCallKernelDirect(const HipRuntimeApi &api, HIPDeviceFunction &function, uint32_t gridX, uint32_t gridY,
                                 uint32_t gridZ, uint32_t blockX, uint32_t blockY, uint32_t blockZ,
                                 uint32_t sharedMemBytes, void **args, hipStream_t stream);

} // namespace Q::Driver

#endif

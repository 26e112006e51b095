//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUDevice.h - What GPU devices share -*- C++ -*-===//
//
// The part of a CUDA or HIP device that does not depend on the vendor API:
// the architecture name fixed at creation, the once-only answer whether
// virtual memory works, and the checks before peer access is enabled. The
// vendor calls stay in each back end's device.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPUDEVICE_H
#define XELRT_TAVRIK_DRIVER_GPUDEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"

#include <mutex>
#include <string>

namespace Q::Driver {

class DeviceFunction;

class XELRT_API GPUDevice : public Device {
public:
  Result<const char *> archName() override;
  /// Whether vmmGranularity succeeds, asked once per device.
  bool supportsVmm() override;

  /// The function \p key names in a module this device has loaded before,
  /// as a \p FunctionT of \p context over the cached \p ModuleT; null when
  /// the module is not cached.
  template <typename FunctionT, typename ModuleT>
  RCRef<DeviceFunction> cachedFunction(DeviceContext &context, const ModuleCacheKeyRef &key) {
    RCRef<ModuleFunction> cached = lookupModule(key);
    if (!cached)
      return nullptr;
    return RCRef<DeviceFunction>::adopt(new FunctionT(RCRef<DeviceContext>::share(&context),
                                                      RCRef<ModuleT>::share(static_cast<ModuleT *>(cached.get()))));
  }

protected:
  GPUDevice(llvm::StringRef api, llvm::StringRef name, int32_t id, uint64_t totalMemory, uint64_t freeMemory,
            uint64_t alignment, std::string archName);

  /// Success when canAccess allows access to \p peer; otherwise the error of
  /// enablePeerAccessImpl, naming \p source: canAccess's own text, or the
  /// refusal for hardware without peer-to-peer access.
  Result<void> checkPeerAccess(const char *source, Device &peer);

private:
  std::string archNameText;
  std::once_flag supportsVmmOnce;
  bool vmmSupported = false;
};

} // namespace Q::Driver

#endif

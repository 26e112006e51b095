//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h - One AMD GPU -*- C++ -*-===//
//
// The Device of API "hip": one AMD GPU by HIP ordinal, made once per ordinal
// for the life of the process. The HIP runtime has no context object per
// device: binding a device makes it the calling thread's current HIP device,
// and the "driver context" handed out is the ordinal plus a fixed offset. The
// architecture name (gfx and the processor) comes from the HSA runtime, the
// GPU's health from the amd-smi tool.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPDEVICE_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPDEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/ScopedGPUBinding.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"

#include <mutex>
#include <string>
#include <vector>

namespace Q::Driver {

/// Binding for ScopedGPUBinding: the calling thread's current HIP device.
/// -1 is no device: the runtime wrote nothing, and there is none to restore.
struct CurrentHIPDevice {
  using Api = HipRuntimeApi;
  using Handle = int;
  using Status = hipError_t;
  static constexpr Handle None = -1;
  static constexpr Status Success = hipSuccess;
  static bool isSet(Handle ordinal) { return ordinal >= 0; }
  static void getCurrent(const Api &api, Handle *ordinal) { api.hipGetDevice(ordinal); }
  static Status setCurrent(const Api &api, Handle ordinal) { return api.hipSetDevice(ordinal); }
};

/// Makes an ordinal the calling thread's current HIP device for the scope
/// and gives the previous one back at its end. status() is the bind's.
using ScopedHIPDevice = ScopedGPUBinding<CurrentHIPDevice>;

class XELRT_API HIPDevice final : public GPUDevice {
public:
  /// The handle of ordinal 0 in getCurrentDriverContext: HIP has no context
  /// pointers, so an ordinal is offset out of the range of small integers.
  static constexpr uint64_t ContextHandleOffset = 332819;

  /// The device of HIP ordinal \p ordinal (the slot's pointer; the caller
  /// takes its own reference). A device whose health check failed stays in
  /// its slot: the first creation fails, later ones return it unchecked.
  static Result<HIPDevice *> create(int32_t ordinal);

  /// The architecture of the GPU of HIP ordinal \p ordinal, from the HSA
  /// agent at the same PCI address: "gfx" and the processor ("gfx942",
  /// "gfx90a"), without feature settings.
  static Result<std::string> getArchName(int32_t ordinal);

  ~HIPDevice() override;

  Result<int32_t> getApiVersion() override;
  Result<const DriverVersion *> getDriverVersion() override;
  Result<void> isCompatible() override;
  Result<void> checkHealth() override;
  Result<int32_t> computeCapability() override;
  Result<bool> canAccess(Device &peer) override;
  Result<int32_t> getAttribute(DeviceAttribute attribute) override;
  Result<std::string> getPciBusId() override;
  int32_t deviceCount() override;
  Result<void> chunkAlloc(uint64_t *address, uint64_t byteSize, bool host) override;
  Result<void> chunkFree(uint64_t address, bool host) override;
  Result<uint64_t> vmmGranularity() override;
  Result<uint64_t> vmmAddressReserve(uint64_t byteSize) override;
  Result<void> vmmAddressFree(uint64_t address, uint64_t byteSize) override;
  Result<uint64_t> vmmCreate(uint64_t byteSize) override;
  Result<void> vmmRelease(uint64_t handle) override;
  Result<void> vmmMapAndSetAccess(uint64_t address, uint64_t byteSize, uint64_t handle) override;
  Result<void> vmmUnmap(uint64_t address, uint64_t byteSize) override;
  Result<MemoryInfo> getMemoryInfo() override;
  Result<RCRef<DeviceContext>> createContext() override;
  Result<uint64_t> getCurrentDriverContext() override;
  Result<void> setCurrentDriverContext(uint64_t handle) override;
  DLPackDevice dlDevice(bool host) override;
  Result<void> enablePeerAccessImpl(Device &peer) override;

  const HipRuntimeApi &runtimeApi() const { return *runtime; }
  int hipOrdinal() const { return ordinal; }

private:
  /// Creation proper, under the creation lock: nothing is kept on failure.
  static Result<HIPDevice *> make(int32_t ordinal);

  HIPDevice(const HipRuntimeApi *api, int32_t ordinal, llvm::StringRef name, llvm::StringRef arch, uint64_t total,
            uint64_t free, uint64_t alignment);

  /// This device and every device that can reach it, built once.
  const std::vector<hipMemAccessDesc> &peerAccessList();

  const HipRuntimeApi *runtime;
  int32_t ordinal;

  std::once_flag peerAccessOnce;
  std::vector<hipMemAccessDesc> peerAccess;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADevice.h - One NVIDIA GPU -*- C++ -*-===//
//
// The Device of API "cuda": one NVIDIA GPU by CUDA ordinal, made once per
// ordinal for the life of the process. NVML gives its name, memory, compute
// capability and health; the CUDA driver everything else. The device holds
// the GPU's retained primary context, shared by all its contexts, and keeps a
// cache of idle events for the stream code.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICE_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlTypes.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/ScopedGPUBinding.h"

#include <mutex>
#include <string>
#include <vector>

namespace Q::Driver {

/// "NVML call failed: <NVML's text>" (and " - <detail>"), function "get".
XELRT_API ErrorText makeNvmlCallError(int32_t line, nvmlReturn_t status, llvm::StringRef detail = "");
/// makeNvmlCallError for the line of the call site: (status) or (status, detail).
#define XELRT_NVML_CALL_ERROR(...) ::Q::Driver::makeNvmlCallError(__LINE__, __VA_ARGS__)

struct NvmlApi;

/// The NVML handle of CUDA device \p device, found by its PCI domain, bus
/// and device: NVML numbers every GPU of the machine, CUDA only the visible
/// ones (CUDA_VISIBLE_DEVICES), so the two ordinals may differ.
XELRT_API Result<nvmlDevice_t> findNvmlDeviceOf(const CudaDriverApi &cuda, const NvmlApi &nvml, CUdevice device);

/// Binding for ScopedGPUBinding: the calling thread's current CUDA context.
struct CurrentCUDAContext {
  using Api = CudaDriverApi;
  using Handle = CUcontext;
  using Status = CUresult;
  static constexpr Handle None = nullptr;
  static constexpr Status Success = CUDA_SUCCESS;
  static bool isSet(Handle context) { return context != nullptr; }
  static void getCurrent(const Api &api, Handle *context) { api.cuCtxGetCurrent(context); }
  static Status setCurrent(const Api &api, Handle context) { return api.cuCtxSetCurrent(context); }
};

/// Makes a context the calling thread's current one for the scope, and gives
/// back a previous non-null one at its end. status() is the bind's.
using ScopedCUDAContext = ScopedGPUBinding<CurrentCUDAContext>;

/// A ScopedCUDAContext named \p scope on \p target for the rest of the
/// enclosing block; a failed bind returns its call error from the function.
#define XELRT_CUDA_BIND_SCOPE(scope, api, target, function)                                                            \
  ::Q::Driver::ScopedCUDAContext scope(api, target);                                                                   \
  if (scope.status() != ::Q::Driver::CUDA_SUCCESS)                                                                     \
  return XELRT_CUDA_CALL_ERROR(function, scope.status())

class XELRT_API CUDADevice final : public GPUDevice {
public:
  /// The device of CUDA ordinal \p ordinal (the slot's pointer; the caller
  /// takes its own reference). A device whose health check failed stays in
  /// its slot: the first creation fails, later ones return it unchecked.
  static Result<CUDADevice *> create(int32_t ordinal);

  ~CUDADevice() override;

  Result<int32_t> getApiVersion() override;
  Result<const DriverVersion *> getDriverVersion() override;
  Result<void> isCompatible() override;
  Result<void> checkHealth() override;
  Result<int32_t> computeCapability() override;
  Result<bool> canAccess(Device &peer) override;
  Result<int32_t> getAttribute(DeviceAttribute attribute) override;
  Result<std::string> getPciBusId() override;
  bool supportsMulticast() override;
  int32_t deviceCount() override;
  Result<void> chunkAlloc(uint64_t *address, uint64_t byteSize, bool host) override;
  Result<void> chunkFree(uint64_t address, bool host) override;
  bool prefersVmm() override;
  Result<uint64_t> vmmGranularity() override;
  Result<uint64_t> vmmAddressReserve(uint64_t byteSize) override;
  Result<void> vmmAddressFree(uint64_t address, uint64_t byteSize) override;
  Result<uint64_t> vmmCreate(uint64_t byteSize) override;
  Result<void> vmmRelease(uint64_t handle) override;
  Result<void> vmmMapAndSetAccess(uint64_t address, uint64_t byteSize, uint64_t handle) override;
  Result<void> vmmUnmap(uint64_t address, uint64_t byteSize) override;
  Result<MemoryInfo> getMemoryInfo() override;
  Result<MemoryInfo> getGraphMemoryInfo() override;
  Result<RCRef<DeviceContext>> createContext() override;
  Result<uint64_t> getCurrentDriverContext() override;
  Result<void> setCurrentDriverContext(uint64_t handle) override;
  DLPackDevice dlDevice(bool host) override;
  Result<void> enablePeerAccessImpl(Device &peer) override;

  /// An idle event: the cache's last one when \p allowCached, else a new
  /// event without timing. The caller has the device's context current.
  Result<CUevent> eventCachePop(bool allowCached);
  /// Returns an idle event to the cache.
  void eventCachePush(CUevent event);

  const CudaDriverApi &driverApi() const { return *driver; }
  CUdevice cuDevice() const { return device; }
  CUcontext primaryContext() const { return primary; }
  nvmlDevice_t nvmlHandle() const { return nvmlDevice; }

private:
  /// Creation proper, under the creation lock: nothing is kept on failure.
  static Result<CUDADevice *> make(int32_t ordinal);

  CUDADevice(const CudaDriverApi *api, CUdevice device, nvmlDevice_t nvmlDevice, CUcontext primary, int32_t ordinal,
             llvm::StringRef name, uint64_t total, uint64_t free, uint64_t alignment, int32_t computeCapability);

  /// The allocation properties of vmmGranularity and vmmCreate, filled once.
  const CUmemAllocationProp &vmmProperties();
  /// This device and every peer with native atomics, built once.
  const std::vector<CUmemAccessDesc> &peerAccessList();

  const CudaDriverApi *driver;
  CUdevice device;
  nvmlDevice_t nvmlDevice;

  std::once_flag peerAccessOnce;
  std::vector<CUmemAccessDesc> peerAccess;
  std::once_flag vmmPropertiesOnce;
  CUmemAllocationProp properties{};

  CUcontext primary;
  int32_t computeCapabilityValue;

  std::mutex eventCacheMutex;
  std::vector<CUevent> eventCache;
};

} // namespace Q::Driver

#endif

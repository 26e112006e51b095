//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h - The host as a device -*- C++ -*-===//
//
// The host processor is the one device of API "cpu" (id 0). It talks to no
// hardware: its contexts run their work on CPU devices of the asynchronous
// runtime, created with the options makeCPUDeviceOptions gives.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CPUDEVICE_H
#define XELRT_TAVRIK_DRIVER_CPUDEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "runtime/CPUDevice.h"

namespace Q::Driver {

/// The source path the CPU back end's errors name.
inline constexpr const char *CpuDeviceContextSource = "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDeviceContext";

/// The options of the runtime CPU device behind a CPU context: busy-wait time
/// from VORLANT_THREAD_BUSY_WAIT_US (a whole signed decimal number, else 200
/// microseconds), thread affinity from VORLANT_ENABLE_AFFINITY (off when
/// unset), threads named "Qvoz Thread". Read at each call.
XELRT_API Corvel::CPUDeviceOptions makeCPUDeviceOptions();

class XELRT_API CpuDevice final : public Device {
public:
  /// The process's CPU device (made on first use, never destroyed); only id
  /// 0 exists.
  static Result<RCRef<CpuDevice>> get(int32_t id);

  ~CpuDevice() override;

  Result<int32_t> getApiVersion() override;
  /// "0.0.0".
  Result<const DriverVersion *> getDriverVersion() override;
  Result<void> isCompatible() override;
  Result<void> checkHealth() override;
  Result<int32_t> computeCapability() override;
  Result<bool> canAccess(Device &peer) override;
  Result<int32_t> getAttribute(DeviceAttribute attribute) override;
  Result<std::string> getPciBusId() override;
  int32_t deviceCount() override;
  /// Host memory from the runtime's allocator; a null block is an error.
  Result<void> chunkAlloc(uint64_t *address, uint64_t byteSize, bool host) override;
  Result<void> chunkFree(uint64_t address, bool host) override;
  /// Physical memory, and what is left beside this process's peak resident
  /// set.
  Result<MemoryInfo> getMemoryInfo() override;
  Result<RCRef<DeviceContext>> createContext() override;
  Result<uint64_t> getCurrentDriverContext() override;
  Result<void> setCurrentDriverContext(uint64_t handle) override;
  DLPackDevice dlDevice(bool host) override;

private:
  CpuDevice();
};

} // namespace Q::Driver

#endif

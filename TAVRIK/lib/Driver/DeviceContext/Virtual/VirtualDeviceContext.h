//===- TAVRIK/lib/Driver/DeviceContext/Virtual/VirtualDeviceContext.h - Compile-only devices -*- C++ -*-===//
//
// In the asynchronous runtime's virtual-device mode a host compiles for a GPU
// the machine does not have. A VirtualDevice wraps the compilation device of
// the configured API and architecture, answers what a compiler asks
// (architecture, versions, memory size, device count) and refuses everything
// that needs hardware with a text beginning "VirtualDevice does not ". Its
// contexts and streams exist so that code creating them keeps working;
// operations that only order work succeed and do nothing.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_VIRTUALDEVICE_H
#define XELRT_TAVRIK_DRIVER_VIRTUALDEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"

#include <memory>

namespace Q::Driver {

/// The source path the virtual device's refusals name.
inline constexpr const char *VirtualDeviceContextSource =
    "TAVRIK/lib/Driver/DeviceContext/Virtual/VirtualDeviceContext";

class XELRT_API VirtualDevice final : public Device {
public:
  /// A device of \p compiler's API named \p name; 192 GiB for compilers that
  /// size their work by it.
  VirtualDevice(int32_t id, llvm::StringRef name, std::unique_ptr<CompilationDevice> compiler);
  ~VirtualDevice() override;

  static constexpr uint64_t MemoryBytes = 206158430208; // 192 GiB

  Result<const char *> archName() override;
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
  Result<MemoryInfo> getMemoryInfo() override;
  Result<RCRef<DeviceContext>> createContext() override;
  Result<uint64_t> getCurrentDriverContext() override;
  Result<void> setCurrentDriverContext(uint64_t handle) override;
  DLPackDevice dlDevice(bool host) override;

private:
  std::unique_ptr<CompilationDevice> compiler;
};

class XELRT_API VirtualDeviceContext final : public DeviceContext {
public:
  explicit VirtualDeviceContext(RCRef<Device> device) : DeviceContext(std::move(device)) {}
  ~VirtualDeviceContext() override;

  Result<void> enqueueCopyToDevice(uint64_t deviceAddress, const void *hostSource, uint64_t byteCount) override;
  Result<void> enqueueCopyFromDevice(void *hostDestination, uint64_t deviceAddress, uint64_t byteCount) override;
  Result<void> enqueueSetMemory(uint64_t address, uint64_t byteCount, uint64_t value, uint32_t valueSize) override;
  using DeviceContext::loadFunction;
  Result<RCRef<DeviceFunction>> loadFunction(llvm::StringRef moduleName, llvm::StringRef functionName,
                                             llvm::StringRef binary, int32_t maxDynamicSharedBytes,
                                             llvm::StringRef debugLevel, int32_t optimizationLevel) override;
  Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                         uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                         const LaunchAttribute *attributes, uint32_t attributeCount,
                                         void **args) override;
  Result<RCRef<DeviceStream>> defaultStream() override;
  Result<RCRef<DeviceStream>> createStream(int priority) override;
  Result<void> synchronize() override;
  Result<RCRef<DeviceEvent>> enqueueEvent() override;
  Result<void> enqueueEvent(DeviceEvent &event) override;
  Result<void> enqueueWaitFor(DeviceEvent &event) override;
  Result<void> enqueueWaitFor(DeviceContext &other) override;
  Result<RCRef<DeviceTimer>> startTimer() override;
  Result<int64_t> stopTimer(DeviceTimer &timer) override;
  Result<MemoryInfo> getDeviceMemoryInfo() override;
  Result<void> memAlloc(uint64_t *address, uint64_t byteSize, AllocationKind kind) override;
  Result<void> memFree(uint64_t address, AllocationKind kind) override;
  Result<void> memCopyDtoD(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset, uint64_t byteCount,
                           bool orderAfterSource) override;
  Result<MappedRegion> memmapFileImpl(const std::string &path) override;
  uint64_t driverContext() override;
};

class XELRT_API VirtualDeviceStream final : public DeviceStream {
public:
  explicit VirtualDeviceStream(RCRef<DeviceContext> context) : DeviceStream(std::move(context)) {}
  ~VirtualDeviceStream() override;

  Result<void> synchronize() override;
  Result<RCRef<DeviceEvent>> enqueueEvent() override;
  Result<void> enqueueFunctionExecDirect(DeviceFunction &function, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                         uint32_t blockX, uint32_t blockY, uint32_t blockZ, uint32_t sharedMemBytes,
                                         const LaunchAttribute *attributes, uint32_t attributeCount,
                                         void **args) override;
  Result<void> eventRecord(DeviceEvent &event) override;
  Result<void> waitEvent(DeviceEvent &event, unsigned flags) override;
  Result<void> enqueueWaitForEvent(DeviceEvent &event) override;
  uint64_t nativeHandle() override;
};

} // namespace Q::Driver

#endif

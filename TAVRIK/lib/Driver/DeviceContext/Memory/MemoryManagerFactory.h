//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h - A device's managers -*- C++ -*-===//
//
// Every device owns two caching memory managers: the host one, made with the
// device, and the device one, made on first use from the memory figures the
// device reported when it was created. Their sizes come from the
// "device-context." configuration keys.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYMANAGERFACTORY_H
#define XELRT_TAVRIK_DRIVER_MEMORYMANAGERFACTORY_H

#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerSizing.h"
#include "runtime/Export.h"

#include <cstdint>
#include <memory>

namespace Q::Driver {

class Device;

/// The keys of a device manager, as the driver configuration has them.
XELRT_API DeviceMemoryManagerConfig readDeviceMemoryManagerConfig();
XELRT_API HostMemoryManagerConfig readHostMemoryManagerConfig();
XELRT_API MemoryManagerDiagnostics readMemoryManagerDiagnostics();

XELRT_API std::unique_ptr<MemoryManager> createDeviceMemoryManager(Device &device, uint64_t total, uint64_t freeMemory,
                                                                   uint64_t alignment);
XELRT_API std::unique_ptr<MemoryManager> createHostMemoryManager(Device &device, uint64_t alignment);

/// The device manager of \p device, made on first use.
XELRT_API MemoryManager &getDeviceMemoryManager(Device &device);

} // namespace Q::Driver

#endif

//===- platform/corvel/CorvelRuntime.h - The asynchronous runtime -*- C++ -*-===//
//
// The operations of the asynchronous runtime (libCorvelRuntimeGlobals.so):
// CPU devices, the thread's current device, the device table, raw memory and
// the virtual-device mode.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_CORVEL_CORVELRUNTIME_H
#define XELRT_PLATFORM_CORVEL_CORVELRUNTIME_H

#include "runtime/CPUDevice.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Q::Corvel {

struct AsyncValue;

enum class CPUDeviceSource : int32_t {
  /// The process default device: created once, then shared.
  ProcessDefault = 0,
  /// A device for a child context of the default device.
  Child = 1,
  /// A device of the caller's own.
  Dedicated = 2,
};

/// A CPU device with one reference for the caller. \p forceNew always makes
/// a new device; otherwise the process default is shared when it exists.
CPUDevice *getOrCreateCPUDevice(CPUDeviceSource source, const CPUDeviceOptions &options, bool forceNew);
/// The process default device (borrowed), or null.
CPUDevice *getGlobalCPUDevicePointer();
void clearGlobalCPUDevicePointerIfEquals(CPUDevice *device);

namespace Globals {
/// The calling thread's CPU-device index (255: none), read and written by
/// the caller.
uint8_t *getCurrentCPUDeviceInTLS();
Detail::CPUDeviceTable *getCPUDeviceTableSingleton(Detail::CPUDeviceTable *(*factory)());
} // namespace Globals

namespace TCMallocGlobals {
void *tc_new(int mode, size_t size);
void tc_delete(void *pointer);
} // namespace TCMallocGlobals

bool isVirtualDeviceMode();
std::string getVirtualDeviceAPI();
int32_t getVirtualDeviceCount();
std::string getVirtualDeviceTargetArch();

/// Switches the virtual-device mode (tests and tools).
void setVirtualDeviceMode(bool enabled, std::string api = {}, int32_t count = 0, std::string targetArch = {});

/// A new unresolved placeholder (indirect, no type, nothing stored) with one
/// reference, as compiled code makes for results that do not exist yet.
AsyncValue *makeUnresolvedPlaceholder(uint8_t cpuDeviceIndex);

} // namespace Q::Corvel

#endif

//===- TAVRIK/lib/Driver/DeviceContext/DeviceBackends.h - One row per back end -*- C++ -*-===//
//
// The back ends the driver core reaches by API name, one row each: how many
// devices it has, how to make one, its compile-only device, the architecture
// of its first device, and how its memory relates to the host's. Device
// creation, the compilation-device factory, buffer copies and memory-manager
// sizing walk these rows instead of naming back ends. A new back end is a
// folder of its own and a row in DeviceBackends.cpp, the device factory and
// the one file of the core that includes back-end folders.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICEBACKENDS_H
#define XELRT_TAVRIK_DRIVER_DEVICEBACKENDS_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Q::Driver {

class CompilationDevice;
class Device;

/// The umbrella API name: the rows marked searchedAsGpu in table order, then
/// the device plug-ins.
inline constexpr llvm::StringLiteral AnyGpuApi = "gpu";

/// What the core asks of one back end. A null operation means the back end
/// has none; the plug-ins are asked in its place.
struct DeviceBackend {
  /// The API name hosts ask for, compared whole and case sensitive.
  llvm::StringLiteral api;
  /// Whether AnyGpuApi searches it (then it also makes compile-only devices
  /// in the runtime's virtual-device mode) ...
  bool searchedAsGpu;
  /// ... and the start of its line in the text of a search that found none.
  llvm::StringLiteral gpuInformationLabel;
  /// Whether a device plug-in serving the same API name comes first.
  bool pluginsFirst;
  /// The number of its devices, or why the back end cannot be reached.
  Result<int32_t> (*deviceCount)();
  /// Its device of ordinal id (one reference for the caller).
  Result<RCRef<Device>> (*createDevice)(int32_t id);
  /// Its compile-only device for an architecture.
  Result<std::unique_ptr<CompilationDevice>> (*createCompilationDevice)(llvm::StringRef arch);
  /// The vendor before the ":" of an accelerator architecture; empty: the
  /// API name itself.
  llvm::StringLiteral vendor;
  /// The architecture of its first device ("sm_90", "gfx942").
  Result<std::string> (*firstArchitecture)();
  /// Whether its buffers are host memory: a copy between it and another back
  /// end is a host copy that waits for its queued work, and its device memory
  /// manager never keeps to device memory alone.
  bool holdsHostMemory;
  /// Whether its devices' host memory managers get a budget.
  bool budgetsHostMemory;
};

/// The rows; the GPU rows in the order AnyGpuApi searches them.
XELRT_API llvm::ArrayRef<DeviceBackend> deviceBackends();
/// The row of \p api, or null when only a plug-in can serve the name.
XELRT_API const DeviceBackend *findDeviceBackend(llvm::StringRef api);
/// Whether the buffers of \p api's devices are host memory (false for a name
/// without a row).
XELRT_API bool backendHoldsHostMemory(llvm::StringRef api);

/// The compile-only device \p name of ordinal \p id around \p compiler, for
/// the runtime's virtual-device mode.
RCRef<Device> makeVirtualDevice(int32_t id, llvm::StringRef name, std::unique_ptr<CompilationDevice> compiler);

} // namespace Q::Driver

#endif

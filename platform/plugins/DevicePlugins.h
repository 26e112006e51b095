//===- platform/plugins/DevicePlugins.h - Device plug-ins -------*- C++ -*-===//
//
// Our stand-in for the sibling library that finds and asks device plug-ins:
// devices, compilation devices and accelerator architectures of APIs the
// library does not serve itself. It has no plug-ins of its own; tests
// register fake ones so the plug-in paths of the driver run for real.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_PLUGINS_DEVICEPLUGINS_H
#define XELRT_PLATFORM_PLUGINS_DEVICEPLUGINS_H

#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace Q::Driver::Plugin {

/// Loads the plug-ins; called before every other plug-in request.
void ensurePluginsLoaded();
bool hasPluginForApi(llvm::StringRef api);
/// The number of devices plug-ins offer for \p api (0 when none).
int32_t deviceCount(llvm::StringRef api);
/// Device \p id of \p api, with one reference for the caller.
Result<RCRef<Device>> getDevice(llvm::StringRef api, int id, long reserved);
Result<std::unique_ptr<CompilationDevice>> getCompilationDevice(llvm::StringRef api, llvm::StringRef arch);
/// {vendor, architecture} of the first plug-in accelerator.
Result<std::pair<std::string, std::string>> getArchFromPlugins();

/// A fake plug-in for tests. Each factory may be empty (the plug-in then
/// refuses that request).
struct TestPlugin {
  std::string api;
  int32_t deviceCount = 0;
  std::function<Result<RCRef<Device>>(int id)> makeDevice;
  std::function<Result<std::unique_ptr<CompilationDevice>>(llvm::StringRef arch)> makeCompilationDevice;
  /// {vendor, architecture}; empty vendor: the plug-in names none.
  std::pair<std::string, std::string> arch;
};

/// Adds \p plugin after those registered before; the first plug-in serving
/// an API answers for it.
void registerTestPlugin(TestPlugin plugin);
void clearTestPlugins();
/// How many times ensurePluginsLoaded ran.
uint64_t loadRequestCount();

} // namespace Q::Driver::Plugin

#endif

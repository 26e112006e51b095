//===- platform/plugins/DevicePlugins.cpp - Device plug-ins ----------------===//
//
// No plug-in libraries exist here: the registry holds only what tests put in
// it. It uses nothing of libXELRT.so (which links this library), so its
// errors are static texts.
//
//===----------------------------------------------------------------------===//
#include "platform/plugins/DevicePlugins.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace Q::Driver::Plugin {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<TestPlugin> plugins;
  std::atomic<uint64_t> loads{0};
};

Registry &registry() {
  static Registry *instance = new Registry; // outlives every static destructor
  return *instance;
}

/// A copy of the plug-in serving \p api, so factories run outside the lock.
bool findPlugin(llvm::StringRef api, TestPlugin &out) {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const TestPlugin &plugin : r.plugins)
    if (plugin.api == api) {
      out = plugin;
      return true;
    }
  return false;
}

} // namespace

void ensurePluginsLoaded() { registry().loads.fetch_add(1, std::memory_order_relaxed); }

bool hasPluginForApi(llvm::StringRef api) {
  TestPlugin plugin;
  return findPlugin(api, plugin);
}

int32_t deviceCount(llvm::StringRef api) {
  TestPlugin plugin;
  return findPlugin(api, plugin) ? plugin.deviceCount : 0;
}

Result<RCRef<Device>> getDevice(llvm::StringRef api, int id, long) {
  TestPlugin plugin;
  if (!findPlugin(api, plugin) || !plugin.makeDevice)
    return Result<RCRef<Device>>::error("no device plug-in serves this API");
  return plugin.makeDevice(id);
}

Result<std::unique_ptr<CompilationDevice>> getCompilationDevice(llvm::StringRef api, llvm::StringRef arch) {
  TestPlugin plugin;
  if (!findPlugin(api, plugin) || !plugin.makeCompilationDevice)
    return Result<std::unique_ptr<CompilationDevice>>::error("no device plug-in compiles for this API");
  return plugin.makeCompilationDevice(arch);
}

Result<std::pair<std::string, std::string>> getArchFromPlugins() {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const TestPlugin &plugin : r.plugins)
    if (!plugin.arch.first.empty())
      return plugin.arch;
  return Result<std::pair<std::string, std::string>>::error("no device plug-in names an accelerator architecture");
}

void registerTestPlugin(TestPlugin plugin) {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.plugins.push_back(std::move(plugin));
}

void clearTestPlugins() {
  Registry &r = registry();
  std::vector<TestPlugin> old;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    old.swap(r.plugins);
  }
}

uint64_t loadRequestCount() { return registry().loads.load(std::memory_order_relaxed); }

} // namespace Q::Driver::Plugin

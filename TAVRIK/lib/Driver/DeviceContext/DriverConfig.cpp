//===- TAVRIK/lib/Driver/DeviceContext/DriverConfig.cpp - Driver settings --===//
//
// A key's value comes from overrides and the environment as well as the
// file, and those are looked up afresh on every lookup. The driver must not
// see later changes, so the first getter call resolves every key the driver
// reads and keeps the texts; a key outside that list is kept from its first
// lookup on.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"

#include "init/Config.h"

#include "llvm/ADT/StringMap.h"

#include <mutex>
#include <optional>
#include <string>

namespace Q::Driver {

namespace {

/// Every key the driver reads.
constexpr const char *DriverKeys[] = {
    "device-context.log_verbose",
    "device-context.sync-mode",
    "device-context.log_load_function",
    "device-context.log_graph_capture",
    "device-context.disable-healthcheck",
    "device-context.memory_manager_only",
    "device-context.memory_manager_size",
    "device-context.memory_manager_size_percent",
    "device-context.memory_manager_chunk_percent",
    "device-context.memory_manager_vmm",
    "device-context.memory_manager_vmm_page_mb",
    "device-context.memory_manager_vmm_va_factor",
    "device-context.memory_manager_log",
    "device-context.memory_manager_self_check",
    "device-context.memory_manager_redzone_size",
    "device-context.memory_manager_redzone_pattern",
    "device-context.memory_manager_poison_pattern",
    "device-context.host_memory_manager_size",
    "device-context.host_memory_manager_chunk_percent",
    "zarvo-debug.device-sync-mode",
    "debug.device_allocator",
};

/// The driver's view of the configuration, taken once per process.
class DriverConfigSnapshot {
public:
  DriverConfigSnapshot() : loaded(loadConfigOnce()) {
    if (loaded)
      for (const char *key : DriverKeys)
        (void)value(key);
  }

  /// False when the configuration failed to load: every getter gives its
  /// default.
  bool usable() const { return loaded.ok(); }

  /// The kept text of \p key (empty when absent); valid for the life of the
  /// process. Callers hold driverConfigMutex.
  llvm::StringRef value(llvm::StringRef key) {
    auto [entry, inserted] = kept.try_emplace(key);
    if (inserted && loaded)
      if (std::optional<llvm::StringRef> text = lookupConfigValue(loaded.value(), key))
        entry->second = text->str();
    return entry->second;
  }

private:
  Result<Config> loaded;
  // Entries never move once made, so the texts handed out stay valid.
  llvm::StringMap<std::string> kept;
};

std::mutex &driverConfigMutex() {
  static std::mutex mutex;
  return mutex;
}

/// Callers hold driverConfigMutex.
DriverConfigSnapshot &driverConfigSnapshot() {
  static DriverConfigSnapshot snapshot;
  return snapshot;
}

void store(bool *notSet, bool value) {
  if (notSet)
    *notSet = value;
}

/// The kept text of "device-context.<name>": empty when it is unset or the
/// configuration failed to load, which the getters treat alike (the
/// default). Kept texts live as long as the process, so they outlast the lock.
llvm::StringRef deviceContextText(llvm::StringRef name) {
  std::lock_guard<std::mutex> lock(driverConfigMutex());
  DriverConfigSnapshot &snapshot = driverConfigSnapshot();
  if (!snapshot.usable())
    return {};
  return snapshot.value(("device-context." + name).str());
}

} // namespace

bool getDeviceContextFlag(llvm::StringRef name, bool defaultValue, bool *notSet) {
  llvm::StringRef text = deviceContextText(name);
  store(notSet, text.empty());
  return parseTruthWord(text).value_or(defaultValue);
}

int64_t getDeviceContextInt(llvm::StringRef name, int64_t defaultValue, bool *notSet) {
  llvm::StringRef text = deviceContextText(name);
  int64_t value = 0;
  // getAsInteger refuses empty text, trailing characters and overflow alike.
  if (text.getAsInteger(10, value)) {
    store(notSet, true);
    return defaultValue;
  }
  store(notSet, false);
  return value;
}

llvm::StringRef getDeviceContextString(llvm::StringRef name, llvm::StringRef defaultValue, bool *notSet) {
  llvm::StringRef text = deviceContextText(name);
  store(notSet, text.empty());
  return text.empty() ? defaultValue : text;
}

bool isDeviceSyncMode() {
  if (getDeviceContextFlag("sync-mode", false))
    return true;
  std::lock_guard<std::mutex> lock(driverConfigMutex());
  DriverConfigSnapshot &snapshot = driverConfigSnapshot();
  return snapshot.usable() && parseTruthWord(snapshot.value("zarvo-debug.device-sync-mode")).value_or(false);
}

bool isDeviceAllocatorDebugEnabled(llvm::StringRef item) {
  std::lock_guard<std::mutex> lock(driverConfigMutex());
  DriverConfigSnapshot &snapshot = driverConfigSnapshot();
  return snapshot.usable() && isListMember(snapshot.value("debug.device_allocator"), item, ",");
}

} // namespace Q::Driver

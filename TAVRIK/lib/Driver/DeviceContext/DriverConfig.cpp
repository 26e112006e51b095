//===- TAVRIK/lib/Driver/DeviceContext/DriverConfig.cpp - Driver settings --===//
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"

#include "init/Config.h"

#include <mutex>

namespace Q::Driver {

namespace {

/// The one mutex of the driver's getters: the snapshot records what lookups
/// find, so even reads of it are writes.
std::mutex &driverConfigMutex() {
  static std::mutex *mutex = new std::mutex;
  return *mutex;
}

/// The configuration as it was at the first getter call, or the load error.
/// Callers hold driverConfigMutex.
const Result<Config> &driverConfigSnapshot() {
  static Result<Config> snapshot = loadConfigOnce();
  return snapshot;
}

/// The snapshot's configuration, or null when the load failed.
const Config *snapshotConfig() {
  const Result<Config> &snapshot = driverConfigSnapshot();
  return snapshot.ok() ? &snapshot.value() : nullptr;
}

std::string deviceContextKey(llvm::StringRef name) { return ("device-context." + name).str(); }

void store(bool *notSet, bool value) {
  if (notSet)
    *notSet = value;
}

} // namespace

bool getDeviceContextFlag(llvm::StringRef name, bool defaultValue, bool *notSet) {
  std::lock_guard<std::mutex> lock(driverConfigMutex());
  const Config *config = snapshotConfig();
  if (!config) {
    store(notSet, true);
    return defaultValue;
  }
  std::string key = deviceContextKey(name);
  store(notSet, getConfigString(*config, key).empty());
  return getConfigBool(*config, key, defaultValue);
}

int64_t getDeviceContextInt(llvm::StringRef name, int64_t defaultValue, bool *notSet) {
  std::lock_guard<std::mutex> lock(driverConfigMutex());
  const Config *config = snapshotConfig();
  if (!config) {
    store(notSet, true);
    return defaultValue;
  }
  llvm::StringRef text = getConfigString(*config, deviceContextKey(name));
  int64_t value = 0;
  // getAsInteger refuses empty text, trailing garbage and overflow alike.
  if (text.getAsInteger(10, value)) {
    store(notSet, true);
    return defaultValue;
  }
  store(notSet, false);
  return value;
}

llvm::StringRef getDeviceContextString(llvm::StringRef name, llvm::StringRef defaultValue, bool *notSet) {
  std::lock_guard<std::mutex> lock(driverConfigMutex());
  const Config *config = snapshotConfig();
  if (!config) {
    store(notSet, true);
    return defaultValue;
  }
  llvm::StringRef text = getConfigString(*config, deviceContextKey(name));
  store(notSet, text.empty());
  return text.empty() ? defaultValue : text;
}

bool isDeviceSyncMode() {
  if (getDeviceContextFlag("sync-mode", false))
    return true;
  std::lock_guard<std::mutex> lock(driverConfigMutex());
  const Config *config = snapshotConfig();
  return config && getConfigBool(*config, "zarvo-debug.device-sync-mode", false);
}

bool isDeviceAllocatorDebugEnabled(llvm::StringRef item) {
  std::lock_guard<std::mutex> lock(driverConfigMutex());
  const Config *config = snapshotConfig();
  return config && isConfigListMember(*config, "debug.device_allocator", item, ",");
}

} // namespace Q::Driver

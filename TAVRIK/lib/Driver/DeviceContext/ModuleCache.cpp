//===- TAVRIK/lib/Driver/DeviceContext/ModuleCache.cpp - Loaded-module cache -===//
//
// Loading a device binary is slow and the same kernel is typically loaded by
// many contexts of one device, so each device keeps what its contexts loaded.
// Loading itself happens outside the lock; two contexts that load one key at
// once end with the first module cached and the second released.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/HashingStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/ModuleCacheKey.h"

#include "llvm/ADT/Hashing.h"

namespace Q::Driver {

size_t ModuleCacheKeyHash::operator()(const ModuleCacheKey &key) const {
  return llvm::hash_combine(llvm::hash_value(key.moduleKey), llvm::hash_value(key.functionName),
                            llvm::hash_value(key.debugLevel), key.maxDynamicSharedBytes, key.optimizationLevel);
}

std::string makeModuleCacheKey(llvm::StringRef moduleName, llvm::StringRef binary) {
  if (!moduleName.empty())
    return moduleName.str();
  raw_xxh3_128_ostream digest;
  digest << binary;
  return digest.hexDigest();
}

RCRef<ModuleFunction> Device::lookupModule(const ModuleCacheKey &key) {
  std::lock_guard<std::mutex> lock(moduleCacheMutex);
  auto found = moduleCache.find(key);
  if (found == moduleCache.end())
    return nullptr;
  return found->second;
}

RCRef<ModuleFunction> Device::insertModule(const ModuleCacheKey &key, RCRef<ModuleFunction> module) {
  std::lock_guard<std::mutex> lock(moduleCacheMutex);
  auto [entry, inserted] = moduleCache.try_emplace(key, module);
  return entry->second;
}

void Device::clearModuleCache() {
  std::unordered_map<ModuleCacheKey, RCRef<ModuleFunction>, ModuleCacheKeyHash> entries;
  {
    std::lock_guard<std::mutex> lock(moduleCacheMutex);
    entries.swap(moduleCache);
  }
  // Modules unload outside the lock: a back end's unload may be slow.
}

} // namespace Q::Driver

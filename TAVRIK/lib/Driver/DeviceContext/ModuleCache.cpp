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

size_t ModuleCacheKeyHash::operator()(const ModuleCacheKeyRef &key) const {
  return llvm::hash_combine(llvm::hash_value(key.moduleKey), llvm::hash_value(key.functionName),
                            llvm::hash_value(key.debugLevel), key.maxDynamicSharedBytes, key.optimizationLevel);
}

ModuleKeyText::ModuleKeyText(llvm::StringRef moduleName, llvm::StringRef binary) {
  if (!moduleName.empty()) {
    text = moduleName;
    return;
  }
  raw_xxh3_128_ostream stream;
  stream << binary;
  formatHexDigest(stream.digest(), digits);
  text = llvm::StringRef(digits, sizeof digits);
}

std::string makeModuleCacheKey(llvm::StringRef moduleName, llvm::StringRef binary) {
  return ModuleKeyText(moduleName, binary).str().str();
}

RCRef<ModuleFunction> Device::lookupModule(const ModuleCacheKeyRef &key) {
  size_t hash = ModuleCacheKeyHash()(key);
  std::lock_guard<std::mutex> lock(moduleCacheMutex);
  auto [begin, end] = moduleCache.equal_range(hash);
  for (auto entry = begin; entry != end; ++entry)
    if (entry->second.key.ref() == key)
      return entry->second.module;
  return nullptr;
}

RCRef<ModuleFunction> Device::insertModule(const ModuleCacheKey &key, RCRef<ModuleFunction> module) {
  size_t hash = ModuleCacheKeyHash()(key);
  std::lock_guard<std::mutex> lock(moduleCacheMutex);
  auto [begin, end] = moduleCache.equal_range(hash);
  for (auto entry = begin; entry != end; ++entry)
    if (entry->second.key == key)
      return entry->second.module;
  moduleCache.emplace(hash, CachedModule{key, module});
  return module;
}

void Device::clearModuleCache() {
  std::unordered_multimap<size_t, CachedModule> entries;
  {
    std::lock_guard<std::mutex> lock(moduleCacheMutex);
    entries.swap(moduleCache);
  }
  // Modules unload outside the lock: a back end's unload may be slow.
}

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/ModuleCacheKey.h - Module cache keys -*- C++ -*-===//
//
// What determines a loaded module: the module's identity (the caller's name,
// else a digest of the binary), the kernel, the debug level and the two
// numbers that change how it is loaded.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MODULECACHEKEY_H
#define XELRT_TAVRIK_DRIVER_MODULECACHEKEY_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace Q::Driver {

/// A cache key by reference: what a load looks up with, so a hit copies no
/// text. Refers to text the caller keeps alive.
struct ModuleCacheKeyRef {
  llvm::StringRef moduleKey;
  llvm::StringRef functionName;
  llvm::StringRef debugLevel;
  int32_t maxDynamicSharedBytes = 0;
  int32_t optimizationLevel = 0;

  bool operator==(const ModuleCacheKeyRef &other) const {
    return moduleKey == other.moduleKey && functionName == other.functionName && debugLevel == other.debugLevel &&
           maxDynamicSharedBytes == other.maxDynamicSharedBytes && optimizationLevel == other.optimizationLevel;
  }
  bool operator!=(const ModuleCacheKeyRef &other) const { return !(*this == other); }
};

/// The key a cache entry keeps.
struct ModuleCacheKey {
  std::string moduleKey;
  std::string functionName;
  std::string debugLevel;
  int32_t maxDynamicSharedBytes = 0;
  int32_t optimizationLevel = 0;

  ModuleCacheKey() = default;
  ModuleCacheKey(std::string moduleKey, std::string functionName, std::string debugLevel, int32_t maxDynamicSharedBytes,
                 int32_t optimizationLevel)
      : moduleKey(std::move(moduleKey)), functionName(std::move(functionName)), debugLevel(std::move(debugLevel)),
        maxDynamicSharedBytes(maxDynamicSharedBytes), optimizationLevel(optimizationLevel) {}
  explicit ModuleCacheKey(const ModuleCacheKeyRef &key)
      : ModuleCacheKey(key.moduleKey.str(), key.functionName.str(), key.debugLevel.str(), key.maxDynamicSharedBytes,
                       key.optimizationLevel) {}

  ModuleCacheKeyRef ref() const {
    return {moduleKey, functionName, debugLevel, maxDynamicSharedBytes, optimizationLevel};
  }
  operator ModuleCacheKeyRef() const { return ref(); }

  bool operator==(const ModuleCacheKey &other) const { return ref() == other.ref(); }
  bool operator!=(const ModuleCacheKey &other) const { return !(*this == other); }
};

/// Combines the three texts' hashes and the two numbers; a key and its
/// reference hash alike.
struct ModuleCacheKeyHash {
  XELRT_API size_t operator()(const ModuleCacheKeyRef &key) const;
};

/// The module part of a key without a heap copy: the caller's module name
/// when it is not empty, else the 32 digits of the binary's XXH3-128 digest
/// (formatHexDigest), held inline.
class XELRT_API ModuleKeyText {
public:
  ModuleKeyText(llvm::StringRef moduleName, llvm::StringRef binary);
  ModuleKeyText(const ModuleKeyText &) = delete; // text may point into digits
  ModuleKeyText &operator=(const ModuleKeyText &) = delete;

  llvm::StringRef str() const { return text; }

private:
  char digits[32];
  llvm::StringRef text;
};

/// \p moduleName when it is not empty, else the 32 lower-case hexadecimal
/// digits of the binary's XXH3-128 digest (raw_xxh3_128_ostream::hexDigest).
XELRT_API std::string makeModuleCacheKey(llvm::StringRef moduleName, llvm::StringRef binary);

} // namespace Q::Driver

#endif

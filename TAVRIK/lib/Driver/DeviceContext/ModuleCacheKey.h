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

namespace Q::Driver {

struct ModuleCacheKey {
  std::string moduleKey;
  std::string functionName;
  std::string debugLevel;
  int32_t maxDynamicSharedBytes = 0;
  int32_t optimizationLevel = 0;

  bool operator==(const ModuleCacheKey &other) const {
    return moduleKey == other.moduleKey && functionName == other.functionName && debugLevel == other.debugLevel &&
           maxDynamicSharedBytes == other.maxDynamicSharedBytes && optimizationLevel == other.optimizationLevel;
  }
  bool operator!=(const ModuleCacheKey &other) const { return !(*this == other); }
};

struct ModuleCacheKeyHash {
  XELRT_API size_t operator()(const ModuleCacheKey &key) const;
};

/// \p moduleName when it is not empty, else the 32 lower-case hexadecimal
/// digits of the binary's XXH3-128 digest (raw_xxh3_128_ostream::hexDigest).
XELRT_API std::string makeModuleCacheKey(llvm::StringRef moduleName, llvm::StringRef binary);

} // namespace Q::Driver

#endif

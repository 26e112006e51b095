//===- init/Config.h - The process configuration ----------------*- C++ -*-===//
//
// One loader serves every subsystem. A key is looked up in the process-wide
// overrides, then the environment (VORLANT_ and the key upper-cased), then
// the derived-path table, then the configuration file.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_CONFIG_H
#define XELRT_INIT_CONFIG_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"

#include <string>

namespace Q {

/// A copy of the configuration map: key (section, ".", key) to value.
class Config {
public:
  llvm::StringMap<std::string> entries;
};

/// A copy of the process configuration, loaded at most once per process, or
/// the error the first load remembered.
XELRT_API Result<Config> loadConfigOnce();

/// The key's value by the lookup order, or the empty text.
XELRT_API llvm::StringRef getConfigString(const Config &config, llvm::StringRef key);

} // namespace Q

#endif

//===- init/Config.cpp - The process configuration ------------------------===//
//
// Interim: no file is read yet; keys come from the environment only.
//
//===----------------------------------------------------------------------===//
#include "init/Config.h"

#include <cctype>
#include <cstdlib>

namespace Q {

Result<Config> loadConfigOnce() { return Config(); }

llvm::StringRef getConfigString(const Config &config, llvm::StringRef key) {
  std::string name = "VORLANT_";
  for (char c : key)
    name += (c == '.' || c == '-') ? '_' : char(std::toupper((unsigned char)c));
  if (const char *value = std::getenv(name.c_str()))
    return value;
  auto found = config.entries.find(key);
  return found == config.entries.end() ? llvm::StringRef() : llvm::StringRef(found->second);
}

} // namespace Q

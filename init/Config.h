//===- init/Config.h - The process configuration ----------------*- C++ -*-===//
//
// One loader serves every subsystem: the file "vorlant.cfg" is read once per
// process and every reader gets its own copy. A key is looked up in the
// process-wide overrides, then the environment (VORLANT_ and the key
// upper-cased, "." and "-" turned into "_"), then the derived-path table of
// the installation, then the file.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_CONFIG_H
#define XELRT_INIT_CONFIG_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Allocator.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace llvm {
class SourceMgr;
}

namespace Q {

/// Where the value of a key came from.
enum class ConfigSource : uint8_t { Unset, Override, Environment, Derived, File };

/// "unset", "override", "environment", "derived" or "file".
XELRT_API llvm::StringRef getConfigSourceName(ConfigSource source);

/// The effective value of a key and where it came from.
struct ConfigLookup {
  std::optional<llvm::StringRef> value;
  ConfigSource source = ConfigSource::Unset;
};

class Config;
/// The effective value of \p key by the lookup order, with its source. The
/// text lives in \p config (see Config).
XELRT_API ConfigLookup lookupConfigValueWithSource(const Config &config, llvm::StringRef key);

/// A private copy of the configuration: lower-case key (section, ".", key) to
/// value. Lookups record what they find in the copy, so a value taken from an
/// override, the environment or the derived-path table stays in it after its
/// source has gone away. A copy is used by one thread at a time.
///
/// Every value text handed out stays valid until the copy is destroyed: a
/// later value of the same key is stored beside it, never over it.
class XELRT_API Config {
public:
  struct Entry {
    llvm::StringRef value;
    ConfigSource source;
  };

  Config() = default;
  Config(const Config &other);
  Config &operator=(const Config &other);
  Config(Config &&) = default;
  Config &operator=(Config &&) = default;

  /// Stores \p value under \p key exactly as given (callers lower-case keys).
  void set(llvm::StringRef key, llvm::StringRef value, ConfigSource source = ConfigSource::File) {
    record(key, value, source);
  }
  /// The entry stored under \p key exactly as given, or null.
  const Entry *find(llvm::StringRef key) const;
  size_t size() const { return entries.size(); }
  /// The stored keys of \p source, sorted.
  std::vector<std::string> keys(ConfigSource source) const;

private:
  friend ConfigLookup lookupConfigValueWithSource(const Config &config, llvm::StringRef key);
  /// Lookups write into a copy they were given as const.
  const Entry &record(llvm::StringRef key, llvm::StringRef value, ConfigSource source) const;

  mutable llvm::StringMap<Entry> entries;
  /// Owns every value text ever stored in this copy.
  mutable llvm::BumpPtrAllocator storage;
};

/// A copy of the process configuration, loaded at most once per process, or
/// the error the first load remembered (every later call returns it again).
XELRT_API Result<Config> loadConfigOnce();

/// The path of the configuration file the loader read, or none when there
/// was no file (or nothing has been loaded yet).
XELRT_API std::optional<std::string> getConfigFileInUse();

/// The effective value of \p key by the lookup order, or none.
XELRT_API std::optional<llvm::StringRef> lookupConfigValue(const Config &config, llvm::StringRef key);

/// The key's value by the lookup order, or the empty text.
XELRT_API llvm::StringRef getConfigString(const Config &config, llvm::StringRef key);

/// The key's value, or \p defaultValue when it is absent or empty.
XELRT_API llvm::StringRef getConfigStringOr(const Config &config, llvm::StringRef key, llvm::StringRef defaultValue);

/// The truth words of the configuration: "0", "false", "no" and "1", "true",
/// "yes" in any ASCII case; anything else is none.
XELRT_API std::optional<bool> parseTruthWord(llvm::StringRef text);

/// Whether \p list, split at every \p separator (empty pieces kept, nothing
/// trimmed), has a piece equal to \p item. An empty list has none; an empty
/// separator leaves the list as one piece.
XELRT_API bool isListMember(llvm::StringRef list, llvm::StringRef item, llvm::StringRef separator);

/// A truth word (parseTruthWord); anything else, an absent and an empty value
/// give \p defaultValue.
XELRT_API bool getConfigBool(const Config &config, llvm::StringRef key, bool defaultValue);

/// Whether the value, split at every \p separator (empty pieces kept, nothing
/// trimmed), has a piece equal to \p item. An absent or empty value has none;
/// an empty separator leaves the value as one piece.
XELRT_API bool isConfigListMember(const Config &config, llvm::StringRef key, llvm::StringRef item,
                                  llvm::StringRef separator);

/// Sets the process-wide override of \p key (lower-cased), replacing an
/// earlier one.
XELRT_API void setConfigOverride(llvm::StringRef key, llvm::StringRef value);

/// Adds the entries of one configuration text to \p config. A malformed line
/// ends the parse with "malformed line: expected `key = value`"; when
/// \p sourceManager holds \p text as a buffer, the error is its rendering of
/// that message at the start of the line (path, line, column, the line and a
/// caret). Entries before the bad line stay in \p config.
XELRT_API Result<void> parseConfigText(Config &config, llvm::StringRef text, llvm::SourceMgr *sourceManager = nullptr);

} // namespace Q

#endif

//===- init/Directories.h - Per-user directories and the config file -*- C++ -*-===//
//
// The library keeps three kinds of per-user state on disk: configuration,
// data and cache. Each kind has an ordered list of candidate directories
// (VORLANT_HOME, VORLANT_DERIVED_PATH, TEST_TMPDIR, or the XDG and HOME
// forms, then "/opt/vorlant"); the first that exists, or the first that can
// be created, is used. Nothing is cached: every call reads the environment
// and the file system again.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_DIRECTORIES_H
#define XELRT_INIT_DIRECTORIES_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <string>
#include <vector>

namespace llvm {
class raw_ostream;
}

namespace Q {

enum class PathType { Config = 0, Data = 1, Cache = 2 };

/// The candidate directories of \p type, preferred first; never empty.
XELRT_API std::vector<std::string> getSearchPaths(PathType type);

/// The first candidate that exists; else, with \p create off, the first
/// candidate (not created); else the first candidate that could be created
/// with its parents. When every creation fails, the first failure's text.
XELRT_API Result<std::string> findBestPathForType(PathType type, bool create);

/// findBestPathForType for the data kind.
XELRT_API Result<std::string> getDataDirectory(bool create);

/// The first config candidate (then "/etc/vorlant") holding "vorlant.cfg";
/// otherwise "vorlant.cfg" in the config directory findBestPathForType
/// chooses with \p create.
XELRT_API Result<std::string> getConfigFilePath(bool create);

/// Standard error with "[vorlant-cache][<component>] " already written when
/// VORLANT_ENABLE_CACHE_LOGGING (read once per process) is set, not empty and
/// not "0"; otherwise a stream that discards everything.
XELRT_API llvm::raw_ostream &getCacheLogStream(llvm::StringRef component);

} // namespace Q

#endif

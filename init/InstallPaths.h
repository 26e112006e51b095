//===- init/InstallPaths.h - Where the installation lives -------*- C++ -*-===//
//
// The derived-path table: tools and libraries of an installation that a
// configuration key resolves to without being written in the file. The
// configuration lookup asks it after the environment and before the file.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_INSTALLPATHS_H
#define XELRT_INIT_INSTALLPATHS_H

#include "runtime/Export.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <optional>
#include <string>

namespace Q {

/// One row of the derived-path table.
struct BundledPathEntry {
  llvm::StringLiteral key;
  /// Empty for the main repository.
  llvm::StringLiteral repository;
  llvm::StringLiteral path;
  /// A library row locates <path>/lib<libraryStem>.so.
  bool isLibrary;
  llvm::StringLiteral libraryStem;
  /// An external row also has a fallback below the current directory.
  bool isExternal;
};

/// The twelve rows of the table.
XELRT_API llvm::ArrayRef<BundledPathEntry> getBundledPathTable();

/// The runfiles location of \p entry: "<repository>/" (or "_main/"), the
/// path, and for a library "/lib<stem>.so".
XELRT_API std::string getBundledPathLocation(const BundledPathEntry &entry);

/// The existing file the table gives for \p key (any case), found through the
/// runfiles of the test or of the running program, or an external row's
/// fallback; none for a key outside the table or a file that is missing.
XELRT_API std::optional<std::string> resolveBundledPath(llvm::StringRef key);

/// Whether the engine library is installed: found through the table, or
/// under "zarvo.package_root" when that key is set.
XELRT_API bool isZarvoInstalled();

} // namespace Q

#endif

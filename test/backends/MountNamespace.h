//===- test/backends/MountNamespace.h - Private mounts for one process -*- C++ -*-===//
//
// What `unshare --user --map-root-user --mount` does, for the test process
// itself: a user namespace in which the caller is root and a mount namespace
// of its own, so that a fake installation can be mounted at a fixed system
// path that the library reads, seen by this process alone. Needs a process
// with one thread: call it first in main().
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_BACKENDS_MOUNTNAMESPACE_H
#define XELRT_TEST_BACKENDS_MOUNTNAMESPACE_H

#include "llvm/ADT/StringRef.h"

#include <string>

namespace Q::PLIX::testing {

/// Enters the namespaces; empty on success, else why they were refused.
std::string enterPrivateMountNamespace();

/// Empty when the process is in its private mount namespace, else the reason
/// enterPrivateMountNamespace gave.
const std::string &privateMountsRefusal();

/// Makes \p directory appear at \p target (an absolute path whose parent is
/// covered by a private, empty tmpfs on first use), replacing what an earlier
/// call mounted there; an empty \p directory leaves \p target absent. Empty on
/// success, else what failed.
std::string mountAt(llvm::StringRef target, llvm::StringRef directory);

} // namespace Q::PLIX::testing

#endif

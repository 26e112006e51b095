//===- init/InstallPaths.cpp - Where the installation lives ---------------===//
//
// Interim: no package root is configured yet, so the package is absent.
//
//===----------------------------------------------------------------------===//
#include "init/InstallPaths.h"

namespace Q {

bool isZarvoInstalled() { return false; }

} // namespace Q

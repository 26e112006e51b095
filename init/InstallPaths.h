//===- init/InstallPaths.h - Where the installation lives -------*- C++ -*-===//
#ifndef XELRT_INIT_INSTALLPATHS_H
#define XELRT_INIT_INSTALLPATHS_H

#include "runtime/Export.h"

namespace Q {

/// Whether the accelerator package is installed.
XELRT_API bool isZarvoInstalled();

} // namespace Q

#endif

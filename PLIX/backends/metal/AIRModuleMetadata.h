//===- PLIX/backends/metal/AIRModuleMetadata.h - Module-level AIR records -*- C++ -*-===//
//
// The named metadata and module flags an AIR module carries. Each entry is
// added only when the module lacks it; "Debug Info Version" flags always go.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_AIRMODULEMETADATA_H
#define XELRT_PLIX_BACKENDS_METAL_AIRMODULEMETADATA_H

#include "PLIX/backends/metal/AIRTargetVersions.h"
#include "runtime/Export.h"

#include "llvm/IR/Module.h"

namespace Q::PLIX {

/// Adds "air.kernel" (empty), "air.compile_options", "air.language_version",
/// "air.source_file_name", "llvm.ident", the AIR module flags and
/// "air.version"; renames a ".vexa" source file to ".metal".
XELRT_API void addAIRModuleMetadata(llvm::Module &module, const AIRTargetVersions &versions);

} // namespace Q::PLIX

#endif

//===- runtime/TargetDescription.h - Reading the kernel target ---*- C++ -*-===//
//
// The kernel compiler describes the target it generates code for in an
// object of its own (platform/plix/TargetDescription.h) and hands the
// lowerings the address of its pointer to it. These accessors read it; each
// needs a handle to a present description.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_TARGETDESCRIPTION_H
#define XELRT_RUNTIME_TARGETDESCRIPTION_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/TargetParser/Triple.h"

#include <optional>

namespace llvm {
class DataLayout;
} // namespace llvm

namespace Q::PLIX {
class TargetDescription;
using TargetDescriptionHandle = const TargetDescription *const *;
} // namespace Q::PLIX

namespace Q {

/// A copy of the description's triple.
XELRT_API llvm::Triple getTargetTriple(PLIX::TargetDescriptionHandle handle);
/// The CPU (chip) name, possibly empty; it lives as long as the description.
XELRT_API llvm::StringRef getTargetCPUName(PLIX::TargetDescriptionHandle handle);
XELRT_API const llvm::DataLayout &getTargetDataLayout(PLIX::TargetDescriptionHandle handle);
/// The pointer width in bits that overrides the data layout's, when set.
XELRT_API std::optional<unsigned> getPointerWidthOverride(PLIX::TargetDescriptionHandle handle);

} // namespace Q

#endif

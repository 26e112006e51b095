//===- runtime/TargetDescription.cpp - Reading the kernel target ----------===//
#include "runtime/TargetDescription.h"

#include "platform/plix/TargetDescription.h"

namespace Q {

llvm::Triple getTargetTriple(PLIX::TargetDescriptionHandle handle) { return (*handle)->triple; }

// The view points into the description's own bytes and takes its length from there, so no
// terminating NUL is needed.
llvm::StringRef getTargetCPUName(PLIX::TargetDescriptionHandle handle) {
  return llvm::StringRef((*handle)->cpuData, (*handle)->cpuLength);
}

const llvm::DataLayout &getTargetDataLayout(PLIX::TargetDescriptionHandle handle) { return (*handle)->dataLayout; }

std::optional<unsigned> getPointerWidthOverride(PLIX::TargetDescriptionHandle handle) {
  const PLIX::TargetDescription &description = **handle;
  // Only the low bit of the flag tells whether the value is set; the value is not read otherwise.
  if (!(description.pointerWidthPresent & 1))
    return std::nullopt;
  return unsigned(description.pointerWidthValue);
}

} // namespace Q

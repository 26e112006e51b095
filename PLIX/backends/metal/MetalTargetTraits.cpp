//===- PLIX/backends/metal/MetalTargetTraits.cpp - Apple GPU facts --------===//
#include "PLIX/backends/metal/MetalTargetTraits.h"

#include "llvm/TargetParser/Triple.h"

namespace Q::PLIX {

// Answers fixed questions about Apple GPUs as a compilation target: its names, file suffixes,
// listed chips and the triple to hand to LLVM. Nearly every answer is a constant; only the triple
// test and the triple rewrite look at their input. The class keeps no state here, so
// getMetalTargetTraits can hand out one shared instance.
static const SupportedArchitecture MetalArchitectures[] = {
    {"apple-m1", "Apple M1"}, {"apple-m1-metal4", "Apple M1 (Metal 4.0 / macOS 26+)"},
    {"apple-m2", "Apple M2"}, {"apple-m2-metal4", "Apple M2 (Metal 4.0 / macOS 26+)"},
    {"apple-m3", "Apple M3"}, {"apple-m3-metal4", "Apple M3 (Metal 4.0 / macOS 26+)"},
    {"apple-m4", "Apple M4"}, {"apple-m4-metal4", "Apple M4 (Metal 4.0 / macOS 26+)"},
    {"apple-m5", "Apple M5"}, {"apple-m5-metal4", "Apple M5 (Metal 4.0 / macOS 26+)"},
};
static_assert(std::size(MetalArchitectures) == 10);

llvm::StringRef MetalTargetTraits::getName() const { return "metal"; }
bool MetalTargetTraits::supportsTarget(const llvm::Triple &triple) const { return isAIRTriple(triple); }
bool MetalTargetTraits::isGPU() const { return true; }
// The result is an empty name whatever the triple is, so no chip is preselected.
llvm::StringRef MetalTargetTraits::getDefaultCPU(const llvm::Triple &) const { return {}; }
bool MetalTargetTraits::hasLLVMTarget() const { return false; }

// Works on plain text and leaves the rest of the triple alone: "air64-apple-macosx" becomes
// "arm64-apple-macosx", and text without "air64" comes back unchanged.
std::string MetalTargetTraits::getLLVMTargetTriple(llvm::StringRef triple) const {
  std::string text = triple.str();
  size_t at = text.find("air64");
  if (at != std::string::npos)
    text.replace(at, 5, "arm64");
  return text;
}

int MetalTargetTraits::getTargetSpecificCode() const { return 17; }
llvm::StringRef MetalTargetTraits::getAssemblySuffix() const { return ".ll"; }
llvm::StringRef MetalTargetTraits::getIRSuffix() const { return ".metal.ll"; }
llvm::StringRef MetalTargetTraits::getObjectSuffix() const { return ".metallib"; }
llvm::StringRef MetalTargetTraits::getDisplayLabel() const { return "Apple Silicon GPU:"; }
llvm::ArrayRef<SupportedArchitecture> MetalTargetTraits::getSupportedArchitectures() const {
  // The returned view points into the static table, so it stays valid after the call.
  return MetalArchitectures;
}
bool MetalTargetTraits::isAlwaysAvailable() const { return false; }

const TargetTraits *getMetalTargetTraits() {
  // Built on the first call, which C++ makes thread-safe; callers share this object and must not
  // delete it.
  static const MetalTargetTraits Traits;
  return &Traits;
}

} // namespace Q::PLIX

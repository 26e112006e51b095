//===- PLIX/backends/amdgpu/AMDGPUTargetTraits.cpp - AMD GPU target facts --------===//
#include "PLIX/backends/amdgpu/AMDGPUTargetTraits.h"

#include "llvm/TargetParser/Triple.h"

namespace Q::PLIX {

// Gives the AMD GPU answers that differ from the host's, and the table of chips shown to users.
// The alias rows are display text only: nothing here turns "mi300x" into "gfx942".
static const SupportedArchitecture AMDGPUArchitectures[] = {
    {"gfx90a", "CDNA2 (MI250X)"},        {"gfx942", "CDNA3 (MI300X)"},
    {"mi300a", "CDNA3 APU (MI300A)"},    {"mi300x", "(alias) -> gfx942"},
    {"gfx950", "CDNA4 (MI355X)"},        {"mi355x", "(alias) -> gfx950"},
    {"gfx1030", "RDNA2 (Radeon 6900)"},  {"gfx1033", "RDNA2 (Van Gogh)"},
    {"gfx1100", "RDNA3 (Radeon 7900)"},  {"gfx1101", "RDNA3 (Radeon 7800/7700)"},
    {"gfx1102", "RDNA3 (Radeon 7600)"},  {"gfx1103", "RDNA3 (Radeon 780M)"},
    {"gfx1150", "RDNA3+ (Radeon 880M)"}, {"gfx1151", "RDNA3+ (Radeon 8060S)"},
    {"gfx1152", "RDNA3+ (Radeon 860M)"}, {"gfx1200", "RDNA4 (Radeon 9060)"},
    {"gfx1201", "RDNA4 (Radeon 9070)"},  {"amdgpu:<arch>", "(alias) e.g., amdgpu:gfx942"},
};
// A row added or removed must change this count too, or the build stops.
static_assert(std::size(AMDGPUArchitectures) == 18);

llvm::StringRef AMDGPUTargetTraits::getName() const { return "amdgpu"; }
bool AMDGPUTargetTraits::supportsTarget(const llvm::Triple &triple) const {
  // Only the GCN architecture is accepted; the older r600 one, which LLVM's AMDGPU target also
  // covers, is not.
  return triple.getArch() == llvm::Triple::amdgcn;
}
bool AMDGPUTargetTraits::isGPU() const { return true; }
// No chip is assumed, whatever the triple.
llvm::StringRef AMDGPUTargetTraits::getDefaultCPU(const llvm::Triple &) const { return {}; }
// The AMDGPU target places stack objects in address space 5, not in the default 0.
std::optional<unsigned> AMDGPUTargetTraits::getPrivateAddressSpace() const { return 5; }
llvm::StringRef AMDGPUTargetTraits::getAssemblySuffix() const { return ".amdgcn"; }
llvm::StringRef AMDGPUTargetTraits::getIRSuffix() const { return ".amdgcn.ll"; }
llvm::StringRef AMDGPUTargetTraits::getObjectSuffix() const { return ".o"; }
llvm::StringRef AMDGPUTargetTraits::getDisplayLabel() const { return "AMD (ROCm/HIP):"; }
llvm::ArrayRef<SupportedArchitecture> AMDGPUTargetTraits::getSupportedArchitectures() const {
  // The result refers to the static table, so it stays valid for the whole process.
  return AMDGPUArchitectures;
}
// This makes lookupTargetTraits refuse the target when the accelerator package is not installed.
bool AMDGPUTargetTraits::isAlwaysAvailable() const { return false; }

const TargetTraits *getAMDGPUTargetTraits() {
  static const AMDGPUTargetTraits Traits;
  return &Traits;
}

} // namespace Q::PLIX

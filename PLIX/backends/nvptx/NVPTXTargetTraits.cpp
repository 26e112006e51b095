//===- PLIX/backends/nvptx/NVPTXTargetTraits.cpp - NVIDIA GPU target facts ------===//
#include "PLIX/backends/nvptx/NVPTXTargetTraits.h"

#include "llvm/TargetParser/Triple.h"

namespace Q::PLIX {

// Answers what a caller needs to know about the NVIDIA GPU target: the triples it covers, its file
// suffixes, its private address space and the architecture names to display. The answers are
// constants, apart from the triple test, and the object holds no mutable state. Callers reach them
// through the single shared instance that getNVPTXTargetTraits hands out.
static const SupportedArchitecture NVPTXArchitectures[] = {
    {"sm_52", "Maxwell (GTX 970)"},
    {"sm_60", "Pascal (Tesla P100)"},
    {"sm_61", "Pascal (GTX 1060, GTX 1080 Ti)"},
    {"sm_75", "Turing (RTX 2060)"},
    {"sm_80", "Ampere datacenter (A100)"},
    {"sm_86", "Ampere workstation (A10)"},
    {"sm_87", "Ampere embedded (Jetson Orin)"},
    {"sm_89", "Ada Lovelace (L4, RTX 4090)"},
    {"sm_90", "Hopper (H100)"},
    {"sm_90a", "Hopper with extensions"},
    {"sm_100", "Blackwell datacenter (B100, B200)"},
    {"sm_100a", "Blackwell datacenter with extensions"},
    {"sm_103", "Blackwell datacenter (B300)"},
    {"sm_103a", "Blackwell datacenter with extensions"},
    {"sm_110", "Blackwell embedded (Jetson Thor)"},
    {"sm_110a", "Blackwell embedded with extensions"},
    {"sm_120", "Blackwell consumer (RTX 5090)"},
    {"sm_120a", "Blackwell consumer with extensions"},
    {"sm_121", "Blackwell (DGX Spark)"},
    {"sm_121a", "Blackwell with extensions"},
    {"cuda", "Generic CUDA"},
    {"nvidia:<arch>", "(alias) e.g., nvidia:sm_90a, nvidia:80"},
};
// The count includes the two closing rows that are not chips, "cuda" and the alias pattern, so
// adding or removing a row means changing this number too.
static_assert(std::size(NVPTXArchitectures) == 22);

llvm::StringRef NVPTXTargetTraits::getName() const { return "nvptx"; }
// Accepts the 32-bit and the 64-bit NVPTX architecture; the triple's vendor and system play no
// part.
bool NVPTXTargetTraits::supportsTarget(const llvm::Triple &triple) const {
  return triple.getArch() == llvm::Triple::nvptx || triple.getArch() == llvm::Triple::nvptx64;
}
bool NVPTXTargetTraits::isGPU() const { return true; }
llvm::StringRef NVPTXTargetTraits::getDefaultCPU(const llvm::Triple &) const { return {}; }
std::optional<unsigned> NVPTXTargetTraits::getPrivateAddressSpace() const { return 5; }
llvm::StringRef NVPTXTargetTraits::getAssemblySuffix() const { return ".ptx"; }
llvm::StringRef NVPTXTargetTraits::getIRSuffix() const { return ".nvptx.ll"; }
llvm::StringRef NVPTXTargetTraits::getObjectSuffix() const { return ".cubin"; }
llvm::StringRef NVPTXTargetTraits::getDisplayLabel() const { return "NVIDIA (CUDA):"; }
llvm::ArrayRef<SupportedArchitecture> NVPTXTargetTraits::getSupportedArchitectures() const {
  // Returns a view of the static table, not a copy, so it stays valid for the whole run.
  return NVPTXArchitectures;
}
bool NVPTXTargetTraits::isAlwaysAvailable() const { return false; }

// The instance is built once, on the first call, and must not be deleted by the caller.
const TargetTraits *getNVPTXTargetTraits() {
  static const NVPTXTargetTraits Traits;
  return &Traits;
}

} // namespace Q::PLIX

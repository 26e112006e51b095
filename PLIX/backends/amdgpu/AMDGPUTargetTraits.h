//===- PLIX/backends/amdgpu/AMDGPUTargetTraits.h - AMDGPU target facts --*- C++ -*-===//
#ifndef XELRT_PLIX_BACKENDS_AMDGPUTARGETTRAITS_H
#define XELRT_PLIX_BACKENDS_AMDGPUTARGETTRAITS_H

#include "PLIX/backends/TargetTraits.h"

namespace Q::PLIX {

// Overrides the base class's host answers where an AMD GPU differs. getTraitsFor is inherited, so
// lookup receives this very object for a triple that supportsTarget accepts; hasLLVMTarget and the
// triple text are inherited too, so code still leaves through LLVM with its triple unchanged.
class XELRT_API AMDGPUTargetTraits final : public TargetTraits {
public:
  llvm::StringRef getName() const override;
  bool supportsTarget(const llvm::Triple &triple) const override;
  bool isGPU() const override;
  llvm::StringRef getDefaultCPU(const llvm::Triple &triple) const override;
  std::optional<unsigned> getPrivateAddressSpace() const override;
  llvm::StringRef getAssemblySuffix() const override;
  llvm::StringRef getIRSuffix() const override;
  llvm::StringRef getObjectSuffix() const override;
  llvm::StringRef getDisplayLabel() const override;
  llvm::ArrayRef<SupportedArchitecture> getSupportedArchitectures() const override;
  bool isAlwaysAvailable() const override;
};

} // namespace Q::PLIX

#endif

//===- PLIX/backends/metal/MetalTargetTraits.h - Apple GPU facts -*- C++ -*-===//
#ifndef XELRT_PLIX_BACKENDS_METAL_METALTARGETTRAITS_H
#define XELRT_PLIX_BACKENDS_METAL_METALTARGETTRAITS_H

#include "PLIX/backends/TargetTraits.h"

namespace Q::PLIX {

class XELRT_API MetalTargetTraits final : public TargetTraits {
public:
  llvm::StringRef getName() const override;
  /// The triple text begins with "air64-".
  bool supportsTarget(const llvm::Triple &triple) const override;
  bool isGPU() const override;
  llvm::StringRef getDefaultCPU(const llvm::Triple &triple) const override;
  /// Code leaves as AIR bitcode built into a Metal library, not through an
  /// LLVM code generator.
  bool hasLLVMTarget() const override;
  /// The AArch64 form: the first "air64" becomes "arm64".
  std::string getLLVMTargetTriple(llvm::StringRef triple) const override;
  int getTargetSpecificCode() const override;
  llvm::StringRef getAssemblySuffix() const override;
  llvm::StringRef getIRSuffix() const override;
  llvm::StringRef getObjectSuffix() const override;
  llvm::StringRef getDisplayLabel() const override;
  llvm::ArrayRef<SupportedArchitecture> getSupportedArchitectures() const override;
  bool isAlwaysAvailable() const override;
};

} // namespace Q::PLIX

#endif

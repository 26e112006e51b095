//===- PLIX/lowering/TargetLowering.cpp - The default lowering ------------===//
#include "PLIX/lowering/TargetLowering.h"

#include "PLIX/backends/TargetTraits.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "llvm/Support/ManagedStatic.h"
#include "llvm/TargetParser/Triple.h"

namespace Q::PLIX {

// Supplies the neutral behaviour a target starts from, and the registry that holds the lowerings.
// getName and supportsTarget work through the virtual getTargetTraits, and getLoweringFor through
// supportsTarget, so a subclass that overrides only the traits already changes all of them. The
// remaining hooks add nothing, answer no or null, or report success.
TargetLowering::~TargetLowering() = default;

const TargetTraits *TargetLowering::getTargetTraits() const { return getHostTargetTraits(); }

llvm::StringRef TargetLowering::getName() const {
  const TargetTraits *traits = getTargetTraits();
  return traits ? traits->getName() : llvm::StringRef();
}

bool TargetLowering::supportsTarget(const llvm::Triple &triple) const {
  const TargetTraits *traits = getTargetTraits();
  // Without traits no triple is supported, so getLoweringFor answers null as well.
  return traits && traits->supportsTarget(triple);
}

TargetLowering *TargetLowering::getLoweringFor(const llvm::Triple &triple) {
  return supportsTarget(triple) ? this : nullptr;
}

void TargetLowering::populateLoweringPatterns(mlir::RewritePatternSet &, mlir::LLVMTypeConverter &) const {}

void TargetLowering::populateSymbolLoweringPatterns(mlir::RewritePatternSet &, mlir::LLVMTypeConverter &,
                                                    mlir::SymbolTable &) const {}

void TargetLowering::reservedHook() const {}

bool TargetLowering::hasCustomLowering(mlir::Operation *) const { return false; }

bool TargetLowering::isBarrier(mlir::Operation *) const { return false; }

void TargetLowering::markKernel(mlir::LLVM::LLVMFuncOp) const {}

bool TargetLowering::isKernel(mlir::LLVM::LLVMFuncOp) const { return false; }

llvm::StringRef TargetLowering::getKernelAggregateArgAttrName() const { return {}; }

mlir::Type TargetLowering::getIndirectArgType(mlir::Type) const { return {}; }

mlir::Type TargetLowering::getIndirectPointerArgType(mlir::Type, unsigned) const { return {}; }

bool TargetLowering::isGPU() const { return false; }

// Success means no objection; a target with restrictions has to override this.
mlir::LogicalResult TargetLowering::verifyOperation(mlir::Operation *) const { return mlir::success(); }

void TargetLowering::convertArgumentAttribute(mlir::Operation *, mlir::NamedAttribute, mlir::NamedAttrList &) const {}

void TargetLowering::finalizeKernelSignature(mlir::LLVM::LLVMFuncOp) const {}

mlir::LogicalResult TargetLowering::translateDialectAttribute(mlir::Operation *, mlir::NamedAttribute,
                                                              mlir::NamedAttrList &,
                                                              llvm::SmallVectorImpl<mlir::Attribute> &,
                                                              bool *handled) const {
  // The pointer is optional. Clearing it first keeps a caller from reading a stale true; success
  // with false means the attribute was not translated here.
  if (handled)
    *handled = false;
  return mlir::success();
}

void TargetLowering::forEachNativeCast(TargetDescriptionHandle, llvm::function_ref<void(DType, DType)>) const {}

bool TargetLowering::isDTypeUnsupported(DType, TargetDescriptionHandle) const { return false; }

bool TargetLowering::supportsDirectIntFloatCast(DType, DType) const { return false; }

std::optional<std::string> TargetLowering::getCTypeName(DType) const { return std::nullopt; }

mlir::Attribute TargetLowering::getDebugType(mlir::MLIRContext *, DType) const { return {}; }

bool TargetLowering::isDefaultLowering() const { return true; }

// Created on first use by the first registration; the entries are deleted
// when LLVM's managed statics are shut down.
static llvm::ManagedStatic<TargetLoweringRegistry> LoweringRegistry;

// The dereference constructs the registry when it does not exist yet, so static initialisers in
// another translation unit can call this during loading, whatever the order in which the files are
// initialised. References to it must not be used after LLVM's shutdown.
TargetLoweringRegistry &getTargetLoweringRegistry() { return *LoweringRegistry; }

} // namespace Q::PLIX

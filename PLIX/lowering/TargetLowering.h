//===- PLIX/lowering/TargetLowering.h - Lowering POP per target --*- C++ -*-===//
//
// A kernel compiler lowers POP operations to MLIR's LLVM dialect, marks
// kernel entry points, rewrites kernel signatures and translates target
// attributes; whatever differs between targets it asks of a target lowering.
// Lowerings are stateless; the library registers one of each at load time
// (host, AMDGPU, Metal, NVPTX, plug-in) and never calls them itself.
//
// The base class holds the defaults, which the host lowering keeps; every
// other lowering overrides what differs. The order of the virtual operations
// is part of the interface.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_TARGETLOWERING_H
#define XELRT_PLIX_LOWERING_TARGETLOWERING_H

#include "runtime/DType.h"
#include "runtime/Export.h"

#include "mlir/IR/Attributes.h"
#include "mlir/IR/Types.h"
#include "mlir/Support/LLVM.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace llvm {
class Triple;
} // namespace llvm

namespace mlir {
class LLVMTypeConverter;
class MLIRContext;
class NamedAttribute;
class NamedAttrList;
class Operation;
class RewritePatternSet;
class SymbolTable;
namespace LLVM {
class LLVMFuncOp;
} // namespace LLVM
} // namespace mlir

namespace Q::PLIX {

class TargetDescription;
using TargetDescriptionHandle = const TargetDescription *const *;
class TargetTraits;

class XELRT_API TargetLowering {
public:
  virtual ~TargetLowering();

  /// 1. The traits of the lowering's target; the host traits by default.
  virtual const TargetTraits *getTargetTraits() const;
  /// 2. The traits' name; empty without traits.
  virtual llvm::StringRef getName() const;
  /// 3. Whether this lowering handles modules for \p triple (asks the traits).
  virtual bool supportsTarget(const llvm::Triple &triple) const;
  /// 4. The lowering to use for \p triple, or null; a forwarding lowering may
  /// answer with another object.
  virtual TargetLowering *getLoweringFor(const llvm::Triple &triple);
  /// 5. Adds the target's conversion patterns for POP operations.
  virtual void populateLoweringPatterns(mlir::RewritePatternSet &patterns,
                                        mlir::LLVMTypeConverter &typeConverter) const;
  /// 6. Adds patterns that also declare or look up functions in \p symbols.
  virtual void populateSymbolLoweringPatterns(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &typeConverter,
                                              mlir::SymbolTable &symbols) const;
  /// 7. Keeps its place in the interface; no lowering gives it a body.
  virtual void reservedHook() const;
  /// 8. The operation is lowered by this target's own patterns.
  virtual bool hasCustomLowering(mlir::Operation *op) const;
  /// 9. The operation is the target's barrier.
  virtual bool isBarrier(mlir::Operation *op) const;
  /// 10. Makes \p function a kernel entry point of the target.
  virtual void markKernel(mlir::LLVM::LLVMFuncOp function) const;
  /// 11. Whether \p function is such an entry point.
  virtual bool isKernel(mlir::LLVM::LLVMFuncOp function) const;
  /// 12. The argument attribute that passes aggregate kernel arguments; empty
  /// for none.
  virtual llvm::StringRef getKernelAggregateArgAttrName() const;
  /// 13. The type a kernel argument of \p type is passed as instead (a
  /// pointer to it); null when passed directly.
  virtual mlir::Type getIndirectArgType(mlir::Type type) const;
  /// 14. As 13, for pointer arguments in \p addressSpace.
  virtual mlir::Type getIndirectPointerArgType(mlir::Type type, unsigned addressSpace) const;
  /// 15. The target is a GPU.
  virtual bool isGPU() const;
  /// 16. Rejects, with an error on it, an operation the target cannot lower.
  virtual mlir::LogicalResult verifyOperation(mlir::Operation *op) const;
  /// 17. Adds the target form of one argument attribute to \p result.
  virtual void convertArgumentAttribute(mlir::Operation *function, mlir::NamedAttribute attribute,
                                        mlir::NamedAttrList &result) const;
  /// 18. Rewrites the signature of a kernel function.
  virtual void finalizeKernelSignature(mlir::LLVM::LLVMFuncOp function) const;
  /// 19. Translates one target-dialect attribute on \p op into function
  /// attributes or extra entries; sets \p handled when it produced them and
  /// fails, with an error on \p op, when the attribute is malformed.
  virtual mlir::LogicalResult translateDialectAttribute(mlir::Operation *op, mlir::NamedAttribute attribute,
                                                        mlir::NamedAttrList &functionAttributes,
                                                        llvm::SmallVectorImpl<mlir::Attribute> &extraEntries,
                                                        bool *handled) const;
  /// 20. Reports every element-type conversion the target does in hardware.
  virtual void forEachNativeCast(TargetDescriptionHandle target,
                                 llvm::function_ref<void(DType from, DType to)> callback) const;
  /// 21. The element type cannot be used on the target.
  virtual bool isDTypeUnsupported(DType dtype, TargetDescriptionHandle target) const;
  /// 22. An integer-float cast between the two needs no intermediate type.
  virtual bool supportsDirectIntFloatCast(DType from, DType to) const;
  /// 23. The C type name of an element type.
  virtual std::optional<std::string> getCTypeName(DType dtype) const;
  /// 24. A debug-information type for an element type without a basic one.
  virtual mlir::Attribute getDebugType(mlir::MLIRContext *context, DType dtype) const;
  /// 25. The lowering is the host default.
  virtual bool isDefaultLowering() const;
};

/// The host CPU: exactly the defaults, and the default lowering.
class XELRT_API HostLowering final : public TargetLowering {};

using TargetLoweringRegistry = std::vector<std::unique_ptr<TargetLowering>>;

/// The process-wide registry, filled at load time in the order host, AMDGPU,
/// Metal, NVPTX, plug-in.
XELRT_API TargetLoweringRegistry &getTargetLoweringRegistry();

} // namespace Q::PLIX

#endif

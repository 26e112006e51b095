//===- tools/xelrt-pop-opt/LowerPOPPass.cpp - Lowering as a compiler does -===//
//
// xelrt-lower-pop drives the registered target lowerings the way the kernel
// compiler does: it describes the target from its options, picks the first
// registry entry that answers for the triple (else the default lowering),
// lets the lowering verify every operation, lowers the operations the
// lowering claims (hasCustomLowering) with its patterns and symbol patterns,
// then applies its plain patterns to the rest, all with the compiler's type
// converter, and applies the kernel hooks to LLVM functions marked
// "plix.kernel". Translated dialect attributes
// replace the attribute; their extra entries join the function's passthrough
// list.
//
//===----------------------------------------------------------------------===//
#include "tools/xelrt-pop-opt/Passes.h"

#include "PLIX/lowering/TargetLowering.h"
#include "platform/plix/Registration.h"
#include "platform/plix/TargetDescription.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/Dialect/LLVMIR/NVVMDialect.h"
#include "mlir/Dialect/LLVMIR/ROCDLDialect.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/SymbolTable.h"
#include "mlir/Pass/Pass.h"
#include "mlir/Transforms/DialectConversion.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/TargetParser/Triple.h"

#include <memory>
#include <optional>

namespace Q::PLIX::tools {
namespace {

constexpr llvm::StringLiteral KernelMarker = "plix.kernel";

struct LowerPOPPass : mlir::PassWrapper<LowerPOPPass, mlir::OperationPass<mlir::ModuleOp>> {
  MLIR_DEFINE_EXPLICIT_INTERNAL_INLINE_TYPE_ID(LowerPOPPass)

  LowerPOPPass() = default;
  LowerPOPPass(const LowerPOPPass &other) : PassWrapper(other) {}

  llvm::StringRef getArgument() const final { return "xelrt-lower-pop"; }
  llvm::StringRef getDescription() const final {
    return "Lower POP operations with the target lowering that serves the triple";
  }
  void getDependentDialects(mlir::DialectRegistry &registry) const final {
    registerCompilerDialects(registry);
    // The GPU lowerings produce and translate attributes of these dialects.
    registry.insert<mlir::NVVM::NVVMDialect, mlir::ROCDL::ROCDLDialect>();
  }

  Option<std::string> triple{*this, "triple", llvm::cl::desc("Target triple; empty means no target")};
  Option<std::string> cpu{*this, "cpu", llvm::cl::desc("Target CPU (chip) name")};
  Option<std::string> dataLayout{*this, "data-layout", llvm::cl::desc("Target data layout")};
  Option<unsigned> pointerWidth{*this, "pointer-width",
                                llvm::cl::desc("Pointer width in bits overriding the data layout's; 0 for none"),
                                llvm::cl::init(0)};
  Option<bool> allowRollback{*this, "allow-pattern-rollback",
                             llvm::cl::desc("Let failed patterns roll their changes back; off shows patterns "
                                            "that change IR before they fail"),
                             llvm::cl::init(true)};
  Option<bool> printLowering{*this, "print-lowering",
                             llvm::cl::desc("Print the chosen lowering's name to standard error"),
                             llvm::cl::init(false)};

  void runOnOperation() override {
    mlir::ModuleOp module = getOperation();
    llvm::Triple targetTriple(triple.getValue());

    std::optional<TargetDescription> target;
    if (!triple.empty()) {
      llvm::Expected<llvm::DataLayout> layout = llvm::DataLayout::parse(dataLayout.getValue());
      if (!layout) {
        module.emitError("invalid data layout: ") << llvm::toString(layout.takeError());
        return signalPassFailure();
      }
      std::optional<unsigned> width;
      if (pointerWidth != 0)
        width = pointerWidth.getValue();
      target.emplace(targetTriple, cpu.getValue(), *layout, width);
    }

    TargetLowering *lowering = chooseLowering(targetTriple);
    if (!lowering) {
      module.emitError("no target lowering is registered");
      return signalPassFailure();
    }
    if (printLowering)
      llvm::errs() << "lowering: " << lowering->getName() << "\n";

    bool verified = true;
    module.walk([&](mlir::Operation *op) {
      if (op != module.getOperation() && mlir::failed(lowering->verifyOperation(op)))
        verified = false;
    });
    if (!verified)
      return signalPassFailure();

    mlir::MLIRContext *context = &getContext();
    std::unique_ptr<KernelTypeConverter> converter = createKernelTypeConverter(context, target ? &*target : nullptr);
    mlir::SymbolTable symbols(module);
    mlir::ConversionConfig config;
    config.allowPatternRollback = allowRollback;

    // First the operations the target claims, with all its patterns: each
    // must be lowered, and only these meet the symbol patterns.
    mlir::RewritePatternSet claimedPatterns(context);
    lowering->populateLoweringPatterns(claimedPatterns, *converter);
    lowering->populateSymbolLoweringPatterns(claimedPatterns, *converter, symbols);
    mlir::ConversionTarget claimed(*context);
    claimed.addLegalDialect<mlir::LLVM::LLVMDialect>();
    claimed.markUnknownOpDynamicallyLegal([lowering](mlir::Operation *op) { return !lowering->hasCustomLowering(op); });
    if (mlir::failed(mlir::applyPartialConversion(module, claimed, std::move(claimedPatterns), config)))
      return signalPassFailure();

    // Then the target's plain patterns wherever they match; what they leave
    // is for the compiler's generic lowering.
    mlir::RewritePatternSet patterns(context);
    lowering->populateLoweringPatterns(patterns, *converter);
    mlir::ConversionTarget rest(*context);
    rest.addLegalDialect<mlir::LLVM::LLVMDialect>();
    if (mlir::failed(mlir::applyPartialConversion(module, rest, std::move(patterns), config)))
      return signalPassFailure();

    bool translated = true;
    module.walk([&](mlir::LLVM::LLVMFuncOp function) {
      if (mlir::failed(translateDialectAttributes(*lowering, function)))
        translated = false;
      if (!function->removeAttr(KernelMarker))
        return;
      convertArgumentAttributes(*lowering, function);
      lowering->markKernel(function);
      lowering->finalizeKernelSignature(function);
    });
    if (!translated)
      signalPassFailure();
  }

  /// Each argument attribute the lowering has a target form for is replaced
  /// by that form.
  static void convertArgumentAttributes(const TargetLowering &lowering, mlir::LLVM::LLVMFuncOp function) {
    for (unsigned i = 0, e = function.getNumArguments(); i < e; ++i) {
      mlir::DictionaryAttr attributes = function.getArgAttrDict(i);
      if (!attributes)
        continue;
      mlir::NamedAttrList converted;
      for (mlir::NamedAttribute attribute : attributes) {
        mlir::NamedAttrList target;
        lowering.convertArgumentAttribute(function, attribute, target);
        if (target.empty())
          converted.set(attribute.getName(), attribute.getValue());
        for (mlir::NamedAttribute entry : target)
          converted.set(entry.getName(), entry.getValue());
      }
      function.setArgAttrs(i, converted.getDictionary(function->getContext()));
    }
  }

  /// Target-dialect attributes of the function become the function
  /// attributes the lowering translates them to.
  static mlir::LogicalResult translateDialectAttributes(const TargetLowering &lowering,
                                                        mlir::LLVM::LLVMFuncOp function) {
    llvm::SmallVector<mlir::NamedAttribute> attributes(function->getDiscardableAttrs());
    for (mlir::NamedAttribute attribute : attributes) {
      mlir::NamedAttrList functionAttributes;
      llvm::SmallVector<mlir::Attribute> extraEntries;
      bool handled = false;
      if (mlir::failed(
              lowering.translateDialectAttribute(function, attribute, functionAttributes, extraEntries, &handled)))
        return mlir::failure();
      if (!handled)
        continue;
      function->removeAttr(attribute.getName());
      for (mlir::NamedAttribute entry : functionAttributes)
        function->setAttr(entry.getName(), entry.getValue());
      // Extra entries become LLVM function attributes through passthrough.
      if (!extraEntries.empty()) {
        llvm::SmallVector<mlir::Attribute> passthrough;
        if (mlir::ArrayAttr existing = function.getPassthroughAttr())
          llvm::append_range(passthrough, existing.getValue());
        llvm::append_range(passthrough, extraEntries);
        function.setPassthroughAttr(mlir::ArrayAttr::get(function->getContext(), passthrough));
      }
    }
    return mlir::success();
  }

  /// As the compiler chooses: the first entry that answers for the triple,
  /// else the default lowering.
  static TargetLowering *chooseLowering(const llvm::Triple &triple) {
    TargetLoweringRegistry &registry = getTargetLoweringRegistry();
    for (const std::unique_ptr<TargetLowering> &entry : registry)
      if (entry)
        if (TargetLowering *lowering = entry->getLoweringFor(triple))
          return lowering;
    for (const std::unique_ptr<TargetLowering> &entry : registry)
      if (entry && entry->isDefaultLowering())
        return entry.get();
    return nullptr;
  }
};

} // namespace

void registerLowerPOPPass() { mlir::PassRegistration<LowerPOPPass>(); }

} // namespace Q::PLIX::tools

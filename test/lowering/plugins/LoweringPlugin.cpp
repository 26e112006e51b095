//===- test/lowering/plugins/LoweringPlugin.cpp - A plug-in lowering ------===//
//
// A compiler plug-in library that contributes a target lowering, as an
// outside target would write one. Compiled once and linked into several
// plug-ins, each with its own identity (LoweringPluginIdentity.cpp): the
// lowering's name, the architecture it accepts, and whether its entry point
// offers no lowering at all.
// Its lowering turns "pop.abs" into "llvm.fabs" of the converted type. Its
// own getLoweringFor answers null: the library must select plug-in lowerings
// by their supportsTarget. The lowering is a static of the plug-in.
//
//===----------------------------------------------------------------------===//
#include "LoweringPluginIdentity.h"
#include "PLIX/lowering/TargetLowering.h"

#include "mlir/Conversion/LLVMCommon/TypeConverter.h"
#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/PatternMatch.h"
#include "mlir/Transforms/DialectConversion.h"
#include "llvm/TargetParser/Triple.h"

namespace {

using namespace Q::PLIX;

class AbsToFabs : public mlir::ConversionPattern {
public:
  explicit AbsToFabs(mlir::LLVMTypeConverter &converter)
      : mlir::ConversionPattern(converter, "pop.abs", 1, &converter.getContext()) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const override {
    if (operands.size() != 1 || op->getNumResults() != 1)
      return mlir::failure();
    mlir::Type type = getTypeConverter()->convertType(op->getResult(0).getType());
    if (!type || type != operands[0].getType())
      return mlir::failure();
    rewriter.replaceOpWithNewOp<mlir::LLVM::CallIntrinsicOp>(op, type, rewriter.getStringAttr("llvm.fabs"),
                                                             operands[0]);
    return mlir::success();
  }
};

class TestPluginLowering final : public TargetLowering {
public:
  const TargetTraits *getTargetTraits() const override { return nullptr; }
  llvm::StringRef getName() const override { return PluginName; }
  bool supportsTarget(const llvm::Triple &triple) const override { return triple.getArch() == PluginArch; }
  TargetLowering *getLoweringFor(const llvm::Triple &) override { return nullptr; }
  void populateLoweringPatterns(mlir::RewritePatternSet &patterns,
                                mlir::LLVMTypeConverter &typeConverter) const override {
    patterns.add<AbsToFabs>(typeConverter);
  }
  bool isDefaultLowering() const override { return false; }
};

TestPluginLowering Lowering;

} // namespace

extern "C" __attribute__((visibility("default"))) TargetLowering *Q_PLIX_getTargetLowering() {
  return PluginOffersNone ? nullptr : &Lowering;
}

//===- tools/xelrt-pop-opt/ElementsPasses.cpp - Raw-byte constants --------===//
//
// xelrt-test-build-elements rebuilds the value of every llvm.mlir.constant
// that holds dense integers or floats with buildDenseElementsAttr (one value
// for a splat) and checks that a second build returns the same object.
// xelrt-materialize-elements turns the compiler's raw-byte elements back into
// builtin dense attributes from the very bytes, so mlir-opt and
// mlir-translate (which do not know the compiler's dialects) read the result.
//
//===----------------------------------------------------------------------===//
#include "tools/xelrt-pop-opt/Passes.h"

#include "platform/plix/PLIXDialects.h"
#include "platform/plix/Registration.h"
#include "runtime/DenseElementsAttr.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/Pass/Pass.h"

namespace Q::PLIX::tools {
namespace {

// Each constant is built twice and, if both builds agree, takes the result in place. The walk only
// swaps an attribute, so no operation is created or erased under it.
struct BuildElementsPass : mlir::PassWrapper<BuildElementsPass, mlir::OperationPass<mlir::ModuleOp>> {
  // A type in an anonymous namespace has no name that is unique across the program, so MLIR needs
  // its TypeID defined explicitly.
  MLIR_DEFINE_EXPLICIT_INTERNAL_INLINE_TYPE_ID(BuildElementsPass)
  llvm::StringRef getArgument() const final { return "xelrt-test-build-elements"; }
  llvm::StringRef getDescription() const final { return "Rebuild dense constants with buildDenseElementsAttr"; }
  // MLIR wants the dialects whose attributes a pass creates to be loaded before the pass runs, so
  // they are declared here.
  void getDependentDialects(mlir::DialectRegistry &registry) const final { registerCompilerDialects(registry); }

  void runOnOperation() override {
    bool failed = false;
    getOperation().walk([&](mlir::LLVM::ConstantOp constant) {
      auto dense = llvm::dyn_cast<mlir::DenseElementsAttr>(constant.getValue());
      if (!dense)
        return;
      mlir::Attribute first = build(dense);
      mlir::Attribute second = build(dense);
      // Null is tested first because two null results compare equal and would otherwise be
      // installed as the value. Attribute comparison is by storage pointer, so the next test
      // checks uniquing, not just equal contents.
      if (!first) {
        constant.emitError("buildDenseElementsAttr gave no attribute");
        failed = true;
      } else if (first != second) {
        constant.emitError("equal elements gave two attributes");
        failed = true;
      } else {
        constant.setValueAttr(first);
      }
    });
    // Failure is signalled after the walk, so one run reports every bad constant.
    if (failed)
      signalPassFailure();
  }

  static mlir::Attribute build(mlir::DenseElementsAttr dense) {
    // A splat passes a single value whatever its shape: dense<1.0> : tensor<8xf32> gives count 1,
    // dense<[1, 2, 3]> : tensor<3xi32> gives 3. The full type goes along, so the shape is not
    // lost.
    size_t count = dense.isSplat() ? 1 : size_t(dense.getNumElements());
    if (llvm::isa<mlir::FloatType>(dense.getElementType())) {
      llvm::SmallVector<llvm::APFloat> values(dense.getValues<llvm::APFloat>().begin(),
                                              std::next(dense.getValues<llvm::APFloat>().begin(), count));
      return buildDenseElementsAttr(dense.getType(), values.data(), count);
    }
    llvm::SmallVector<llvm::APInt> values(dense.getValues<llvm::APInt>().begin(),
                                          std::next(dense.getValues<llvm::APInt>().begin(), count));
    return buildDenseElementsAttr(dense.getType(), values.data(), count);
  }
};

// Constants that already hold builtin attributes are skipped, so a second run changes nothing.
// Only builtin attributes are created, hence no dependent dialects.
struct MaterializeElementsPass : mlir::PassWrapper<MaterializeElementsPass, mlir::OperationPass<mlir::ModuleOp>> {
  MLIR_DEFINE_EXPLICIT_INTERNAL_INLINE_TYPE_ID(MaterializeElementsPass)
  llvm::StringRef getArgument() const final { return "xelrt-materialize-elements"; }
  llvm::StringRef getDescription() const final {
    return "Turn raw-byte element constants into builtin dense attributes";
  }

  void runOnOperation() override {
    bool failed = false;
    getOperation().walk([&](mlir::LLVM::ConstantOp constant) {
      auto elements = llvm::dyn_cast<ArrayElementsAttr>(constant.getValue());
      if (!elements)
        return;
      llvm::ArrayRef<char> bytes = elements.getBytes();
      bool splat = false;
      // getFromRawBuffer asserts on a buffer of the wrong size, so this check must come first. For
      // tensor<4xf32> it accepts 16 bytes, or 4 for a splat.
      if (!mlir::DenseElementsAttr::isValidRawBuffer(elements.getType(), bytes, splat)) {
        constant.emitError("element bytes do not fit ") << elements.getType();
        failed = true;
        return;
      }
      constant.setValueAttr(mlir::DenseElementsAttr::getFromRawBuffer(elements.getType(), bytes));
    });
    if (failed)
      signalPassFailure();
  }
};

} // namespace

// Must run before MlirOptMain parses the command line, which is when pass names are looked up.
void registerElementsPasses() {
  mlir::PassRegistration<BuildElementsPass>();
  mlir::PassRegistration<MaterializeElementsPass>();
}

} // namespace Q::PLIX::tools

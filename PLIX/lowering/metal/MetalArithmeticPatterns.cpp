//===- PLIX/lowering/metal/MetalArithmeticPatterns.cpp - Round, min, max, cast ===//
//
// Element-wise arithmetic that Apple GPUs expose differently from generic
// LLVM: rounding is "llvm.rint"; minimum, maximum and conversions are AIR
// functions whose names carry signedness and types. Every check runs before
// the first operation is built, so a declined match leaves the IR as it was.
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/metal/AIRFunctions.h"
#include "PLIX/lowering/metal/MetalPatterns.h"

#include "PLIX/lowering/LLVMBuilding.h"
#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/POPOperations.h"

#include "platform/plix/PLIXNames.h"

#include "mlir/Conversion/LLVMCommon/TypeConverter.h"
#include "mlir/IR/PatternMatch.h"
#include "mlir/IR/SymbolTable.h"

namespace Q::PLIX {
namespace {

using namespace lowering;

/// The element type of result 0, when it is concrete.
std::optional<DType> resultDType(mlir::Operation *op) {
  return op->getNumResults() == 1 ? getDTypeOf(op->getResult(0).getType()) : std::nullopt;
}

/// A float or a fixed vector of floats: what "llvm.rint" takes.
bool isFloatOrFloatVector(mlir::Type type) {
  if (auto vector = llvm::dyn_cast_or_null<mlir::VectorType>(type))
    return !vector.isScalable() && llvm::isa<mlir::FloatType>(vector.getElementType());
  return llvm::isa_and_nonnull<mlir::FloatType>(type);
}

class MetalRoundToLLVM : public mlir::ConversionPattern {
public:
  MetalRoundToLLVM(mlir::LLVMTypeConverter &converter)
      : mlir::ConversionPattern(converter, names::RoundOp, /*benefit=*/2, &converter.getContext()) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const override {
    if (!isPOPOperation(op, POPOperation::Round) || operands.empty())
      return mlir::failure();
    std::optional<DType> element = resultDType(op);
    if (!element)
      return mlir::failure();
    // Rounding an integer changes nothing.
    if (!isFloatingDType(*element)) {
      rewriter.replaceOp(op, operands[0]);
      return mlir::success();
    }
    // Formats carried as integers have no LLVM float type to round.
    mlir::Type converted = getTypeConverter()->convertType(op->getResult(0).getType());
    if (!isFloatOrFloatVector(converted) || operands[0].getType() != converted)
      return mlir::failure();
    rewriter.replaceOp(op, callIntrinsic(rewriter, op->getLoc(), converted, "llvm.rint", {operands[0]}));
    return mlir::success();
  }
};

/// A pattern that calls an AIR function and holds the module's symbol table.
class AIRPattern : public mlir::ConversionPattern {
public:
  AIRPattern(mlir::LLVMTypeConverter &converter, llvm::StringRef root, POPOperation operation,
             mlir::SymbolTable &symbols)
      : mlir::ConversionPattern(converter, root, /*benefit=*/1, &converter.getContext()), operation(operation),
        symbols(&symbols) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const final {
    if (!isPOPOperation(op, operation))
      return mlir::failure();
    mlir::FailureOr<AIRPatternFrame> frame = beginAIRPattern(op, *getTypeConverter(), *symbols);
    if (mlir::failed(frame))
      return mlir::failure();
    std::optional<AIRFunctionRequest> request = name(op, operands, frame->resultTypes);
    if (!request)
      return mlir::failure();
    mlir::ValueRange callOperands(operands);
    mlir::FailureOr<mlir::LLVM::LLVMFuncOp> function = getOrInsertAIRFunction(
        *symbols, rewriter, frame->module, *request, op, callOperands.getTypes(), frame->resultTypes);
    if (mlir::failed(function))
      return mlir::failure();
    replaceWithAIRCall(rewriter, op, *function, callOperands);
    return mlir::success();
  }

protected:
  /// The function to call with all converted operands; none to decline.
  virtual std::optional<AIRFunctionRequest> name(mlir::Operation *op, mlir::ValueRange operands,
                                                 mlir::TypeRange resultTypes) const = 0;

private:
  POPOperation operation;
  mlir::SymbolTable *symbols;
};

/// "min" or "max" by the element type of the result: signed integers and
/// index, unsigned integers, bool and uindex, and floats (address included).
std::optional<AIRFunctionRequest> minMaxName(mlir::Operation *op, llvm::StringRef which) {
  std::optional<DType> element = resultDType(op);
  if (!element)
    return std::nullopt;
  uint8_t code = uint8_t(*element);
  std::string base;
  if (code == 3 || (code & 0x81) == 0x81)
    base = ("air." + which + ".s").str();
  else if (code == 1 || code == 4 || (code & 0x81) == 0x80)
    base = ("air." + which + ".u").str();
  else
    base = ("air.f" + which).str();
  return AIRFunctionRequest{std::move(base), /*appendOperandTypes=*/true};
}

class ConvertPOPMinToAIR : public AIRPattern {
public:
  ConvertPOPMinToAIR(mlir::LLVMTypeConverter &converter, mlir::SymbolTable &symbols)
      : AIRPattern(converter, names::MinOp, POPOperation::Min, symbols) {}

protected:
  std::optional<AIRFunctionRequest> name(mlir::Operation *op, mlir::ValueRange, mlir::TypeRange) const override {
    return minMaxName(op, "min");
  }
};

class ConvertPOPMaxToAIR : public AIRPattern {
public:
  ConvertPOPMaxToAIR(mlir::LLVMTypeConverter &converter, mlir::SymbolTable &symbols)
      : AIRPattern(converter, names::MaxOp, POPOperation::Max, symbols) {}

protected:
  std::optional<AIRFunctionRequest> name(mlir::Operation *op, mlir::ValueRange, mlir::TypeRange) const override {
    return minMaxName(op, "max");
  }
};

/// "air.convert.<destination>.<source>", each as class letter and suffix.
class ConvertPOPCastToAIR : public AIRPattern {
public:
  ConvertPOPCastToAIR(mlir::LLVMTypeConverter &converter, mlir::SymbolTable &symbols)
      : AIRPattern(converter, names::CastOp, POPOperation::Cast, symbols) {}

protected:
  std::optional<AIRFunctionRequest> name(mlir::Operation *op, mlir::ValueRange operands,
                                         mlir::TypeRange resultTypes) const override {
    if (op->getNumOperands() < 1 || operands.empty() || resultTypes.size() != 1)
      return std::nullopt;
    std::optional<DType> source = getDTypeOf(op->getOperand(0).getType());
    std::optional<DType> destination = resultDType(op);
    if (!source || !destination || isNarrowFloat(*source) || isNarrowFloat(*destination))
      return std::nullopt;
    std::optional<std::string> to = getAIRConvertTypeName(resultTypes[0], *destination);
    std::optional<std::string> from = getAIRConvertTypeName(operands[0].getType(), *source);
    if (!to || !from)
      return std::nullopt;
    return AIRFunctionRequest{"air.convert." + *to + "." + *from, /*appendOperandTypes=*/false};
  }
};

} // namespace

void populateMetalRoundPattern(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter) {
  patterns.add<MetalRoundToLLVM>(converter);
}

void populateMetalMinMaxPatterns(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter,
                                 mlir::SymbolTable &symbols) {
  patterns.add<ConvertPOPMinToAIR>(converter, symbols);
  patterns.add<ConvertPOPMaxToAIR>(converter, symbols);
}

void populateMetalCastPattern(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter,
                              mlir::SymbolTable &symbols) {
  patterns.add<ConvertPOPCastToAIR>(converter, symbols);
}

} // namespace Q::PLIX

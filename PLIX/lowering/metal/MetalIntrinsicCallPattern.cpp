//===- PLIX/lowering/metal/MetalIntrinsicCallPattern.cpp - "llvm.air." calls ===//
//
// Kernel code reaches Apple-specific functionality (barriers, textures,
// simdgroup matrices) through "pop.call_llvm_intrinsic" of names beginning
// "llvm.air.". Each becomes a call of the AIR function of the name without
// "llvm.": PLIX struct operands are passed as their fields, texture reads,
// writes and samples get the suffix of their value type, and simdgroup-matrix
// names are completed from the classes and types of their matrices.
//
// Everything the call needs is worked out from types first; field
// extractions and the call are built only once nothing can fail any more.
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/metal/AIRFunctions.h"
#include "PLIX/lowering/metal/MetalPatterns.h"

#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/PLIXTypes.h"
#include "PLIX/lowering/POPOperations.h"

#include "platform/plix/KernelTypeConverter.h"
#include "platform/plix/PLIXNames.h"

#include "mlir/Conversion/LLVMCommon/TypeConverter.h"
#include "mlir/IR/PatternMatch.h"
#include "mlir/IR/SymbolTable.h"

namespace Q::PLIX {
namespace {

/// One value passed to the AIR call: a converted operand, or field
/// \p position of one.
struct FlatOperand {
  mlir::Value value;
  std::optional<int64_t> position;
  mlir::Type type;
};

/// The operands of \p op with PLIX struct operands replaced by their fields,
/// in field order; none when a field's place in the converted struct is not
/// known.
std::optional<llvm::SmallVector<FlatOperand>> flatten(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                                      const KernelTypeConverter &converter) {
  llvm::SmallVector<FlatOperand> flat;
  for (auto [original, converted] : llvm::zip(op->getOperandTypes(), operands)) {
    mlir::Value value = stripUnrealizedCastPairs(converted);
    std::optional<llvm::SmallVector<mlir::Type>> fields = getParamListTypes(original);
    if (!fields) {
      flat.push_back({value, std::nullopt, value.getType()});
      continue;
    }
    auto lowered = llvm::dyn_cast<mlir::LLVM::LLVMStructType>(value.getType());
    if (!lowered)
      return std::nullopt;
    for (unsigned j = 0; j < fields->size(); ++j) {
      std::optional<int64_t> position = converter.getStructFieldPosition(original, j);
      if (!position || *position < 0 || size_t(*position) >= lowered.getBody().size())
        return std::nullopt;
      flat.push_back({value, position, lowered.getBody()[*position]});
    }
  }
  return flat;
}

mlir::SmallVector<mlir::Type> typesOf(llvm::ArrayRef<FlatOperand> flat) {
  return llvm::map_to_vector(flat, [](const FlatOperand &operand) { return operand.type; });
}

/// A simdgroup-matrix name completed with classes and types, or the message
/// of the first check that fails. Reads only types.
struct SimdgroupName {
  std::optional<std::string> name;
  std::string message;
};

SimdgroupName simdgroupMatrixName(mlir::Operation *op, llvm::StringRef name, llvm::ArrayRef<mlir::Type> flatTypes,
                                  mlir::TypeRange resultTypes) {
  unsigned a = 0, b, c;
  if (name.contains("16x16")) {
    if (flatTypes.size() != 5)
      return {std::nullopt, "expected expanded operands: A, transpose_a, B, transpose_b, C"};
    b = 2;
    c = 4;
  } else if (name.contains("8x8")) {
    if (flatTypes.size() != 3)
      return {std::nullopt, "expected expanded operands: A, B, C"};
    b = 1;
    c = 2;
  } else {
    return {std::nullopt, "unknown 'simdgroup_matrix' intrinsic"};
  }
  if (resultTypes.empty())
    return {std::nullopt, "expected result type"};
  std::optional<llvm::SmallVector<mlir::Type>> fields;
  if (op->getNumOperands() == 1)
    fields = getParamListTypes(op->getOperand(0).getType());
  if (!fields || fields->size() <= b)
    return {std::nullopt, "expected single struct operand"};
  std::optional<DType> aType = getDTypeOf((*fields)[a]);
  std::optional<DType> bType = getDTypeOf((*fields)[b]);
  std::optional<std::string> result = getAIRTypeSuffix(resultTypes.front());
  std::optional<std::string> aSuffix = getAIRTypeSuffix((*fields)[a]);
  std::optional<std::string> bSuffix = getAIRTypeSuffix((*fields)[b]);
  std::optional<std::string> cSuffix = getAIRTypeSuffix(flatTypes[c]);
  // Matrices of types AIR has no name for: left to the generic lowering.
  if (!aType || !bType || !result || !aSuffix || !bSuffix || !cSuffix)
    return {std::nullopt, ""};
  std::string full = name.str() + "." + getAIRTypeClassLetter(*aType) + "." + getAIRTypeClassLetter(*bType) + "." +
                     *result + "." + *aSuffix + "." + *bSuffix + "." + *cSuffix;
  return {std::move(full), ""};
}

class ConvertPOPCallToAIRIntrinsic : public mlir::ConversionPattern {
public:
  ConvertPOPCallToAIRIntrinsic(mlir::LLVMTypeConverter &converter, mlir::SymbolTable &symbols)
      : mlir::ConversionPattern(converter, names::CallLLVMIntrinsicOp, /*benefit=*/1, &converter.getContext()),
        symbols(&symbols) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const override {
    llvm::StringRef intrinsic = getCalledIntrinsicName(op);
    // Only "llvm.air." names are AIR functions behind a prefix.
    if (!intrinsic.starts_with("llvm.air."))
      return mlir::failure();
    mlir::FailureOr<AIRPatternFrame> frame = beginAIRPattern(op, *getTypeConverter(), *symbols);
    if (mlir::failed(frame))
      return mlir::failure();
    const auto &converter = *static_cast<const KernelTypeConverter *>(getTypeConverter());
    std::optional<llvm::SmallVector<FlatOperand>> flat = flatten(op, operands, converter);
    if (!flat)
      return mlir::failure();
    llvm::SmallVector<mlir::Type> flatTypes = typesOf(*flat);

    llvm::StringRef name = intrinsic.drop_front(5);
    AIRFunctionRequest request{name.str(), /*appendOperandTypes=*/true};
    bool read = name.starts_with("air.read_texture_") || name.starts_with("air.sample_texture_");
    if (read || name.starts_with("air.write_texture_")) {
      mlir::Type valueType;
      if (read && !frame->resultTypes.empty()) {
        valueType = frame->resultTypes.front();
        if (auto aggregate = llvm::dyn_cast<mlir::LLVM::LLVMStructType>(valueType))
          valueType = aggregate.getBody().empty() ? mlir::Type() : aggregate.getBody().front();
      } else if (!read && flatTypes.size() >= 3) {
        valueType = flatTypes[2];
      }
      request.appendOperandTypes = false;
      if (valueType) {
        std::optional<std::string> suffix = getAIRTypeSuffix(valueType);
        if (!suffix)
          return mlir::failure();
        request.name += "." + *suffix;
      }
    } else if (name.starts_with("air.simdgroup_matrix_")) {
      SimdgroupName full = simdgroupMatrixName(op, name, flatTypes, frame->resultTypes);
      if (!full.name) {
        if (full.message.empty())
          return mlir::failure();
        return op->emitError(full.message);
      }
      request = {std::move(*full.name), /*appendOperandTypes=*/false};
    }

    mlir::FailureOr<mlir::LLVM::LLVMFuncOp> function =
        getOrInsertAIRFunction(*symbols, rewriter, frame->module, request, op, flatTypes, frame->resultTypes);
    if (mlir::failed(function))
      return mlir::failure();
    llvm::SmallVector<mlir::Value> values;
    for (const FlatOperand &operand : *flat)
      values.push_back(
          operand.position
              ? mlir::LLVM::ExtractValueOp::create(rewriter, op->getLoc(), operand.value, *operand.position).getResult()
              : operand.value);
    replaceWithAIRCall(rewriter, op, *function, values);
    return mlir::success();
  }

private:
  mlir::SymbolTable *symbols;
};

} // namespace

void populateMetalIntrinsicCallPattern(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter,
                                       mlir::SymbolTable &symbols) {
  patterns.add<ConvertPOPCallToAIRIntrinsic>(converter, symbols);
}

} // namespace Q::PLIX

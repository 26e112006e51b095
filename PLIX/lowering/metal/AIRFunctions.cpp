//===- PLIX/lowering/metal/AIRFunctions.cpp - Calls of AIR functions ------===//
#include "PLIX/lowering/metal/AIRFunctions.h"

#include "PLIX/lowering/DTypeNames.h"
#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/PLIXTypes.h"

#include "mlir/IR/BuiltinTypes.h"
#include "mlir/IR/SymbolTable.h"

namespace Q::PLIX {

namespace {

// Turns MLIR types into the dotted suffixes of AIR function names, and finds or declares the named
// functions in a module. A pattern starts with beginAIRPattern, passes the frame's module and
// converted result types to getOrInsertAIRFunction, and hands the function to replaceWithAIRCall.
// The symbol table is shared between patterns and must describe the module that receives the
// declarations. Names that cannot be formed come back as nullopt or a plain failure before any IR
// is created.
std::string widthSuffix(char letter, unsigned width) { return letter + std::to_string(width); }

/// The suffix of a scalar: an integer or a floating-point type.
std::optional<std::string> scalarSuffix(mlir::Type type) {
  // Signedness is not part of the suffix: si32, ui32 and i32 all give "i32". The class letter
  // carries it where a name needs it.
  if (auto integer = llvm::dyn_cast<mlir::IntegerType>(type))
    return widthSuffix('i', integer.getWidth());
  // The named formats must be tested before the general FloatType case, which looks at the width
  // alone: bf16 would otherwise become "f16", the name of the half type, and the 8-bit formats
  // below would all become "f8".
  if (llvm::isa<mlir::BFloat16Type>(type))
    return std::string("bf16");
  if (llvm::isa<mlir::Float8E5M2Type>(type))
    return std::string("f8e5m2");
  if (llvm::isa<mlir::Float8E4M3FNType>(type))
    return std::string("f8e4m3fn");
  if (llvm::isa<mlir::Float8E4M3Type>(type))
    return std::string("f8e4m3");
  if (auto floating = llvm::dyn_cast<mlir::FloatType>(type))
    return widthSuffix('f', floating.getWidth());
  return std::nullopt;
}

std::optional<std::string> lanesSuffix(int64_t lanes, mlir::Type element) {
  std::optional<std::string> elementSuffix = scalarSuffix(element);
  if (!elementSuffix)
    return std::nullopt;
  // Four lanes of f32 give "v4f32". A single lane keeps its prefix, as in "v1f32".
  return "v" + std::to_string(lanes) + *elementSuffix;
}

} // namespace

std::optional<std::string> getAIRTypeSuffix(mlir::Type type) {
  // A null type must leave here, because the dyn_casts further on assert on null.
  if (!type)
    return std::nullopt;
  if (std::optional<std::string> scalar = scalarSuffix(type))
    return scalar;
  // Only what LLVM can hold: one fixed dimension.
  if (auto vector = llvm::dyn_cast<mlir::VectorType>(type)) {
    if (vector.getRank() != 1 || vector.isScalable())
      return std::nullopt;
    return lanesSuffix(vector.getDimSize(0), vector.getElementType());
  }
  std::optional<int64_t> width = getSIMDWidth(type);
  std::optional<DType> dtype = getDTypeOf(type);
  if (!width || *width < 1 || !dtype)
    return std::nullopt;
  // The element type can be null for a dtype without a scalar MLIR type, so it is tested before
  // scalarSuffix casts it.
  mlir::Type element = getMLIRTypeForDType(*dtype, type.getContext());
  return element ? lanesSuffix(*width, element) : std::nullopt;
}

char getAIRTypeClassLetter(DType dtype) {
  uint8_t code = uint8_t(dtype);
  // Codes 1 to 4 are integer-like without the 0x80 bit. Among codes that have the bit, the lowest
  // bit means signed: 0x81 gives 's' and 0x80 gives 'u'. Of the small codes, 3 gives 's' while 1,
  // 2 and 4 give 'u'.
  bool integerLike = (code >= 1 && code <= 4) || (code & 0x80);
  if (!integerLike)
    return 'f';
  return (code & 0x81) == 0x81 || dtype == DType(3) ? 's' : 'u';
}

// The dtype comes separately because a converted integer type no longer tells signed from
// unsigned: i32 becomes "s.i32" or "u.i32" by dtype alone.
std::optional<std::string> getAIRConvertTypeName(mlir::Type type, DType dtype) {
  std::optional<std::string> suffix = getAIRTypeSuffix(type);
  if (!suffix)
    return std::nullopt;
  return std::string(1, getAIRTypeClassLetter(dtype)) + "." + *suffix;
}

std::optional<std::string> getAIRAtomicTypeName(mlir::Type type, DType dtype) {
  if (getAIRTypeClassLetter(dtype) == 'f')
    return getAIRTypeSuffix(type);
  return getAIRConvertTypeName(type, dtype);
}

bool isAIRBarrierName(llvm::StringRef name) {
  if (name.size() > 4)
    name.consume_front("llvm.");
  // The match is exact, so a barrier name with a type suffix would not be recognized. finalName
  // therefore leaves barrier names bare.
  return name == "air.wg.barrier" || name == "air.simdgroup.barrier";
}

mlir::FailureOr<AIRPatternFrame> beginAIRPattern(mlir::Operation *op, const mlir::TypeConverter &converter,
                                                 const mlir::SymbolTable &symbols) {
  AIRPatternFrame frame;
  // One call has at most one result to stand for the operation's.
  if (op->getNumResults() > 1 || mlir::failed(converter.convertTypes(op->getResultTypes(), frame.resultTypes)))
    return mlir::failure();
  frame.module = op->getParentOfType<mlir::ModuleOp>();
  // Declarations go into the table's own module; one nested in it has a
  // table of its own.
  if (!frame.module || frame.module.getOperation() != symbols.getOp())
    return mlir::failure();
  return frame;
}

namespace {

/// The final name: suffixes of the operand types, adjacent repeats once.
std::optional<std::string> finalName(const AIRFunctionRequest &request, mlir::TypeRange operandTypes) {
  std::string name = request.name;
  if (!request.appendOperandTypes || isAIRBarrierName(name))
    return name;
  mlir::Type previous;
  for (mlir::Type type : operandTypes) {
    // Types are compared with the preceding operand only: (f32, f32) adds ".f32" once, while (i32,
    // f32, i32) adds ".i32.f32.i32".
    if (type == previous)
      continue;
    previous = type;
    std::optional<std::string> suffix = getAIRTypeSuffix(type);
    if (!suffix)
      return std::nullopt;
    name += '.';
    name += *suffix;
  }
  return name;
}

/// A call of \p type with these operands is valid once pointer operands are
/// cast to the parameters' address spaces.
bool isCallableWith(mlir::LLVM::LLVMFunctionType type, mlir::Type result, mlir::TypeRange operandTypes) {
  // The count is compared first because zip_equal below asserts equal lengths. The result must
  // match exactly, pointers included, since no cast is applied to it.
  if (type.isVarArg() || type.getReturnType() != result || type.getNumParams() != operandTypes.size())
    return false;
  for (auto [parameter, operand] : llvm::zip_equal(type.getParams(), operandTypes))
    if (parameter != operand &&
        !(llvm::isa<mlir::LLVM::LLVMPointerType>(parameter) && llvm::isa<mlir::LLVM::LLVMPointerType>(operand)))
      return false;
  return true;
}

} // namespace

mlir::FailureOr<mlir::LLVM::LLVMFuncOp> getOrInsertAIRFunction(mlir::SymbolTable &symbols,
                                                               mlir::ConversionPatternRewriter &rewriter,
                                                               mlir::ModuleOp module, const AIRFunctionRequest &request,
                                                               mlir::Operation *op, mlir::TypeRange operandTypes,
                                                               mlir::TypeRange resultTypes) {
  // The name is settled before anything is inserted, so an operand without a suffix leaves the
  // module untouched.
  std::optional<std::string> name = finalName(request, operandTypes);
  if (!name)
    return mlir::failure();
  mlir::MLIRContext *context = module.getContext();
  mlir::Type result = resultTypes.empty() ? mlir::LLVM::LLVMVoidType::get(context) : resultTypes.front();

  auto function = symbols.lookup<mlir::LLVM::LLVMFuncOp>(*name);
  if (function) {
    if (!isCallableWith(function.getFunctionType(), result, operandTypes)) {
      std::string wanted;
      llvm::raw_string_ostream os(wanted);
      os << "(";
      llvm::interleaveComma(operandTypes, os);
      os << ") -> " << result;
      return op->emitError() << "cannot call AIR function '" << *name << "' of type " << function.getFunctionType()
                             << " as " << wanted;
    }
  } else {
    // The first request fixes the parameter types. A later request under the same name may differ
    // in pointer address spaces, which createAIRCall casts.
    auto type = mlir::LLVM::LLVMFunctionType::get(result, llvm::to_vector(operandTypes));
    // The guard restores the insertion point, so the caller's call is still built at the operation
    // being replaced and not at the start of the module.
    mlir::OpBuilder::InsertionGuard guard(rewriter);
    rewriter.setInsertionPointToStart(module.getBody());
    function = mlir::LLVM::LLVMFuncOp::create(rewriter, mlir::UnknownLoc::get(context), *name, type);
    // The function is already in the module body, so this registers it with the table. Without it,
    // the next lookup would miss it and declare the same name again.
    symbols.insert(function);
  }
  // This also covers a barrier that was already declared. Without the convergent attribute, LLVM
  // could make the call depend on additional control flow, and some threads of a group might never
  // reach the barrier.
  if (isAIRBarrierName(*name) && !function.getConvergent())
    rewriter.modifyOpInPlace(function, [&] { function.setConvergent(true); });
  return function;
}

mlir::LLVM::CallOp createAIRCall(mlir::OpBuilder &builder, mlir::Location loc, mlir::LLVM::LLVMFuncOp function,
                                 mlir::ValueRange operands) {
  llvm::SmallVector<mlir::Value> arguments(operands);
  // The bindings refer to the elements of arguments, so the assignment replaces the operand in the
  // list. A differing type is assumed to be a pointer, which isCallableWith has established for
  // functions from getOrInsertAIRFunction.
  for (auto [argument, parameter] : llvm::zip(arguments, function.getFunctionType().getParams()))
    if (argument.getType() != parameter)
      argument = mlir::LLVM::AddrSpaceCastOp::create(builder, loc, parameter, argument);
  return mlir::LLVM::CallOp::create(builder, loc, function, arguments);
}

mlir::LLVM::CallOp replaceWithAIRCall(mlir::ConversionPatternRewriter &rewriter, mlir::Operation *op,
                                      mlir::LLVM::LLVMFuncOp function, mlir::ValueRange operands) {
  mlir::LLVM::CallOp call = createAIRCall(rewriter, op->getLoc(), function, operands);
  // The replacement needs as many values as the operation has results. A void call supplies none,
  // matching an operation without results, and beginAIRPattern has turned away operations with
  // more than one.
  rewriter.replaceOp(op, call->getResults());
  return call;
}

} // namespace Q::PLIX

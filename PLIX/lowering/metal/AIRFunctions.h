//===- PLIX/lowering/metal/AIRFunctions.h - Calls of AIR functions -*- C++ -*-===//
//
// Apple GPUs reach their arithmetic, conversions, atomics and barriers through
// AIR functions: external functions named "air." followed by the operation and
// dotted type suffixes ("air.fmin.f32", "air.convert.f.f32.s.i32"). Every
// Metal pattern ends the same way: it builds such a name, finds or declares
// the function once per module through the pattern's symbol table, and
// replaces the POP operation with a call of it. Internal to the lowerings
// (exported for their tests).
//
// Names are built only from types AIR has a name for; anything else makes the
// builders answer none and the pattern decline, so the compiler's generic
// lowering applies.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_METAL_AIRFUNCTIONS_H
#define XELRT_PLIX_LOWERING_METAL_AIRFUNCTIONS_H

#include "runtime/DType.h"
#include "runtime/Export.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/Transforms/DialectConversion.h"

#include <optional>
#include <string>

namespace mlir {
class SymbolTable;
} // namespace mlir

namespace Q::PLIX {

/// "i32", "bf16", "f8e4m3fn", "f16", "v4f32" (a rank-1 fixed vector), or
/// "v<width><element>" for a PLIX SIMD type of a known width and a concrete
/// element with a scalar MLIR type. None for every other type (index, LLVM
/// pointers and structs, scalable or multi-dimensional vectors, SIMD values of
/// address, index or complex elements or of an unknown width).
XELRT_API std::optional<std::string> getAIRTypeSuffix(mlir::Type type);

/// 's' for signed integers and index, 'u' for bool, address, uindex and
/// unsigned integers, 'f' for everything else.
XELRT_API char getAIRTypeClassLetter(DType dtype);

/// The class letter, '.', then the type's suffix ("s.i32", "f.v4f32").
XELRT_API std::optional<std::string> getAIRConvertTypeName(mlir::Type type, DType dtype);

/// As getAIRConvertTypeName for integer-like element types ("s.i32",
/// "u.i16"); the suffix alone for any other ("f32").
XELRT_API std::optional<std::string> getAIRAtomicTypeName(mlir::Type type, DType dtype);

/// "air.wg.barrier" and "air.simdgroup.barrier", with or without a leading
/// "llvm.".
XELRT_API bool isAIRBarrierName(llvm::StringRef name);

/// A function name to call; with appendOperandTypes, the suffixes of the
/// operand types follow it (adjacent repeats once), except for barriers.
struct AIRFunctionRequest {
  std::string name;
  bool appendOperandTypes;
};

/// What every AIR pattern reads before its own steps: the operation's result
/// types as the type converter gives them, and the module that encloses it.
struct AIRPatternFrame {
  llvm::SmallVector<mlir::Type> resultTypes;
  mlir::ModuleOp module;
};

/// Fails, without a diagnostic, when a result type does not convert, when no
/// module encloses \p op or it is not the one \p symbols is the table of, or
/// when \p op has more results than one call gives.
XELRT_API mlir::FailureOr<AIRPatternFrame> beginAIRPattern(mlir::Operation *op, const mlir::TypeConverter &converter,
                                                           const mlir::SymbolTable &symbols);

/// The function to call for \p request with operands of \p operandTypes and
/// \p resultTypes (the first one counts; none means void): a function of the
/// final name already in \p symbols, or a new external declaration at the
/// start of \p module. Barrier declarations are convergent.
///
/// Fails without a diagnostic when a suffix cannot be named. A function found
/// under the name must take the operands, a pointer in another address space
/// included (the call casts it); otherwise the failure carries an error on
/// \p op instead of an invalid call. Nothing is created when it fails.
XELRT_API mlir::FailureOr<mlir::LLVM::LLVMFuncOp>
getOrInsertAIRFunction(mlir::SymbolTable &symbols, mlir::ConversionPatternRewriter &rewriter, mlir::ModuleOp module,
                       const AIRFunctionRequest &request, mlir::Operation *op, mlir::TypeRange operandTypes,
                       mlir::TypeRange resultTypes);

/// `llvm.call` of \p function at \p loc; pointer operands in another address
/// space than the parameter are cast to it first.
XELRT_API mlir::LLVM::CallOp createAIRCall(mlir::OpBuilder &builder, mlir::Location loc,
                                           mlir::LLVM::LLVMFuncOp function, mlir::ValueRange operands);

/// createAIRCall at \p op, whose results the call's take the place of.
XELRT_API mlir::LLVM::CallOp replaceWithAIRCall(mlir::ConversionPatternRewriter &rewriter, mlir::Operation *op,
                                                mlir::LLVM::LLVMFuncOp function, mlir::ValueRange operands);

} // namespace Q::PLIX

#endif

//===- PLIX/lowering/metal/MetalAtomicPatterns.cpp - Atomics on Apple GPUs ===//
//
// Apple GPUs offer atomics only as AIR functions with a narrow contract:
// scalar 32-bit element types, the weakest orderings, global or local memory,
// and compare-exchange only in its weak form. Each violation is one error on
// the operation; every check runs before the first operation is built.
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/metal/AIRFunctions.h"
#include "PLIX/lowering/metal/MetalPatterns.h"

#include "PLIX/lowering/LLVMBuilding.h"
#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/PLIXTypes.h"
#include "PLIX/lowering/POPOperations.h"
#include "runtime/TargetDescription.h"

#include "platform/plix/PLIXNames.h"

#include "mlir/Conversion/LLVMCommon/TypeConverter.h"
#include "mlir/IR/PatternMatch.h"
#include "mlir/IR/SymbolTable.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/IR/DataLayout.h"

namespace Q::PLIX {

// Looks only at the element width, not at how many lanes there are; scalarAtomicDType adds the
// lane check. The error is emitted here, so a caller only has to pass the failure on.
mlir::LogicalResult verifyAIRAtomicType(mlir::Operation *op, DType dtype, TargetDescriptionHandle target) {
  bool supported;
  if (dtype == DType(2) || dtype == DType(3) || dtype == DType(4)) {
    // Address-sized: only where pointers are 32 bits wide.
    supported = false;
    // Without a target the pointer width is unknown, and the type is rejected rather than taken to
    // be 32 bits wide.
    if (target && *target) {
      // An override wins over the data layout: an override of 32 accepts the type even where the
      // layout says 64.
      std::optional<unsigned> width = getPointerWidthOverride(target);
      supported = width.value_or(getTargetDataLayout(target).getPointerSizeInBits()) == 32;
    }
  } else {
    // Integers and floats are treated alike, so 16-bit and 64-bit elements both fail.
    supported = getDTypeBitWidth(dtype) == 32;
  }
  if (supported)
    return mlir::success();
  return op->emitError("Atomic operation is not supported for this type on Apple GPU");
}

// Both patterns pass a constant 0 as the order of the AIR call, so an ordering that gets through
// here is not told apart later. Anything stronger has to stop here or it would be weakened
// silently.
mlir::LogicalResult verifyAIRAtomicOrdering(mlir::Operation *op, int64_t ordering) {
  if (ordering <= 2)
    return mlir::success();
  // Only 3, 4 and 5 are told apart; every larger value is reported as seq_cst.
  const char *name = ordering == 3   ? "acquire"
                     : ordering == 4 ? "release"
                     : ordering == 5 ? "acquire_release"
                                     : "seq_cst";
  return op->emitError() << "Apple GPU does not support `" << name << "` atomic ordering";
}

// Expects the PLIX pointer type from before conversion, not the LLVM one. The result is 1 or 3 and
// picks both the function name and the pointer type of the call. A type that is not a PLIX pointer
// fails without a diagnostic; an unsupported space fails with one.
mlir::FailureOr<unsigned> getAIRAtomicAddressSpace(mlir::Operation *op, mlir::Type pointerType) {
  auto pointer = llvm::dyn_cast_or_null<PointerType>(pointerType);
  if (!pointer)
    return mlir::failure();
  // A space that is not a known integer counts as the generic one.
  llvm::APInt space(32, 0);
  if (auto known = llvm::dyn_cast_or_null<mlir::IntegerAttr>(pointer.getAddressSpace()))
    space = known.getValue();
  // getZExtValue needs a value that fits in 64 bits, so wide attributes are sent to the error
  // first.
  if (space.getActiveBits() <= 32) {
    uint64_t value = space.getZExtValue();
    // Generic memory is treated as global: space 0 gives the same function as space 1.
    if (value == 0 || value == 1)
      return 1u;
    if (value == 3)
      return 3u;
  }
  // The space is printed as unsigned, so a 32-bit attribute holding -1 shows as 4294967295.
  return op->emitError() << "Atomic operation is only supported for local (" << 3 << ") and global (" << 1
                         << ") address spaces on Apple GPU, but got address space '"
                         << llvm::toString(space, 10, /*Signed=*/false) << "'";
}

namespace {

using namespace lowering;

/// The element type of \p type when it is one concrete lane; otherwise the
/// type error is emitted (vectors of any width included) and none returned.
std::optional<DType> scalarAtomicDType(mlir::Operation *op, mlir::Type type, TargetDescriptionHandle target) {
  // This exit is silent, unlike the two below. Both patterns test getDTypeOf on the same type
  // before calling, so they do not reach it.
  std::optional<DType> dtype = getDTypeOf(type);
  if (!dtype)
    return std::nullopt;
  if (mlir::failed(verifyAIRAtomicType(op, *dtype, target)))
    return std::nullopt;
  // An unknown width is an empty optional, which also differs from 1 and is rejected. The width is
  // tested only after the element type has passed, so one operation gets one error.
  if (getSIMDWidth(type) != 1) {
    op->emitError("Atomic operation is not supported for this type on Apple GPU");
    return std::nullopt;
  }
  return dtype;
}

// A missing attribute, or one that is not an integer, gives none, and the patterns then decline
// without an error. The value is read as signed, so a negative kind stays negative and can be
// caught.
std::optional<int64_t> integerAttribute(mlir::Operation *op, llvm::StringRef name) {
  auto value = op->getAttrOfType<mlir::IntegerAttr>(name);
  if (!value)
    return std::nullopt;
  return value.getValue().getSExtValue();
}

/// The pointer type AIR's atomics take: global (1) or local (3) memory.
mlir::Type airPointer(mlir::MLIRContext *context, unsigned space) {
  return mlir::LLVM::LLVMPointerType::get(context, space);
}

// The attribute takes the type of the result, so the type must be an integer; callers use i1, i32
// and i64.
mlir::Value constant(mlir::OpBuilder &builder, mlir::Location loc, mlir::Type type, int64_t value) {
  return mlir::LLVM::ConstantOp::create(builder, loc, type, builder.getIntegerAttr(type, value));
}

// Turns a read-modify-write into one call of an AIR function named after memory, operation and
// type. An operation of unexpected shape is declined silently, which leaves it to other patterns;
// one that breaks the AIR contract gets an error.
class ConvertPOPAtomicRMWToAIR : public mlir::ConversionPattern {
public:
  ConvertPOPAtomicRMWToAIR(mlir::LLVMTypeConverter &converter, mlir::SymbolTable &symbols)
      : mlir::ConversionPattern(converter, names::AtomicRMWOp, /*benefit=*/1, &converter.getContext()),
        symbols(&symbols) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const override {
    if (!isPOPOperation(op, POPOperation::AtomicRMW) || operands.size() != 2 || op->getNumResults() != 1 ||
        !llvm::isa<mlir::LLVM::LLVMPointerType>(operands[0].getType()))
      return mlir::failure();
    mlir::FailureOr<AIRPatternFrame> frame = beginAIRPattern(op, *getTypeConverter(), *symbols);
    if (mlir::failed(frame))
      return mlir::failure();
    std::optional<int64_t> kind = integerAttribute(op, names::AtomicKind);
    std::optional<int64_t> ordering = integerAttribute(op, names::AtomicOrdering);
    // A negative kind would index in front of the name table below.
    if (!kind || !ordering || *kind < 0 || !getDTypeOf(op->getResult(0).getType()))
      return mlir::failure();

    // Uses the result type from before conversion, since that is where the PLIX dtype can be read.
    std::optional<DType> element = scalarAtomicDType(op, op->getResult(0).getType(), targetOf(getTypeConverter()));
    if (!element)
      return mlir::failure();
    // The position is the kind number: 1 is add, 7 is max. Reordering the entries would change
    // which operation is performed.
    static constexpr const char *Pieces[] = {"xchg", "add", "sub", "and", "nand", "or", "xor", "max", "min"};
    llvm::StringRef piece = Pieces[std::min<int64_t>(*kind, 8)];
    if (piece == "nand")
      return op->emitError() << "atomic operation " << piece << " is not supported on Apple GPU";
    if (mlir::failed(verifyAIRAtomicOrdering(op, *ordering)))
      return mlir::failure();
    mlir::FailureOr<unsigned> space = getAIRAtomicAddressSpace(op, op->getOperand(0).getType());
    if (mlir::failed(space))
      return mlir::failure();

    // LLVM integer types carry no sign, so the dtype goes along with the converted type.
    std::optional<std::string> typeName = getAIRAtomicTypeName(frame->resultTypes[0], *element);
    if (!typeName)
      return mlir::failure();
    // An add on global memory gives "air.atomic.global.add." and the type name. The Twine refers
    // to temporaries, so it must become a string within this expression.
    std::string name =
        ("air.atomic." + llvm::Twine(*space == 1 ? "global" : "local") + "." + piece + "." + *typeName).str();
    mlir::MLIRContext *context = op->getContext();
    mlir::Type i32 = rewriter.getI32Type();
    mlir::Type i1 = rewriter.getI1Type();
    // Must match the argument list of the call below in number and order.
    mlir::Type operandTypes[] = {airPointer(context, *space), operands[1].getType(), i32, i32, i1};
    // The last step that can fail; the constants are built only once the function is there.
    mlir::FailureOr<mlir::LLVM::LLVMFuncOp> function = getOrInsertAIRFunction(
        *symbols, rewriter, frame->module, AIRFunctionRequest{name, false}, op, operandTypes, frame->resultTypes);
    if (mlir::failed(function))
      return mlir::failure();

    // Ordering, scope (2, local memory too) and flag, in the order AIR takes them.
    mlir::Location loc = op->getLoc();
    mlir::Value order = constant(rewriter, loc, i32, 0);
    mlir::Value scope = constant(rewriter, loc, i32, 2);
    mlir::Value flag = constant(rewriter, loc, i1, 1);
    replaceWithAIRCall(rewriter, op, *function, {operands[0], operands[1], order, scope, flag});
    return mlir::success();
  }

private:
  // Not owned. AIR functions are looked up and declared through this table, so it must outlive the
  // pattern.
  mlir::SymbolTable *symbols;
};

/// Integers compare as they are; anything else of a fixed width (floats)
/// compares by its bits, which is what compare-exchange compares.
mlir::Type comparisonType(mlir::Type type) {
  // A float comparison would disagree with the bits: 0.0 and -0.0 are equal as floats but differ
  // as 0x00000000 and 0x80000000, while a NaN never equals itself even with identical bits.
  if (llvm::isa<mlir::IntegerType, mlir::LLVM::LLVMPointerType>(type))
    return type;
  if (auto floating = llvm::dyn_cast<mlir::FloatType>(type))
    return mlir::IntegerType::get(type.getContext(), floating.getWidth());
  // The null type makes the caller decline the operation.
  return {};
}

// The AIR function takes the expected value through a pointer and returns only the old value. The
// pattern therefore adds a stack slot before the call and builds the two-field result after it.
class ConvertPOPAtomicCmpXchgToAIR : public mlir::ConversionPattern {
public:
  ConvertPOPAtomicCmpXchgToAIR(mlir::LLVMTypeConverter &converter, mlir::SymbolTable &symbols)
      : mlir::ConversionPattern(converter, names::AtomicCmpXchgOp, /*benefit=*/1, &converter.getContext()),
        symbols(&symbols) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const override {
    if (!isPOPOperation(op, POPOperation::AtomicCmpXchg) || operands.size() != 3 || op->getNumResults() != 1 ||
        !llvm::isa<mlir::LLVM::LLVMPointerType>(operands[0].getType()))
      return mlir::failure();
    mlir::FailureOr<AIRPatternFrame> frame = beginAIRPattern(op, *getTypeConverter(), *symbols);
    if (mlir::failed(frame))
      return mlir::failure();
    std::optional<int64_t> success = integerAttribute(op, names::SuccessOrdering);
    std::optional<int64_t> failure = integerAttribute(op, names::FailureOrdering);
    mlir::Type expectedType = operands[1].getType();
    // The result pairs the old value with the success flag.
    auto pair = llvm::dyn_cast<mlir::LLVM::LLVMStructType>(frame->resultTypes[0]);
    mlir::Type compared = comparisonType(expectedType);
    // Expected value, new value and first result field must share one type, because a single AIR
    // type suffix and one slot type serve them all.
    if (!success || !failure || !pair || pair.getBody().size() != 2 || pair.getBody()[0] != expectedType ||
        !pair.getBody()[1].isInteger(1) || operands[2].getType() != expectedType || !compared ||
        !getDTypeOf(op->getOperand(1).getType()))
      return mlir::failure();
    // The stack slot for the expected value lives in the entry block of the
    // function (or other allocation scope), so a loop does not grow the stack.
    mlir::Operation *scope = op->getParentWithTrait<mlir::OpTrait::AutomaticAllocationScope>();
    // A scope without a block has no entry to put the slot in.
    if (!scope || scope->getNumRegions() == 0 || scope->getRegion(0).empty())
      return mlir::failure();

    // Only the check matters here; the dtype itself is not used, as the name is formed from the
    // converted type.
    if (!scalarAtomicDType(op, op->getOperand(1).getType(), targetOf(getTypeConverter())))
      return mlir::failure();
    if (!op->hasAttr(names::Weak))
      return op->emitError(
          "Apple GPU only supports `weak` compare-exchange; AIR exposes no strong compare-exchange primitive");
    // The second check is skipped when the first fails, so two bad orderings still give one error.
    if (mlir::failed(verifyAIRAtomicOrdering(op, *success)) || mlir::failed(verifyAIRAtomicOrdering(op, *failure)))
      return mlir::failure();
    mlir::FailureOr<unsigned> space = getAIRAtomicAddressSpace(op, op->getOperand(0).getType());
    if (mlir::failed(space))
      return mlir::failure();

    std::optional<std::string> suffix = getAIRTypeSuffix(expectedType);
    if (!suffix)
      return mlir::failure();
    std::string name =
        (llvm::Twine(*space == 1 ? "air.atomic.global" : "air.atomic.local") + ".cmpxchg.weak." + *suffix).str();
    mlir::MLIRContext *context = op->getContext();
    mlir::Type i32 = rewriter.getI32Type();
    mlir::Type i1 = rewriter.getI1Type();
    auto slotType = mlir::LLVM::LLVMPointerType::get(context, 0);
    // Address, expected slot, new value, success order, failure order, scope and flag.
    mlir::Type operandTypes[] = {airPointer(context, *space), slotType, expectedType, i32, i32, i32, i1};
    mlir::FailureOr<mlir::LLVM::LLVMFuncOp> function = getOrInsertAIRFunction(
        *symbols, rewriter, frame->module, AIRFunctionRequest{name, false}, op, operandTypes, {expectedType});
    if (mlir::failed(function))
      return mlir::failure();

    mlir::Location loc = op->getLoc();
    mlir::Value slot;
    {
      // Restores the insertion point after the slot is built. Otherwise the store and the call
      // would land at the top of the entry block, possibly ahead of the values they use.
      mlir::OpBuilder::InsertionGuard guard(rewriter);
      rewriter.setInsertionPointToStart(&scope->getRegion(0).front());
      mlir::Value one = constant(rewriter, loc, rewriter.getI64Type(), 1);
      slot = mlir::LLVM::AllocaOp::create(rewriter, loc, slotType, expectedType, one);
    }
    mlir::Value expected = operands[1];
    // Stored beside the call, not beside the slot: a loop reuses one slot, so it has to be
    // refilled on every pass.
    mlir::LLVM::StoreOp::create(rewriter, loc, expected, slot);
    mlir::Value order = constant(rewriter, loc, i32, 0);
    // Unlike the read-modify-write pattern, local memory gets scope 1 here; global memory gets 2
    // in both.
    mlir::Value scopeArgument = constant(rewriter, loc, i32, *space == 1 ? 2 : 1);
    mlir::Value flag = constant(rewriter, loc, i1, 1);
    mlir::Value old =
        createAIRCall(rewriter, loc, *function, {operands[0], slot, operands[2], order, order, scopeArgument, flag})
            .getResult();
    mlir::Value left = expected, right = old;
    // Integers and pointers can go into the integer comparison directly; an f32 is first cast to
    // i32.
    if (compared != expectedType) {
      left = mlir::LLVM::BitcastOp::create(rewriter, loc, compared, expected);
      right = mlir::LLVM::BitcastOp::create(rewriter, loc, compared, old);
    }
    mlir::Value equal = mlir::LLVM::ICmpOp::create(rewriter, loc, mlir::LLVM::ICmpPredicate::eq, left, right);
    // The undefined struct is only a start: both of its fields are overwritten before the
    // operation is replaced.
    mlir::Value result = mlir::LLVM::UndefOp::create(rewriter, loc, pair);
    result = mlir::LLVM::InsertValueOp::create(rewriter, loc, result, old, llvm::ArrayRef<int64_t>{0});
    result = mlir::LLVM::InsertValueOp::create(rewriter, loc, result, equal, llvm::ArrayRef<int64_t>{1});
    rewriter.replaceOp(op, result);
    return mlir::success();
  }

private:
  mlir::SymbolTable *symbols;
};

} // namespace

// Both patterns keep the address of the symbol table, which must live as long as the pattern set
// is in use.
void populateMetalAtomicPatterns(mlir::RewritePatternSet &patterns, mlir::LLVMTypeConverter &converter,
                                 mlir::SymbolTable &symbols) {
  patterns.add<ConvertPOPAtomicRMWToAIR>(converter, symbols);
  patterns.add<ConvertPOPAtomicCmpXchgToAIR>(converter, symbols);
}

} // namespace Q::PLIX

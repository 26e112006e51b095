//===- PLIX/lowering/metal/MetalLowering.cpp - Apple GPUs ----------------===//
#include "PLIX/lowering/metal/MetalLowering.h"

#include "PLIX/backends/TargetTraits.h"
#include "PLIX/backends/metal/KernelAttributes.h"
#include "PLIX/lowering/DTypeNames.h"
#include "PLIX/lowering/GPUChecks.h"
#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/PLIXTypes.h"
#include "PLIX/lowering/POPOperations.h"
#include "PLIX/lowering/metal/MetalPatterns.h"
#include "runtime/TargetDescription.h"

#include "mlir/Conversion/LLVMCommon/TypeConverter.h"
#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/BuiltinAttributes.h"
#include "mlir/IR/Diagnostics.h"
#include "mlir/IR/PatternMatch.h"

namespace Q::PLIX {
namespace {

// The text is also cut by position: translateDialectAttribute drops its first four characters to
// get the AIR name.
constexpr llvm::StringLiteral WorkGroupSizeAttribute = "pop.air.max_work_group_size";

/// The four conversions between f32 and the 16-bit formats that LLVM's own
/// fptrunc and fpext lower well for AIR.
bool isPlainFloatCast(DType source, DType result) {
  // A cast between F16 and BF16 is not among them, nor is one between equal types.
  return (source == DType::F32 && (result == DType::F16 || result == DType::BF16)) ||
         ((source == DType::F16 || source == DType::BF16) && result == DType::F32);
}

// Decides whether a cast goes to the AIR patterns or to the generic lowering. The order of the
// tests matters: narrow floats are ruled out before width is looked at, so even a vector of them
// stays generic.
bool isCustomCast(mlir::Operation *op) {
  if (op->getNumOperands() < 1 || op->getNumResults() < 1)
    return false;
  mlir::Type sourceType = op->getOperand(0).getType();
  std::optional<DType> source = getDTypeOf(sourceType);
  std::optional<DType> result = getDTypeOf(op->getResult(0).getType());
  std::optional<int64_t> width = getSIMDWidth(sourceType);
  // A cast whose types are not fully known is left to the generic lowering.
  if (!source || !result || !width)
    return false;
  // The AIR patterns decline these: the generic lowering must take them.
  if (isNarrowFloat(*source) || isNarrowFloat(*result))
    return false;
  // Vectors are custom whatever their element types, including the float pairs that stay generic
  // as scalars.
  if (*width > 1)
    return true;
  bool sourceFloating = isFloatingDType(*source);
  bool resultFloating = isFloatingDType(*result);
  if (sourceFloating != resultFloating)
    return true;
  // Both sides are of the same kind by now, so this is a scalar integer to integer cast.
  if (!sourceFloating)
    return false;
  return !isPlainFloatCast(*source, *result);
}

/// The first two Apple GPU generations, by chip name: "1", "2", "apple-m1",
/// "apple-m2", each alone or followed by "-" and more.
bool isFirstOrSecondGeneration(llvm::StringRef cpu) {
  // The next character decides: "apple-m1-pro" leaves "-pro" and matches, while "apple-m10" leaves
  // "0" and does not.
  for (llvm::StringRef chip : {"1", "2", "apple-m1", "apple-m2"}) {
    // consume_front shortens the string it matches, so each chip name starts from a fresh copy.
    llvm::StringRef rest = cpu;
    if (rest.consume_front(chip) && (rest.empty() || rest.front() == '-'))
      return true;
  }
  return false;
}

} // namespace

const TargetTraits *MetalLowering::getTargetTraits() const { return getMetalTargetTraits(); }

// Holds the pattern that is registered without a symbol table; those that take one are added by
// populateSymbolLoweringPatterns.
void MetalLowering::populateLoweringPatterns(mlir::RewritePatternSet &patterns,
                                             mlir::LLVMTypeConverter &typeConverter) const {
  populateMetalRoundPattern(patterns, typeConverter);
}

void MetalLowering::populateSymbolLoweringPatterns(mlir::RewritePatternSet &patterns,
                                                   mlir::LLVMTypeConverter &typeConverter,
                                                   mlir::SymbolTable &symbols) const {
  populateMetalIntrinsicCallPattern(patterns, typeConverter, symbols);
  populateMetalMinMaxPatterns(patterns, typeConverter, symbols);
  populateMetalCastPattern(patterns, typeConverter, symbols);
  populateMetalAtomicPatterns(patterns, typeConverter, symbols);
}

// Has to agree with the patterns registered above: an operation claimed here but declined by them
// would have no AIR lowering. An unregistered operation is never claimed.
bool MetalLowering::hasCustomLowering(mlir::Operation *op) const {
  if (!op || !op->getName().isRegistered())
    return false;
  if (isPOPOperation(op, POPOperation::Min) || isPOPOperation(op, POPOperation::Max) ||
      isPOPOperation(op, POPOperation::AtomicRMW) || isPOPOperation(op, POPOperation::AtomicCmpXchg))
    return true;
  // Casts are claimed case by case, unlike minimum, maximum and the atomics, which are claimed
  // whatever their types.
  if (isPOPOperation(op, POPOperation::Cast))
    return isCustomCast(op);
  return getCalledIntrinsicName(op).starts_with("llvm.air.");
}

bool MetalLowering::isBarrier(mlir::Operation *op) const {
  if (!isPOPOperation(op, POPOperation::CallLLVMIntrinsic))
    return false;
  llvm::StringRef name = getCalledIntrinsicName(op);
  // Accepts a name with or without the prefix, so "llvm.air.wg.barrier" and "air.wg.barrier" both
  // count. The rest must match exactly.
  if (name.size() >= 5 && name.starts_with("llvm."))
    name = name.drop_front(5);
  return name == "air.simdgroup.barrier" || name == "air.wg.barrier";
}

// Setting the attribute replaces the whole list, so the existing entries are copied first and the
// kernel mark goes last. A second call would add the mark again.
void MetalLowering::markKernel(mlir::LLVM::LLVMFuncOp function) const {
  mlir::MLIRContext *context = function->getContext();
  llvm::SmallVector<mlir::Attribute> entries;
  if (mlir::ArrayAttr passthrough = function.getPassthroughAttr())
    llvm::append_range(entries, passthrough.getValue());
  // A passthrough entry made of two strings is a key with its value.
  mlir::Attribute pair[] = {mlir::StringAttr::get(context, MetalKernelAttribute),
                            mlir::StringAttr::get(context, "true")};
  entries.push_back(mlir::ArrayAttr::get(context, pair));
  function.setPassthroughAttr(mlir::ArrayAttr::get(context, entries));
}

mlir::Type MetalLowering::getIndirectArgType(mlir::Type type) const { return getIndirectKernelArgType(type); }

// The null type means there is no indirect form; it is returned for a null type, a type that is
// not a pointer, and any address space other than 0. Otherwise the result points to the pointer
// type itself.
mlir::Type MetalLowering::getIndirectPointerArgType(mlir::Type type, unsigned addressSpace) const {
  if (addressSpace != 0 || !llvm::isa_and_nonnull<PointerType>(type))
    return {};
  return getPointerTo(type, 0, false);
}

bool MetalLowering::isGPU() const { return true; }

mlir::LogicalResult MetalLowering::verifyOperation(mlir::Operation *op) const { return verifyGPUOperation(op); }

// Success alone does not mean the attribute was translated; that is what handled reports. It stays
// false both for attributes of no concern here and for a malformed size, which also gives an
// error.
mlir::LogicalResult MetalLowering::translateDialectAttribute(mlir::Operation *op, mlir::NamedAttribute attribute,
                                                             mlir::NamedAttrList &,
                                                             llvm::SmallVectorImpl<mlir::Attribute> &extraEntries,
                                                             bool *handled) const {
  // The caller may pass null when it does not need the answer.
  if (handled)
    *handled = false;
  if (!isPOPDialect(attribute.getNameDialect()) || attribute.getName().getValue() != WorkGroupSizeAttribute)
    return mlir::success();
  // Only the second number is written out, as decimal text: the pair 1 and 256 becomes "256".
  Result<std::pair<int64_t, int64_t>> size = parseIntegerOrPair(attribute.getValue());
  if (!size.ok())
    return op->emitError() << "unsupported `" << attribute.getName() << "`: " << size.errorText();
  mlir::MLIRContext *context = op->getContext();
  // "pop." dropped: the AIR attribute of the same name.
  mlir::Attribute pair[] = {mlir::StringAttr::get(context, WorkGroupSizeAttribute.drop_front(4)),
                            mlir::StringAttr::get(context, std::to_string(size->second))};
  extraEntries.push_back(mlir::ArrayAttr::get(context, pair));
  if (handled)
    *handled = true;
  return mlir::success();
}

// BF16 is the only type ever reported as unsupported, and only on chips that
// isFirstOrSecondGeneration recognises by name.
bool MetalLowering::isDTypeUnsupported(DType dtype, TargetDescriptionHandle target) const {
  // Without a target there is no chip to lack the type.
  if (dtype != DType::BF16 || !target || !*target)
    return false;
  return isFirstOrSecondGeneration(getTargetCPUName(target));
}

// Exactly one side must be floating. Only the width of that side counts: a 32-bit integer to F16
// is direct because 16 is above 8, while an 8-bit float is refused whatever the integer.
bool MetalLowering::supportsDirectIntFloatCast(DType from, DType to) const {
  bool fromFloating = isFloatingDType(from);
  if (fromFloating == isFloatingDType(to))
    return false;
  return getDTypeBitWidth(fromFloating ? from : to) > 8;
}

bool MetalLowering::isDefaultLowering() const { return false; }

} // namespace Q::PLIX

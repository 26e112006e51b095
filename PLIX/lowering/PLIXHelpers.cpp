//===- PLIX/lowering/PLIXHelpers.cpp - Building and reading PLIX types ----===//
#include "PLIX/lowering/PLIXHelpers.h"

#include "PLIX/lowering/PLIXTypes.h"

#include "mlir/IR/BuiltinAttributes.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/BuiltinTypes.h"

namespace Q::PLIX {

// Builds PLIX types and reads their parts, so that other code need not touch the type classes.
// Builders return a null type when the dialect's classes are not registered in the context.
// Readers accept null or foreign types and report a missing or still symbolic part as an empty
// optional or a default. Further helpers peel wrappers off type parameters, convert integer
// attributes to 64-bit pairs and look through conversion casts that cancel out.
mlir::Type makeSIMDType(mlir::MLIRContext *context, int64_t count, DType dtype) {
  // Both classes are needed, since the element type is stored in the SIMD type as an attribute of
  // its own.
  if (!isRegisteredType<SIMDType>(context) || !isRegisteredAttribute<DTypeConstantAttr>(context))
    return {};
  auto width = mlir::IntegerAttr::get(mlir::IndexType::get(context), count);
  auto element = mlir::cast<mlir::TypedAttr>(DTypeConstantAttr::get(context, dtype));
  return SIMDType::get(context, width, element);
}

mlir::Type getPointerTo(mlir::Type pointee, unsigned addressSpace, bool flag) {
  // The pointee must not be null: it supplies the context.
  mlir::MLIRContext *context = pointee.getContext();
  if (!isRegisteredType<PointerType>(context))
    return {};
  auto space = mlir::IntegerAttr::get(mlir::IndexType::get(context), int64_t(addressSpace));
  return PointerType::get(context, pointee, space, flag);
}

std::optional<DType> getDTypeOf(mlir::Type type) {
  auto simd = llvm::dyn_cast_or_null<SIMDType>(type);
  if (!simd)
    return std::nullopt;
  // The element may be another kind of attribute, such as a parameter not yet bound; then no
  // element type is known.
  auto element = llvm::dyn_cast_or_null<DTypeConstantAttr>(simd.getElement());
  if (!element)
    return std::nullopt;
  return element.getDType();
}

// Gives a width only when it is a literal integer. Its value is not range-checked, so callers such
// as matchFloatCast test for at least one lane themselves.
std::optional<int64_t> getSIMDWidth(mlir::Type type) {
  auto simd = llvm::dyn_cast_or_null<SIMDType>(type);
  if (!simd)
    return std::nullopt;
  auto width = llvm::dyn_cast_or_null<mlir::IntegerAttr>(simd.getWidth());
  if (!width)
    return std::nullopt;
  return width.getInt();
}

std::optional<unsigned> getPointerAddressSpace(mlir::Type pointerType) {
  auto pointer = llvm::dyn_cast_or_null<PointerType>(pointerType);
  if (!pointer)
    return std::nullopt;
  auto space = llvm::dyn_cast_or_null<mlir::IntegerAttr>(pointer.getAddressSpace());
  if (!space)
    return std::nullopt;
  // A space that does not fit 32 bits is no space; truncating it would name
  // another one.
  const llvm::APInt &value = space.getValue();
  // An index value of 4294967296 has 33 active bits and is refused; cut to 32 bits it would read
  // as space 0. Negative index values have 64 active bits and are refused too.
  if (value.getActiveBits() > 32)
    return std::nullopt;
  return unsigned(value.getZExtValue());
}

bool getStructTypeFlag(mlir::Type structType) {
  auto type = llvm::dyn_cast_or_null<StructType>(structType);
  return type && type.getFlag();
}

// An empty list and no list differ: a struct without fields gives an empty vector, while a
// non-struct, or a field list that is not a literal ParamListAttr, gives nullopt. The types keep
// the field order.
std::optional<llvm::SmallVector<mlir::Type>> getParamListTypes(mlir::Type structType) {
  auto type = llvm::dyn_cast_or_null<StructType>(structType);
  if (!type)
    return std::nullopt;
  auto fields = llvm::dyn_cast_or_null<ParamListAttr>(type.getFields());
  if (!fields)
    return std::nullopt;
  llvm::SmallVector<mlir::Type> types;
  types.reserve(fields.getParams().size());
  for (mlir::TypedAttr param : fields.getParams())
    types.push_back(resolveTypeParam(param));
  return types;
}

mlir::TypedAttr stripSugar(mlir::TypedAttr param, bool onlyMultiple) {
  while (auto sugar = llvm::dyn_cast_or_null<SugarAttr>(param)) {
    // Stops at the first layer numbered below 2, even if deeper layers have higher numbers: with
    // layers 3, 1, 2 from outside in, only the 3 is removed.
    if (onlyMultiple && sugar.getNumber() < 2)
      break;
    param = sugar.getWrapped();
  }
  return param;
}

mlir::Type resolveTypeParam(mlir::TypedAttr param) {
  // A parameter that directly holds a type needs no wrapper, so this is tried before any sugar is
  // stripped.
  if (auto holder = llvm::dyn_cast_or_null<TypeParamAttr>(param))
    return holder.getType();
  mlir::TypedAttr plain = stripSugar(param, false);
  // Upcasts and extensions can nest and can hide sugar of their own, so the wrapped parameter goes
  // through the whole procedure again.
  if (auto upcast = llvm::dyn_cast_or_null<UpcastAttr>(plain))
    return resolveTypeParam(upcast.getWrapped());
  if (auto extension = llvm::dyn_cast_or_null<ExtensionAttr>(plain))
    return resolveTypeParam(extension.getWrapped());
  // The casts above tolerate null, so the test can wait until here, just before getContext would
  // need a real attribute.
  if (!param)
    return {};
  // What remains is still symbolic. The type is built from the original parameter, sugar included,
  // not from the stripped one.
  return ParamType::get(param.getContext(), param);
}

namespace {

/// The low 64 bits of values wider than 64 bits; narrower ones sign-extended
/// from their width.
int64_t toInt64(const llvm::APInt &value) {
  // getSExtValue requires a value that fits 64 bits, hence the cut first: a 128-bit 2^64 + 5
  // becomes 5.
  return value.getBitWidth() > 64 ? int64_t(value.trunc(64).getZExtValue()) : value.getSExtValue();
}

/// The value an integer attribute stands for: an unsigned attribute (200 : ui8)
/// means its unsigned value, a signed or signless one its sign-extended value.
int64_t toInt64(mlir::IntegerAttr integer) {
  const llvm::APInt &value = integer.getValue();
  // Without this case 200 : ui8 would be sign-extended to -56. A ui64 value above the int64_t
  // maximum still wraps to a negative number.
  if (integer.getType().isUnsignedInteger() && value.getBitWidth() <= 64)
    return int64_t(value.getZExtValue());
  return toInt64(value);
}

} // namespace

// A single value becomes the second of the pair, with 1 as the first: 3 and [3] both give (1, 3),
// while [2, 3] gives (2, 3). Empty arrays, longer arrays and non-integer elements return an error.
Result<std::pair<int64_t, int64_t>> parseIntegerOrPair(mlir::Attribute attribute) {
  using PairResult = Result<std::pair<int64_t, int64_t>>;
  int64_t values[2];
  size_t count;
  if (auto array = llvm::dyn_cast_or_null<POP::ArrayAttr>(attribute)) {
    llvm::ArrayRef<mlir::Attribute> elements = array.getElements();
    if (elements.size() != 1 && elements.size() != 2)
      return PairResult::error("ArrayAttr must contain exactly one or two values");
    count = elements.size();
    for (size_t i = 0; i < count; ++i) {
      if (auto integer = llvm::dyn_cast_or_null<mlir::IntegerAttr>(elements[i])) {
        values[i] = toInt64(integer);
      } else if (auto constant = llvm::dyn_cast_or_null<POP::IntConstantAttr>(elements[i])) {
        values[i] = toInt64(constant.getValue());
      } else {
        // Only integers make a pair.
        return PairResult::error("attribute type must be either an ArrayAttr of 1 or 2 elements or an IntegerAttr");
      }
    }
  } else if (auto integer = llvm::dyn_cast_or_null<mlir::IntegerAttr>(attribute)) {
    values[0] = toInt64(integer);
    count = 1;
  } else {
    return PairResult::error("attribute type must be either an ArrayAttr of 1 or 2 elements or an IntegerAttr");
  }
  // Must be tested before values[1] is read, since that slot is unset when only one value was
  // given.
  if (count == 1)
    return std::pair<int64_t, int64_t>(1, values[0]);
  return std::pair<int64_t, int64_t>(values[0], values[1]);
}

namespace {

// Block arguments have no defining operation and so give a null cast, as do casts that merge or
// split values.
mlir::UnrealizedConversionCastOp oneToOneCast(mlir::Value value) {
  auto cast = value.getDefiningOp<mlir::UnrealizedConversionCastOp>();
  if (!cast || cast->getNumOperands() != 1 || cast->getNumResults() != 1)
    return {};
  return cast;
}

} // namespace

// Looks through casts that go from one type to another and straight back, repeating until no such
// pair is left. For a value cast from i32 to index and back to i32, the original i32 value is
// returned. The cast operations are not erased, and a null value is returned unchanged.
mlir::Value stripUnrealizedCastPairs(mlir::Value value) {
  while (value) {
    auto outer = oneToOneCast(value);
    if (!outer)
      break;
    auto inner = oneToOneCast(outer->getOperand(0));
    // Dropping the pair is only right when the type is unchanged; otherwise users of the value
    // would see a different type.
    if (!inner || inner->getOperand(0).getType() != value.getType())
      break;
    value = inner->getOperand(0);
  }
  return value;
}

// Other attributes and null give an empty list, so verifyGPUOperation can loop over the result for
// each nested attribute without testing its kind first.
llvm::ArrayRef<MemorySpaceEntry> getMemorySpaceEntries(mlir::Attribute attribute) {
  auto memorySpace = llvm::dyn_cast_or_null<MemorySpaceAttr>(attribute);
  return memorySpace ? memorySpace.getEntries() : llvm::ArrayRef<MemorySpaceEntry>();
}

} // namespace Q::PLIX

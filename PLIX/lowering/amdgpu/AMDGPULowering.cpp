//===- PLIX/lowering/amdgpu/AMDGPULowering.cpp - AMD GPUs -----------------------===//
#include "PLIX/lowering/amdgpu/AMDGPULowering.h"

#include "PLIX/backends/TargetTraits.h"
#include "PLIX/lowering/DTypeNames.h"
#include "PLIX/lowering/GPUChecks.h"
#include "PLIX/lowering/LLVMBuilding.h"
#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/POPOperations.h"
#include "runtime/DenseElementsAttr.h"
#include "runtime/TargetDescription.h"

#include "platform/plix/PLIXNames.h"

#include "mlir/Conversion/LLVMCommon/Pattern.h"
#include "mlir/IR/PatternMatch.h"
#include "mlir/Transforms/DialectConversion.h"
#include "llvm/ADT/APFloat.h"
#include "llvm/TargetParser/Triple.h"

// The ROCDL dialect is recognised by its identity alone; its headers cost
// more to compile than the rest of this file.
namespace mlir::ROCDL {
// Lowers float casts to AMD GPU instructions and adapts kernels to that target's conventions. The
// cast pattern checks triple, CPU, element types and lane count, then hands over to a rounding,
// packing or unpacking helper; any mismatch is a match failure that leaves the operation to other
// patterns. fp8Family decides both what the pattern accepts and what forEachNativeCast reports, so
// the two agree on 8-bit formats. On the kernel side, markKernel must run before
// finalizeKernelSignature, which skips functions without the kernel calling convention.
class ROCDLDialect;
} // namespace mlir::ROCDL
// Lets TypeID::get work on the class that is only declared here, with the same identity a loaded
// ROCDL dialect reports; translateDialectAttribute compares the two.
MLIR_DECLARE_EXPLICIT_TYPE_ID(mlir::ROCDL::ROCDLDialect)

namespace Q::PLIX {
namespace {

using namespace lowering;

// The number isKernel compares with; it must stay equal to the AMDGPU_KERNEL enumerator that
// markKernel sets.
constexpr unsigned AMDGPUKernelCallingConvention = 91;
constexpr unsigned ConstantAddressSpace = 4;

/// Which of the two 8-bit float families a GPU converts in hardware. The
/// same instructions read FNUZ formats on gfx940 to gfx942 and the FN (OCP)
/// formats on gfx950 and gfx12; other GPUs have none of them.
enum class FP8Family { None, FNUZ, FN };

FP8Family fp8Family(TargetDescriptionHandle target) {
  // Null is tested before the triple is read. The cast pattern also admits r600, which gets None
  // here and so no 8-bit conversions.
  if (!target || getTargetTriple(target).getArch() != llvm::Triple::amdgcn)
    return FP8Family::None;
  llvm::StringRef cpu = getTargetCPUName(target);
  if (cpu == "gfx940" || cpu == "gfx941" || cpu == "gfx942")
    return FP8Family::FNUZ;
  // A prefix test, unlike the exact names above: gfx1200 and gfx1201 both land here.
  if (cpu == "gfx950" || cpu.starts_with("gfx12"))
    return FP8Family::FN;
  return FP8Family::None;
}

// Ask this before isFNUZ or isFP8: those answer false for f32 just as they do for an 8-bit format
// of the other kind.
bool isEightBitFloat(DType dtype) {
  return dtype == DType::F8E4M3FN || dtype == DType::F8E4M3FNUZ || dtype == DType::F8E5M2 || dtype == DType::F8E5M2FNUZ;
}

bool isFNUZ(DType dtype) { return dtype == DType::F8E4M3FNUZ || dtype == DType::F8E5M2FNUZ; }

/// "fp8" for the e4m3 formats, "bf8" for the e5m2 ones, in AMD's naming.
bool isFP8(DType dtype) { return dtype == DType::F8E4M3FN || dtype == DType::F8E4M3FNUZ; }

/// The largest finite value of an 8-bit format.
double largestFinite(DType dtype) {
  // The values follow from the formats: 1.75 * 2^8 = 448, 1.875 * 2^7 = 240, and 1.75 * 2^15 =
  // 57344 for both e5m2 formats. The default takes any other type too, so callers must pass an
  // 8-bit float.
  switch (dtype) {
  case DType::F8E4M3FN:
    return 448.0;
  case DType::F8E4M3FNUZ:
    return 240.0;
  default:
    return 57344.0;
  }
}

/// "pop.cast" between f32 and the 8-bit float formats by the conversion
/// instructions, and f32 to bf16 by a rounding sequence on gfx942. Every
/// check runs before the first operation is built.
class AMDGPUCastToLLVM : public mlir::ConversionPattern {
public:
  // Matches by operation name, so the compiler's operation class is not needed. Benefit 2 has it
  // tried before patterns of benefit 1 for the same cast.
  AMDGPUCastToLLVM(mlir::LLVMTypeConverter &converter)
      : mlir::ConversionPattern(converter, names::CastOp, /*benefit=*/2, &converter.getContext()) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const override {
    TargetDescriptionHandle target = targetOf(getTypeConverter());
    if (!target)
      return mlir::failure();
    llvm::Triple::ArchType arch = getTargetTriple(target).getArch();
    if (arch != llvm::Triple::r600 && arch != llvm::Triple::amdgcn)
      return mlir::failure();
    std::optional<FloatCast> cast = matchFloatCast(op, operands, getTypeConverter());
    if (!cast)
      return mlir::failure();
    mlir::Type converted = cast->converted;
    mlir::Value x = operands[0];
    auto f32 = rewriter.getF32Type();
    mlir::Location loc = op->getLoc();

    if (cast->source == DType::F32 && cast->result == DType::BF16) {
      // Only this exact CPU name takes the bf16 path; on other GPUs the cast is left to other
      // patterns.
      if (getTargetCPUName(target) != "gfx942" || !hasFirstInherentAttribute(op))
        return mlir::failure();
      // The integer types are those of the compiler's one-lane ui64 and ui32.
      mlir::Type i64 = convertScalar(op->getContext(), DType::UI64);
      mlir::Type i32 = convertScalar(op->getContext(), DType::UI32);
      // convertScalar may return null, hence the null tests before isInteger. The widths matter
      // because the assembly below returns a 64-bit mask and 32-bit words.
      if (!isLanesOf(x.getType(), cast->lanes, f32) || !isLanesOf(converted, cast->lanes, rewriter.getBF16Type()) ||
          !i64 || !i64.isInteger(64) || !i32 || !i32.isInteger(32))
        return mlir::failure();
      rewriter.replaceOp(op, roundToBF16(rewriter, loc, x, cast->lanes, converted, i64, i32));
      return mlir::success();
    }

    // The 8-bit paths work on one lane, two, or groups of four.
    if (cast->lanes != 1 && cast->lanes != 2 && cast->lanes % 4 != 0)
      return mlir::failure();
    FP8Family family = fp8Family(target);
    // The None test is needed on its own: with None, the comparison of the two FNUZ answers would
    // be false == false and would let the FN formats through.
    auto supported = [family](DType format) {
      return isEightBitFloat(format) && family != FP8Family::None && isFNUZ(format) == (family == FP8Family::FNUZ);
    };
    if (cast->source == DType::F32 && supported(cast->result)) {
      // The 8-bit floats are carried as plain 8-bit integers after type conversion, so the result
      // is checked as integer lanes and not as a float type.
      if (!isLanesOf(x.getType(), cast->lanes, f32) || !isIntegerLanes(converted, cast->lanes, 8))
        return mlir::failure();
      rewriter.replaceOp(op, packFromF32(rewriter, loc, x, cast->lanes, cast->result, converted));
      return mlir::success();
    }
    if (supported(cast->source) && cast->result == DType::F32) {
      if (!isIntegerLanes(x.getType(), cast->lanes, 8) || !isLanesOf(converted, cast->lanes, f32))
        return mlir::failure();
      rewriter.replaceOp(op, unpackToF32(rewriter, loc, x, cast->lanes, cast->source, converted));
      return mlir::success();
    }
    // Other pairs, such as one 8-bit format to another or bf16 to f32, are declined.
    return mlir::failure();
  }

private:
  // Goes through the type converter so that the result is the type the compiler itself uses for
  // one lane; null when makeSIMDType cannot build the SIMD type or the conversion fails.
  mlir::Type convertScalar(mlir::MLIRContext *context, DType dtype) const {
    mlir::Type simd = makeSIMDType(context, 1, dtype);
    return simd ? getTypeConverter()->convertType(simd) : mlir::Type();
  }

  /// Round to nearest even, NaN to the quiet NaN, in four instructions.
  static mlir::Value roundOneToBF16(mlir::OpBuilder &builder, mlir::Location loc, mlir::Value v, mlir::Type i64,
                                    mlir::Type i32) {
    mlir::Value c = mlir::LLVM::ConstantOp::create(builder, loc, i32, builder.getIntegerAttr(i32, 0x7FFF));
    mlir::Value nan = mlir::LLVM::ConstantOp::create(
        builder, loc, builder.getF32Type(),
        builder.getFloatAttr(builder.getF32Type(), llvm::APFloat::getQNaN(llvm::APFloat::IEEEsingle())));
    // Comparing a value with itself as unordered is true only for NaN. The result is a lane mask
    // in a scalar register pair, which is why it is an i64 with an "s" constraint.
    mlir::Value m = inlineAsm(builder, loc, i64, {v}, "v_cmp_u_f32 $0, $1, $1", "=s,v");
    // Bit 16 is the lowest bit that survives the shift, so it tells whether the truncated result
    // would be odd.
    mlir::Value b = inlineAsm(builder, loc, i32, {v}, "v_bfe_u32 $0, $1, 16, 1", "=v,v");
    // Adding 0x7FFF plus that bit carries into the upper half when the lower half is above the
    // midpoint, or at the midpoint when the result is odd. 0x3F808000 has bit 0 and becomes
    // 0x3F80FFFF, giving 0x3F80; 0x3F818000 has bit 1 and becomes 0x3F820000, giving 0x3F82.
    mlir::Value a = inlineAsm(builder, loc, i32, {v, b, c}, "v_add3_u32 $0, $1, $2, $3", "=v,v,v,s");
    // Takes the second source where the mask is set. The NaN has to be put in after the addition,
    // since the carry can destroy one: 0x7FFFFFFF would become 0x80007FFF, whose upper half is
    // negative zero.
    mlir::Value k = inlineAsm(builder, loc, i32, {a, nan, m}, "v_cndmask_b32 $0, $1, $2, $3", "=v,v,v,s");
    // f32 keeps 24 bits of precision, bf16 8: the upper half is the result.
    mlir::Value shift = mlir::LLVM::ConstantOp::create(builder, loc, i32, builder.getIntegerAttr(i32, 24 - 8));
    mlir::Value high = mlir::LLVM::LShrOp::create(builder, loc, k, shift);
    mlir::Value bits = mlir::LLVM::TruncOp::create(builder, loc, builder.getI16Type(), high);
    return mlir::LLVM::BitcastOp::create(builder, loc, builder.getBF16Type(), bits);
  }

  static mlir::Value roundToBF16(mlir::OpBuilder &builder, mlir::Location loc, mlir::Value x, int64_t lanes,
                                 mlir::Type converted, mlir::Type i64, mlir::Type i32) {
    // A single lane is a scalar, not a one-element vector, so it skips the lane insertion. For
    // more lanes the undefined start value is harmless because the loop writes every lane.
    if (lanes == 1)
      return roundOneToBF16(builder, loc, x, i64, i32);
    mlir::Value result = mlir::LLVM::UndefOp::create(builder, loc, converted);
    for (int64_t i = 0; i < lanes; ++i)
      result =
          insertLane(builder, loc, result, roundOneToBF16(builder, loc, extractLane(builder, loc, x, i), i64, i32), i);
    return result;
  }

  /// Clamps to the format's finite range; NaN passes unchanged.
  static mlir::Value clamp(mlir::OpBuilder &builder, mlir::Location loc, mlir::Value x, int64_t lanes, DType format) {
    double limit = largestFinite(format);
    auto bound = [&](double value) -> mlir::Value {
      if (lanes == 1)
        return mlir::LLVM::ConstantOp::create(builder, loc, builder.getF32Type(), builder.getF32FloatAttr(value));
      auto type = mlir::VectorType::get({lanes}, builder.getF32Type());
      // The limits 448, 240 and 57344 are exact in f32, so the narrowing from double loses
      // nothing.
      llvm::APFloat element{float(value)};
      mlir::Attribute splat = buildDenseElementsAttr(llvm::cast<mlir::ShapedType>(type), &element, 1);
      return mlir::LLVM::ConstantOp::create(builder, loc, type, llvm::cast<mlir::TypedAttr>(splat));
    };
    mlir::Value low = mlir::LLVM::MaxNumOp::create(builder, loc, x, bound(-limit));
    mlir::Value y = mlir::LLVM::MinNumOp::create(builder, loc, low, bound(limit));
    // maxnum returns the operand that is not NaN, so a NaN input has become -limit by now; testing
    // x itself finds those lanes and the select restores them. Infinities stay clamped: +inf to
    // f8e4m3fn gives 448.
    mlir::Value unordered = mlir::LLVM::FCmpOp::create(builder, loc, mlir::LLVM::FCmpPredicate::uno, x, x);
    return mlir::LLVM::SelectOp::create(builder, loc, unordered, x, y);
  }

  static mlir::Value packFromF32(mlir::OpBuilder &builder, mlir::Location loc, mlir::Value x, int64_t lanes,
                                 DType format, mlir::Type converted) {
    llvm::StringRef intrinsic = isFP8(format) ? "llvm.amdgcn.cvt.pk.fp8.f32" : "llvm.amdgcn.cvt.pk.bf8.f32";
    mlir::Type i32 = builder.getI32Type();
    mlir::Value y = clamp(builder, loc, x, lanes, format);
    mlir::Value zero = i32Constant(builder, loc, 0);
    auto flag = [&](bool high) {
      return mlir::LLVM::ConstantOp::create(builder, loc, builder.getI1Type(), builder.getBoolAttr(high));
    };
    if (lanes == 1) {
      // The instruction converts two floats at once. With one lane the same value fills both
      // inputs, and truncation keeps the byte of the first.
      mlir::Value word = callIntrinsic(builder, loc, i32, intrinsic, {y, y, zero, flag(false)});
      return mlir::LLVM::TruncOp::create(builder, loc, converted, word);
    }
    if (lanes == 2) {
      mlir::Value word =
          callIntrinsic(builder, loc, i32, intrinsic,
                        {extractLane(builder, loc, y, 0), extractLane(builder, loc, y, 1), zero, flag(false)});
      // With the flag false the two bytes land in the lower half of the word, which is
      // reinterpreted as two byte lanes, lane 0 lowest.
      mlir::Value half = mlir::LLVM::TruncOp::create(builder, loc, builder.getI16Type(), word);
      return mlir::LLVM::BitcastOp::create(builder, loc, converted, half);
    }
    mlir::Value words = mlir::LLVM::UndefOp::create(builder, loc, mlir::VectorType::get({lanes / 4}, i32));
    // Each word takes two calls: the first writes lanes k and k+1 into the lower half over zero,
    // the second receives that word and writes lanes k+2 and k+3 into the upper half. For 8 lanes,
    // k = 4 fills word 1 from lanes 4 to 7.
    for (int64_t k = 0; k < lanes; k += 4) {
      mlir::Value low =
          callIntrinsic(builder, loc, i32, intrinsic,
                        {extractLane(builder, loc, y, k), extractLane(builder, loc, y, k + 1), zero, flag(false)});
      // Passing low as the old value is what keeps the first two bytes; zero here would lose them.
      mlir::Value word =
          callIntrinsic(builder, loc, i32, intrinsic,
                        {extractLane(builder, loc, y, k + 2), extractLane(builder, loc, y, k + 3), low, flag(true)});
      words = insertLane(builder, loc, words, word, k / 4);
    }
    return mlir::LLVM::BitcastOp::create(builder, loc, converted, words);
  }

  /// Up to four source bytes in one i32, from byte 0.
  static mlir::Value packBytes(mlir::OpBuilder &builder, mlir::Location loc, llvm::ArrayRef<mlir::Value> bytes) {
    auto quad = mlir::VectorType::get({4}, builder.getI8Type());
    // Bytes that are not supplied stay undefined. Callers with one or two lanes must therefore
    // convert only byte 0 or the lower half of the word.
    mlir::Value packed = mlir::LLVM::UndefOp::create(builder, loc, quad);
    for (auto [i, byte] : llvm::enumerate(bytes))
      packed = insertLane(builder, loc, packed, byte, int64_t(i));
    return mlir::LLVM::BitcastOp::create(builder, loc, builder.getI32Type(), packed);
  }

  static mlir::Value unpackToF32(mlir::OpBuilder &builder, mlir::Location loc, mlir::Value x, int64_t lanes,
                                 DType format, mlir::Type converted) {
    bool fp8 = isFP8(format);
    llvm::StringRef single = fp8 ? "llvm.amdgcn.cvt.f32.fp8" : "llvm.amdgcn.cvt.f32.bf8";
    llvm::StringRef packed = fp8 ? "llvm.amdgcn.cvt.pk.f32.fp8" : "llvm.amdgcn.cvt.pk.f32.bf8";
    mlir::Type f32 = builder.getF32Type();
    auto f32Pair = mlir::VectorType::get({2}, f32);
    auto flag = [&](bool high) {
      return mlir::LLVM::ConstantOp::create(builder, loc, builder.getI1Type(), builder.getBoolAttr(high));
    };
    // The second operand selects the byte to convert; 0 is the only one packBytes has filled here.
    if (lanes == 1)
      return callIntrinsic(builder, loc, f32, single, {packBytes(builder, loc, {x}), i32Constant(builder, loc, 0)});
    if (lanes == 2) {
      mlir::Value word = packBytes(builder, loc, {extractLane(builder, loc, x, 0), extractLane(builder, loc, x, 1)});
      return callIntrinsic(builder, loc, f32Pair, packed, {word, flag(false)});
    }
    mlir::Value result = mlir::LLVM::UndefOp::create(builder, loc, converted);
    for (int64_t k = 0; k < lanes; k += 4) {
      mlir::Value word = packBytes(builder, loc,
                                   {extractLane(builder, loc, x, k), extractLane(builder, loc, x, k + 1),
                                    extractLane(builder, loc, x, k + 2), extractLane(builder, loc, x, k + 3)});
      mlir::Value low = callIntrinsic(builder, loc, f32Pair, packed, {word, flag(false)});
      mlir::Value high = callIntrinsic(builder, loc, f32Pair, packed, {word, flag(true)});
      // low holds lanes k and k+1, high holds k+2 and k+3, so j = 1 writes lanes k+1 and k+3. This
      // restores the order packFromF32 uses.
      for (int64_t j = 0; j < 2; ++j) {
        result = insertLane(builder, loc, result, extractLane(builder, loc, low, j), k + j);
        result = insertLane(builder, loc, result, extractLane(builder, loc, high, j), k + 2 + j);
      }
    }
    return result;
  }
};

} // namespace

const TargetTraits *AMDGPULowering::getTargetTraits() const { return getAMDGPUTargetTraits(); }

void AMDGPULowering::populateLoweringPatterns(mlir::RewritePatternSet &patterns,
                                              mlir::LLVMTypeConverter &typeConverter) const {
  // The pattern keeps a pointer to the converter, which must outlive the pattern set.
  patterns.add<AMDGPUCastToLLVM>(typeConverter);
}

void AMDGPULowering::markKernel(mlir::LLVM::LLVMFuncOp function) const {
  function.setCConv(mlir::LLVM::cconv::CConv::AMDGPU_KERNEL);
}

bool AMDGPULowering::isKernel(mlir::LLVM::LLVMFuncOp function) const {
  return unsigned(function.getCConv()) == AMDGPUKernelCallingConvention;
}

// finalizeKernelSignature looks up the same attribute name, so the two must change together.
llvm::StringRef AMDGPULowering::getKernelAggregateArgAttrName() const { return "llvm.byref"; }

mlir::Type AMDGPULowering::getIndirectArgType(mlir::Type type) const { return getIndirectKernelArgType(type); }

bool AMDGPULowering::isGPU() const { return true; }

mlir::LogicalResult AMDGPULowering::verifyOperation(mlir::Operation *op) const { return verifyGPUOperation(op); }

void AMDGPULowering::finalizeKernelSignature(mlir::LLVM::LLVMFuncOp function) const {
  if (!isKernel(function))
    return;
  mlir::LLVM::LLVMFunctionType type = function.getFunctionType();
  // Function types are immutable and uniqued, so the parameters are edited in a copy and a new
  // type is set once at the end.
  llvm::SmallVector<mlir::Type> parameters(type.getParams());
  mlir::MLIRContext *context = function->getContext();
  auto constantPointer = mlir::LLVM::LLVMPointerType::get(context, ConstantAddressSpace);
  bool changed = false;
  for (unsigned i = 0; i < parameters.size(); ++i) {
    mlir::DictionaryAttr attributes = function.getArgAttrDict(i);
    auto byref = attributes ? llvm::dyn_cast_or_null<mlir::TypeAttr>(attributes.get("llvm.byref")) : nullptr;
    if (!byref || !llvm::isa<mlir::LLVM::LLVMStructType>(byref.getValue()))
      continue;
    // The argument arrives in the constant address space; its users keep the
    // pointer type they were written for.
    auto original = llvm::dyn_cast<mlir::LLVM::LLVMPointerType>(parameters[i]);
    // A pointer already in the constant address space is skipped, so running this again on a
    // finished kernel changes nothing.
    if (!original || original == constantPointer)
      continue;
    parameters[i] = constantPointer;
    changed = true;
    // A declaration has no entry block; only its signature changes.
    if (function.isExternal())
      continue;
    mlir::Block &entry = function.getBody().front();
    mlir::BlockArgument argument = entry.getArgument(i);
    // The block argument must have the same type as the signature's parameter. The cast at the
    // start of the block then precedes its users and gives them back the original pointer type.
    argument.setType(constantPointer);
    mlir::OpBuilder builder = mlir::OpBuilder::atBlockBegin(&entry);
    auto cast = mlir::LLVM::AddrSpaceCastOp::create(builder, function.getLoc(), original, argument);
    // The cast itself is exempt; otherwise it would become its own operand.
    argument.replaceAllUsesExcept(cast.getResult(), cast);
  }
  if (changed)
    function.setFunctionType(mlir::LLVM::LLVMFunctionType::get(type.getReturnType(), parameters, type.isVarArg()));
}

mlir::LogicalResult AMDGPULowering::translateDialectAttribute(mlir::Operation *op, mlir::NamedAttribute attribute,
                                                              mlir::NamedAttrList &functionAttributes,
                                                              llvm::SmallVectorImpl<mlir::Attribute> &,
                                                              bool *handled) const {
  if (handled)
    *handled = false;
  // Null when the name has no dialect prefix or that dialect is not loaded; such attributes are
  // passed over.
  mlir::Dialect *dialect = attribute.getNameDialect();
  if (!dialect || dialect->getTypeID() != mlir::TypeID::get<mlir::ROCDL::ROCDLDialect>() ||
      attribute.getName().getValue() != "rocdl.flat_work_group_size")
    return mlir::success();
  Result<std::pair<int64_t, int64_t>> range = parseIntegerOrPair(attribute.getValue());
  // handled is still false on this path, so the failure result is what tells the caller about a
  // malformed value.
  if (!range.ok())
    return op->emitError() << "unsupported `" << attribute.getName().getValue() << "`: " << range.errorText();
  // The integer 256 is parsed as (1, 256) and becomes "1, 256"; the pair (64, 128) becomes "64,
  // 128".
  std::string text = std::to_string(range->first) + ", " + std::to_string(range->second);
  functionAttributes.set(attribute.getName(), mlir::StringAttr::get(op->getContext(), text));
  if (handled)
    *handled = true;
  return mlir::success();
}

void AMDGPULowering::forEachNativeCast(TargetDescriptionHandle target,
                                       llvm::function_ref<void(DType, DType)> callback) const {
  // Only the formats the GPU's instructions read; the order is that of the
  // complete list (77, 78, 75, 76 from, then to).
  FP8Family family = fp8Family(target);
  // Needed before the loops, whose comparison would otherwise report the FN formats for a GPU that
  // has neither family.
  if (family == FP8Family::None)
    return;
  static constexpr DType formats[] = {DType::F8E5M2, DType::F8E5M2FNUZ, DType::F8E4M3FN, DType::F8E4M3FNUZ};
  // For gfx942 this reports f8e5m2fnuz and then f8e4m3fnuz to f32; the second loop reports the
  // same two in the other direction.
  for (DType format : formats)
    if (isFNUZ(format) == (family == FP8Family::FNUZ))
      callback(format, DType::F32);
  for (DType format : formats)
    if (isFNUZ(format) == (family == FP8Family::FNUZ))
      callback(DType::F32, format);
}

bool AMDGPULowering::isDefaultLowering() const { return false; }

} // namespace Q::PLIX

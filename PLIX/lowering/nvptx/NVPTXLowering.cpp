//===- PLIX/lowering/nvptx/NVPTXLowering.cpp - NVIDIA GPUs ---------------------===//
#include "PLIX/lowering/nvptx/NVPTXLowering.h"

#include "PLIX/backends/TargetTraits.h"
#include "PLIX/lowering/DTypeNames.h"
#include "PLIX/lowering/DebugInfo.h"
#include "PLIX/lowering/GPUChecks.h"
#include "PLIX/lowering/LLVMBuilding.h"
#include "PLIX/lowering/PLIXHelpers.h"
#include "PLIX/lowering/POPOperations.h"
#include "runtime/TargetDescription.h"

#include "platform/plix/PLIXNames.h"

#include "mlir/Conversion/LLVMCommon/Pattern.h"
#include "mlir/Conversion/NVVMToLLVM/NVVMToLLVM.h"
#include "mlir/IR/PatternMatch.h"
#include "mlir/Transforms/DialectConversion.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/TargetParser/Triple.h"

// The NVVM barrier is recognised by its identity alone; the NVVM dialect's
// headers cost more to compile than the rest of this file.
namespace mlir::NVVM {
// Connects NVIDIA GPUs to the shared lowering interface. Two conversion patterns emit
// NVIDIA-specific code for casts and absolute values, and the NVPTXLowering overrides settle how
// kernels, arguments, barriers and debug types are expressed. Both patterns consult the target's
// architecture and GPU name first and return failure for whatever they do not cover, which leaves
// the operation to other patterns. supportsNativeFP8Conversion is the common gate of the cast
// pattern and of forEachNativeCast, so the casts reported as native and the casts emitted depend
// on the same GPU list. No mutable state is kept between calls.
class BarrierOp;
} // namespace mlir::NVVM
// Must stand outside every namespace, because the macro opens MLIR's own. It lets TypeID::get work
// on the class that is only declared above; the generic fallback needs the complete type.
MLIR_DECLARE_EXPLICIT_TYPE_ID(mlir::NVVM::BarrierOp)

namespace Q::PLIX {
namespace {

using namespace lowering;

// Names are compared whole, not by number, so a GPU gets the 8-bit conversions only once it is
// listed here.
constexpr llvm::StringLiteral FP8CapableGPUs[] = {"sm_90", "sm_100", "sm_101", "sm_103", "sm_120"};

bool isNVPTX(TargetDescriptionHandle target) {
  // Both the handle and what it refers to may be empty; either counts as "not NVIDIA" before the
  // triple is read.
  if (!target || !*target)
    return false;
  llvm::Triple::ArchType arch = getTargetTriple(target).getArch();
  return arch == llvm::Triple::nvptx || arch == llvm::Triple::nvptx64;
}

/// The number of an "sm_NN" name with an optional one-letter suffix ("a",
/// "f"); none for any other name.
std::optional<unsigned> smVersion(llvm::StringRef cpu) {
  if (!cpu.consume_front("sm_"))
    return std::nullopt;
  // Drops at most one letter: "sm_90a" becomes "90" and yields 90, while "sm_90ab" becomes "90a"
  // and fails the number test below.
  if (!cpu.empty() && llvm::isAlpha(cpu.back()))
    cpu = cpu.drop_back();
  unsigned version;
  // getAsInteger returns true on failure, which includes leftover characters and numbers too large
  // for the type.
  if (cpu.empty() || cpu.getAsInteger(10, version))
    return std::nullopt;
  return version;
}

/// The PTX version LLVM's NVPTX back end emits for a GPU when the target
/// features ask for none (times ten): the lowest version that knows the GPU.
unsigned defaultPTXVersion(unsigned sm) {
  // The thresholds must stay in descending order because the first one reached wins: 86 gives 70,
  // 75 gives 63, and 53 falls through to 50.
  if (sm >= 80)
    return 70;
  if (sm >= 75)
    return 63;
  if (sm >= 72)
    return 61;
  if (sm >= 70)
    return 60;
  return 50;
}

/// abs.bf16 needs sm_80; abs.f16 sm_53 and PTX 6.5. Elsewhere the NVPTX back
/// end cannot select llvm.nvvm.fabs and aborts.
bool hasNativeAbs(TargetDescriptionHandle target, DType dtype) {
  // A name without a readable number gives no native abs, so an unknown GPU keeps the other
  // lowering instead of risking the abort.
  std::optional<unsigned> sm = smVersion(getTargetCPUName(target));
  if (!sm)
    return false;
  if (dtype == DType::BF16)
    return *sm >= 80;
  // Any type but bf16 is judged by the f16 rule, so callers filter the type first. The PTX version
  // is derived from the GPU number alone, and 65 is first reached at 80: sm_75 passes the first
  // test, gets 63 and is refused.
  return *sm >= 53 && defaultPTXVersion(*sm) >= 65;
}

/// "pop.cast" between f32 or f16 and the 8-bit float formats, by the PTX
/// conversions of GPUs that have them. Every check runs before the first
/// operation is built: a failed match leaves the IR as it was.
class NVPTXCastToLLVM : public mlir::ConversionPattern {
public:
  // Benefit 2 puts this pattern ahead of patterns for the same operation that have the default
  // benefit of 1; those can still take the cast when this one fails.
  NVPTXCastToLLVM(mlir::LLVMTypeConverter &converter)
      : mlir::ConversionPattern(converter, names::CastOp, /*benefit=*/2, &converter.getContext()) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const override {
    // The target comes from the type converter, not from the operation, so one pattern instance
    // serves exactly the target its converter was made for.
    TargetDescriptionHandle target = targetOf(getTypeConverter());
    if (!target || !supportsNativeFP8Conversion(target))
      return mlir::failure();
    std::optional<FloatCast> cast = matchFloatCast(op, operands, getTypeConverter());
    // Pairs of lanes: one lane, or an even number.
    if (!cast || (cast->lanes > 1 && cast->lanes % 2 != 0))
      return mlir::failure();
    mlir::Type converted = cast->converted;
    mlir::Value x = operands[0];
    mlir::MLIRContext *context = op->getContext();
    auto f32 = mlir::Float32Type::get(context);
    auto f16 = mlir::Float16Type::get(context);

    if (cast->source == DType::F32 && (cast->result == DType::F8E4M3FN || cast->result == DType::F8E5M2)) {
      // The helper builds values of exactly these shapes, f32 lanes in and 8-bit integer lanes
      // out. If the type converter represents either side differently, the assembly operands or
      // the final cast would not fit.
      if (!isLanesOf(x.getType(), cast->lanes, f32) || !isIntegerLanes(converted, cast->lanes, 8))
        return mlir::failure();
      // Rounding is to nearest even, and satfinite clamps values beyond the format's range to its
      // largest finite value instead of producing an infinity.
      llvm::StringRef text = cast->result == DType::F8E4M3FN ? "cvt.rn.satfinite.e4m3x2.f32 $0, $1, $2;"
                                                             : "cvt.rn.satfinite.e5m2x2.f32 $0, $1, $2;";
      rewriter.replaceOp(op, packFromF32(rewriter, op->getLoc(), x, cast->lanes, converted, text));
      return mlir::success();
    }
    // The two directions are not symmetric: from f32 down to 8 bits, but from 8 bits up to f16
    // only. A cast from f16 to 8 bits, or from 8 bits to f32, reaches the failure at the end.
    if ((cast->source == DType::F8E4M3FN || cast->source == DType::F8E5M2) && cast->result == DType::F16) {
      if (!isIntegerLanes(x.getType(), cast->lanes, 8) || !isLanesOf(converted, cast->lanes, f16))
        return mlir::failure();
      llvm::StringRef text =
          cast->source == DType::F8E4M3FN ? "cvt.rn.f16x2.e4m3x2 $0, $1;" : "cvt.rn.f16x2.e5m2x2 $0, $1;";
      rewriter.replaceOp(op, unpackToF16(rewriter, op->getLoc(), x, cast->lanes, converted, text));
      return mlir::success();
    }
    return mlir::failure();
  }

private:
  /// Two f32 lanes per conversion; the first operand lands in the upper byte.
  static mlir::Value packFromF32(mlir::OpBuilder &builder, mlir::Location loc, mlir::Value x, int64_t lanes,
                                 mlir::Type converted, llvm::StringRef text) {
    mlir::Type i16 = builder.getI16Type();
    if (lanes == 1) {
      // The instruction converts two values at a time, so a lone lane is paired with a zero. The
      // zero lands in the upper byte, which the truncation removes.
      mlir::Value zero = mlir::LLVM::ConstantOp::create(builder, loc, builder.getF32Type(), builder.getF32FloatAttr(0));
      mlir::Value pair = inlineAsm(builder, loc, i16, {zero, x}, text, "=h,f,f");
      return mlir::LLVM::TruncOp::create(builder, loc, converted, pair);
    }
    auto pairs = mlir::VectorType::get({lanes / 2}, i16);
    // Starting from undef is fine because the lane count is even here, so the loop writes each of
    // the lanes / 2 elements.
    mlir::Value packed = mlir::LLVM::UndefOp::create(builder, loc, pairs);
    for (int64_t i = 0; i < lanes; i += 2) {
      // The higher lane goes first so that it lands in the upper byte. With four lanes, the second
      // round packs lane 3 above lane 2 into element 1, and the closing bitcast then yields the
      // bytes in lane order. Swapping the operands would exchange neighbouring lanes.
      mlir::Value high = extractLane(builder, loc, x, i + 1);
      mlir::Value low = extractLane(builder, loc, x, i);
      mlir::Value pair = inlineAsm(builder, loc, i16, {high, low}, text, "=h,f,f");
      packed = insertLane(builder, loc, packed, pair, i / 2);
    }
    return mlir::LLVM::BitcastOp::create(builder, loc, converted, packed);
  }

  /// Two 8-bit lanes (one i16) per conversion into two f16 lanes (one i32).
  static mlir::Value unpackToF16(mlir::OpBuilder &builder, mlir::Location loc, mlir::Value x, int64_t lanes,
                                 mlir::Type converted, llvm::StringRef text) {
    mlir::Type i16 = builder.getI16Type();
    mlir::Type i32 = builder.getI32Type();
    if (lanes == 1) {
      // The zero-extended upper byte is converted along with the lane, but its result sits in the
      // upper half of the i32 and is cut off by the truncation.
      mlir::Value wide = mlir::LLVM::ZExtOp::create(builder, loc, i16, x);
      mlir::Value pair = inlineAsm(builder, loc, i32, {wide}, text, "=r,h");
      mlir::Value low = mlir::LLVM::TruncOp::create(builder, loc, i16, pair);
      return mlir::LLVM::BitcastOp::create(builder, loc, converted, low);
    }
    auto bytePairs = mlir::VectorType::get({lanes / 2}, i16);
    auto halfPairs = mlir::VectorType::get({lanes / 2}, i32);
    // No shuffling is needed, because pairs keep their order through both bitcasts: four 8-bit
    // lanes are read as two i16, each becomes one i32 holding two f16, and the two i32 are read
    // back as four f16 lanes.
    mlir::Value source = mlir::LLVM::BitcastOp::create(builder, loc, bytePairs, x);
    mlir::Value unpacked = mlir::LLVM::UndefOp::create(builder, loc, halfPairs);
    for (int64_t i = 0; i < lanes / 2; ++i) {
      mlir::Value pair = inlineAsm(builder, loc, i32, {extractLane(builder, loc, source, i)}, text, "=r,h");
      unpacked = insertLane(builder, loc, unpacked, pair, i);
    }
    return mlir::LLVM::BitcastOp::create(builder, loc, converted, unpacked);
  }
};

/// "pop.abs" of f16 and bf16 by the NVVM fabs, two lanes at a time.
class NVPTXAbsToLLVM : public mlir::ConversionPattern {
public:
  NVPTXAbsToLLVM(mlir::LLVMTypeConverter &converter)
      : mlir::ConversionPattern(converter, names::AbsOp, /*benefit=*/2, &converter.getContext()) {}

  mlir::LogicalResult matchAndRewrite(mlir::Operation *op, llvm::ArrayRef<mlir::Value> operands,
                                      mlir::ConversionPatternRewriter &rewriter) const override {
    if (!isPOPOperation(op, POPOperation::Abs) || operands.size() != 1 || op->getNumResults() != 1)
      return mlir::failure();
    TargetDescriptionHandle target = targetOf(getTypeConverter());
    // hasNativeAbs looks only at the GPU name, so the architecture has to be settled here.
    if (!isNVPTX(target))
      return mlir::failure();
    mlir::Type resultType = op->getResult(0).getType();
    std::optional<DType> dtype = getDTypeOf(resultType);
    if (!dtype || (*dtype != DType::F16 && *dtype != DType::BF16) || !hasNativeAbs(target, *dtype))
      return mlir::failure();
    std::optional<int64_t> lanes = getSIMDWidth(resultType);
    // The loop below takes lanes in pairs; with three lanes its last slice would reach past the
    // end of the vector.
    if (!lanes || *lanes < 1 || (*lanes > 1 && *lanes % 2 != 0))
      return mlir::failure();
    mlir::Type converted = getTypeConverter()->convertType(resultType);
    mlir::Value x = operands[0];
    // The intrinsic returns the type it is given, so operand and converted result must already
    // agree.
    if (!converted || x.getType() != converted)
      return mlir::failure();
    mlir::Location loc = op->getLoc();
    if (*lanes == 1) {
      rewriter.replaceOp(op, callIntrinsic(rewriter, loc, converted, "llvm.nvvm.fabs", {x}));
      return mlir::success();
    }
    // Relies on the type converter turning more than one lane into a vector type; the cast asserts
    // otherwise.
    auto pair = mlir::VectorType::get({2}, llvm::cast<mlir::VectorType>(converted).getElementType());
    mlir::Value result = mlir::LLVM::PoisonOp::create(rewriter, loc, converted);
    for (int64_t i = 0; i < *lanes; i += 2) {
      // The index counts lanes, not pairs: four lanes use 0 and 2. The vector intrinsics require a
      // constant that is a multiple of the slice length, which stepping by two guarantees.
      mlir::Value index =
          mlir::LLVM::ConstantOp::create(rewriter, loc, rewriter.getI64Type(), rewriter.getI64IntegerAttr(i));
      mlir::Value slice = callIntrinsic(rewriter, loc, pair, "llvm.vector.extract", {x, index});
      mlir::Value absolute = callIntrinsic(rewriter, loc, pair, "llvm.nvvm.fabs", {slice});
      result = callIntrinsic(rewriter, loc, converted, "llvm.vector.insert", {result, absolute, index});
    }
    rewriter.replaceOp(op, result);
    return mlir::success();
  }
};

/// Debug struct names of the formats CUDA spells as structs.
const char *debugStructName(DType dtype) {
  // A null result means the format has no struct spelling, and getDebugType then returns an empty
  // attribute.
  switch (dtype) {
  case DType::F8E4M3FN:
    return "__nv_fp8_e4m3";
  case DType::F8E5M2:
    return "__nv_fp8_e5m2";
  case DType::F16:
    return "__half";
  case DType::BF16:
    return "__nv_bfloat16";
  default:
    return nullptr;
  }
}

} // namespace

bool supportsNativeFP8Conversion(TargetDescriptionHandle target) {
  if (!isNVPTX(target))
    return false;
  llvm::StringRef cpu = getTargetCPUName(target);
  auto listed = [](llvm::StringRef name) { return llvm::is_contained(FP8CapableGPUs, name); };
  if (listed(cpu))
    return true;
  // Only "a" is stripped here, unlike in smVersion, which drops any letter: "sm_100a" matches
  // through "sm_100", while "sm_103f" does not match.
  return cpu.ends_with("a") && listed(cpu.drop_back());
}

const TargetTraits *NVPTXLowering::getTargetTraits() const { return getNVPTXTargetTraits(); }

void NVPTXLowering::populateLoweringPatterns(mlir::RewritePatternSet &patterns,
                                             mlir::LLVMTypeConverter &typeConverter) const {
  // The NVVM patterns are needed as well, since they turn operations of that dialect into LLVM
  // intrinsics. Precedence on casts and abs comes from the pattern benefits, not from the order of
  // these calls.
  patterns.add<NVPTXCastToLLVM>(typeConverter);
  patterns.add<NVPTXAbsToLLVM>(typeConverter);
  mlir::populateNVVMToLLVMConversionPatterns(patterns);
}

bool NVPTXLowering::isBarrier(mlir::Operation *op) const {
  // Null and unregistered operations are answered with false before the type ids are compared.
  return op && op->getName().isRegistered() && op->getName().getTypeID() == mlir::TypeID::get<mlir::NVVM::BarrierOp>();
}

void NVPTXLowering::markKernel(mlir::LLVM::LLVMFuncOp function) const {
  // Only the attribute's presence counts, and isKernel looks for the same name, so the two strings
  // must change together.
  function->setAttr("nvvm.kernel", mlir::UnitAttr::get(function->getContext()));
}

bool NVPTXLowering::isKernel(mlir::LLVM::LLVMFuncOp function) const { return function->hasAttr("nvvm.kernel"); }

llvm::StringRef NVPTXLowering::getKernelAggregateArgAttrName() const { return "llvm.byval"; }

mlir::Type NVPTXLowering::getIndirectArgType(mlir::Type type) const { return getIndirectKernelArgType(type); }

bool NVPTXLowering::isGPU() const { return true; }

mlir::LogicalResult NVPTXLowering::verifyOperation(mlir::Operation *op) const { return verifyGPUOperation(op); }

void NVPTXLowering::convertArgumentAttribute(mlir::Operation *function, mlir::NamedAttribute attribute,
                                             mlir::NamedAttrList &result) const {
  // Any other attribute leaves the result list untouched.
  if (attribute.getName().getValue() != "nvvm.grid_constant")
    return;
  mlir::MLIRContext *context = attribute.getName().getContext();
  // The incoming value is dropped and replaced by a unit attribute. The alignment set next
  // overwrites one already in the list.
  result.set("nvvm.grid_constant", mlir::UnitAttr::get(context));
  result.set("llvm.align", mlir::IntegerAttr::get(mlir::IntegerType::get(context, 32), 64));
}

void NVPTXLowering::forEachNativeCast(TargetDescriptionHandle target,
                                      llvm::function_ref<void(DType, DType)> callback) const {
  if (!supportsNativeFP8Conversion(target))
    return;
  // These pairs, source first, must match the branches of NVPTXCastToLLVM. A reported pair is
  // still refused there for odd lane counts above one.
  callback(DType::F8E5M2, DType::F16);
  callback(DType::F8E4M3FN, DType::F16);
  callback(DType::F32, DType::F8E5M2);
  callback(DType::F32, DType::F8E4M3FN);
}

std::optional<std::string> NVPTXLowering::getCTypeName(DType dtype) const { return getDTypeCTypeName(dtype); }

mlir::Attribute NVPTXLowering::getDebugType(mlir::MLIRContext *context, DType dtype) const {
  const char *structName = debugStructName(dtype);
  if (!structName || !context)
    return {};
  // One unsigned member of the format's width, "__x", as CUDA declares them.
  int64_t bits = getDTypeBitWidth(dtype);
  // Computes the type code from the width: 8 bits give 128 + 2 * 3 = 134, and 16 bits give 128 + 2
  // * 4 = 136. This depends on the numbering of DType, so renumbering it would change the member's
  // type.
  auto carrier = DType(128 + 2 * llvm::Log2_64(uint64_t(bits)));
  std::string memberTypeName = getDTypeCTypeName(carrier).value_or(getDTypeDebugName(carrier));
  // Both values are in bits. For a 16-bit format, (16 + 7) / 8 is 2 bytes, so alignment and size
  // are 16; for an 8-bit format both are 8.
  uint64_t alignment = std::min<uint64_t>(uint64_t(bits), 8 * llvm::PowerOf2Ceil((uint64_t(bits) + 7) / 8));
  uint64_t size = llvm::alignTo(uint64_t(bits), alignment);
  mlir::Attribute basic = makeDIBasicType(context, memberTypeName, size, uint32_t(alignment));
  mlir::Attribute member = makeDIMemberType("__x", basic);
  if (!member)
    return {};
  return makeDIStructType(mlir::StringAttr::get(context, structName), &member, 1);
}

bool NVPTXLowering::isDefaultLowering() const { return false; }

} // namespace Q::PLIX

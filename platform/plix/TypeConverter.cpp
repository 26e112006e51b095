//===- platform/plix/TypeConverter.cpp - The compiler's type converter ----===//
//
// Registration of the dialects and the compiler's type converter: PLIX value
// types become the LLVM dialect's scalars, vectors, pointers and structs.
//
//===----------------------------------------------------------------------===//
#include "platform/plix/PLIXDialects.h"
#include "platform/plix/Registration.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/Dialect/LLVMIR/LLVMTypes.h"
#include "mlir/IR/BuiltinTypes.h"
#include "mlir/IR/DialectRegistry.h"

using namespace mlir;

namespace Q::PLIX {

// Registers the dialects and converts their value types to LLVM ones for a given target. The
// converter's constructor installs one callback each for SIMD, pointer and struct types, and
// MLIR's convertType dispatches to them. SIMD elements go through a dtype code table that consults
// the target for the width of index-like codes, while structs call convertType again for each
// field, so nesting resolves recursively. A callback that returns nullopt declines the type and
// leaves it to other registered conversions.
void registerCompilerDialects(DialectRegistry &registry) {
  registry.insert<PLIXDialect, POP::POPDialect, QDialect, DebugInfo::QDIDialect, LLVM::LLVMDialect>();
}

namespace {

class CompilerTypeConverter final : public KernelTypeConverter {
public:
  // The callbacks capture this, so the converter has to stay at one address once built. The target
  // pointer is kept, not copied, and is read during later conversions, so a non-null target must
  // outlive the converter.
  CompilerTypeConverter(MLIRContext *context, const TargetDescription *target)
      : KernelTypeConverter(context, target), target(target) {
    addConversion([this](SIMDType type) -> std::optional<Type> { return convertSIMD(type); });
    addConversion([this](PointerType type) -> std::optional<Type> {
      // A missing or non-integer address space falls back to 0.
      auto space = llvm::dyn_cast_or_null<IntegerAttr>(type.getAddressSpace());
      return LLVM::LLVMPointerType::get(&getContext(), space ? unsigned(space.getInt()) : 0);
    });
    addConversion([this](StructType type) -> std::optional<Type> { return convertStruct(type); });
  }

  std::optional<int64_t> getStructFieldPosition(Type type, unsigned index) const override {
    auto structType = llvm::dyn_cast<StructType>(type);
    if (!structType)
      return std::nullopt;
    auto fields = llvm::dyn_cast_or_null<ParamListAttr>(structType.getFields());
    if (!fields || index >= fields.getParams().size())
      return std::nullopt;
    // The index carries over unchanged because convertStruct emits exactly one LLVM field per
    // source field, in order. Adding padding or dropping fields there would require a remapping
    // here.
    return int64_t(index);
  }

private:
  unsigned indexWidth() const {
    if (!target)
      return 64;
    // An explicit override wins over the data layout, and only bit 0 of the flag counts. With an
    // override of 32, codes 3 and 4 become i32 whatever the layout says.
    if (target->pointerWidthPresent & 1)
      return unsigned(target->pointerWidthValue);
    return target->dataLayout.getPointerSizeInBits();
  }

  Type scalarOf(uint8_t code) const {
    MLIRContext *context = &getContext();
    switch (code) {
    case 1:
      return IntegerType::get(context, 1);
    case 2:
      return LLVM::LLVMPointerType::get(context);
    case 3:
    case 4:
      return IntegerType::get(context, indexWidth());
    // LLVM has no 4- and 8-bit float types: those formats travel as integers
    // of their width, as MLIR's own LLVM type converter has them.
    case 64:
      return IntegerType::get(context, 4);
    case 73:
    case 74:
    case 75:
    case 76:
    case 77:
    case 78:
      return IntegerType::get(context, 8);
    case 79:
      return Float16Type::get(context);
    case 80:
      return BFloat16Type::get(context);
    case 81:
      return Float32Type::get(context);
    case 82:
      return Float64Type::get(context);
    default:
      break;
    }
    // Bits 1 to 4 hold the log2 of the width and bit 0 is ignored: 134 and 135 both give exponent
    // 3, so i8. Bit 6 survives the mask and pushes the exponent past 15, which rejects the code.
    unsigned exponent = (code >> 1) & 0x2F;
    if ((code & 0xA0) == 0x80 && exponent < 16)
      return IntegerType::get(context, 1u << exponent);
    return {};
  }

  std::optional<Type> convertSIMD(SIMDType type) const {
    auto width = llvm::dyn_cast_or_null<IntegerAttr>(type.getWidth());
    auto element = llvm::dyn_cast_or_null<DTypeConstantAttr>(type.getElement());
    if (!width || !element)
      return std::nullopt;
    Type scalar = scalarOf(element.getDtype());
    int64_t lanes = width.getInt();
    if (!scalar || lanes < 1)
      return std::nullopt;
    if (lanes == 1)
      return scalar;
    // VectorType::get asserts on an invalid element type, so this has to be tested first.
    if (!VectorType::isValidElementType(scalar))
      return std::nullopt;
    return VectorType::get({lanes}, scalar);
  }

  std::optional<Type> convertStruct(StructType type) {
    auto fields = llvm::dyn_cast_or_null<ParamListAttr>(type.getFields());
    if (!fields)
      return std::nullopt;
    SmallVector<Type> converted;
    for (TypedAttr field : fields.getParams()) {
      auto holder = llvm::dyn_cast_or_null<TypeParamAttr>(field);
      // One field that is not a type, or does not convert, makes the whole struct decline.
      Type fieldType = holder ? convertType(holder.getType()) : Type();
      if (!fieldType)
        return std::nullopt;
      converted.push_back(fieldType);
    }
    return LLVM::LLVMStructType::getLiteral(&getContext(), converted);
  }

  const TargetDescription *target;
};

} // namespace

std::unique_ptr<KernelTypeConverter> createKernelTypeConverter(MLIRContext *context, const TargetDescription *target) {
  return std::make_unique<CompilerTypeConverter>(context, target);
}

} // namespace Q::PLIX

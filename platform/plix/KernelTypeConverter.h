//===- platform/plix/KernelTypeConverter.h - The compiler's converter -*- C++ -*-===//
//
// The type converter the kernel compiler hands to a target lowering's
// populate operations is always this subclass of MLIR's LLVM type converter:
// it carries the target description (null when no target is set) and knows
// where each field of a PLIX struct type lands in the struct's LLVM form.
// Lowerings cast the LLVMTypeConverter they are given to it.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_PLIX_KERNELTYPECONVERTER_H
#define XELRT_PLATFORM_PLIX_KERNELTYPECONVERTER_H

#include "platform/plix/TargetDescription.h"

#include "mlir/Conversion/LLVMCommon/TypeConverter.h"

#include <cstdint>
#include <optional>

namespace Q::PLIX {

class KernelTypeConverter : public mlir::LLVMTypeConverter {
public:
  KernelTypeConverter(mlir::MLIRContext *context, const TargetDescription *target)
      : mlir::LLVMTypeConverter(context), target(target) {}
  virtual ~KernelTypeConverter() = default;

  /// The handle the target-description accessors take; null without target.
  TargetDescriptionHandle getTargetDescription() const { return target ? &target : nullptr; }

  /// The position of field \p index of the PLIX struct type \p structType in
  /// its converted LLVM struct; none when the type or index is not one.
  virtual std::optional<int64_t> getStructFieldPosition(mlir::Type structType, unsigned index) const = 0;

private:
  const TargetDescription *target;
};

} // namespace Q::PLIX

#endif

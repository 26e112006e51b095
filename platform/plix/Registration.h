//===- platform/plix/Registration.h - Loading the compiler's dialects -*- C++ -*-===//
//
// What a host of the kernel compiler's dialects needs without their headers:
// registration, and the compiler's type converter for a target.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_PLIX_REGISTRATION_H
#define XELRT_PLATFORM_PLIX_REGISTRATION_H

#include "platform/plix/KernelTypeConverter.h"

#include <memory>

namespace mlir {
class DialectRegistry;
class MLIRContext;
} // namespace mlir

namespace Q::PLIX {

/// Adds the POP, PLIX, Q and debug-information dialects.
__attribute__((visibility("default"))) void registerCompilerDialects(mlir::DialectRegistry &registry);

/// The compiler's type converter: a SIMD type of width 1 becomes its element's
/// scalar type, a wider one a vector; a pointer an LLVM pointer in its address
/// space; a struct an LLVM struct of its resolved fields.
__attribute__((visibility("default"))) std::unique_ptr<KernelTypeConverter>
createKernelTypeConverter(mlir::MLIRContext *context, const TargetDescription *target);

} // namespace Q::PLIX

#endif

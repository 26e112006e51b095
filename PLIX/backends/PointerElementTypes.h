//===- PLIX/backends/PointerElementTypes.h - What pointers point to -*- C++ -*-===//
//
// AIR bitcode is typed-pointer bitcode, while the modules the kernel compiler
// hands over use opaque pointers. The inference recovers, from the way each
// pointer is used, a typed pointer type (element type and address space) for
// the pointer-valued values of a module; the AIR writer and the Metal passes
// take pointer types from it.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_POINTERELEMENTTYPES_H
#define XELRT_PLIX_BACKENDS_POINTERELEMENTTYPES_H

#include "runtime/Export.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallVector.h"

namespace llvm {
class CallBase;
class Constant;
class Function;
class FunctionType;
class Module;
class Type;
class Value;
} // namespace llvm

namespace Q::PLIX {

/// Pointer-valued value (or vector of pointers) -> llvm::TypedPointerType.
/// The types are uniqued by the context; a value without an entry has no
/// known element type. Iteration order is the hash table's.
using PointerElementTypeMap = llvm::DenseMap<llvm::Value *, llvm::Type *>;

/// Whether a definition is treated as a kernel entry: a kernel attribute or
/// calling convention, or external linkage with a pointer parameter.
XELRT_API bool treatAsKernel(const llvm::Function &function);

/// The typed pointer types of \p module's pointer values. Does not change the
/// module; every call builds a fresh map.
XELRT_API PointerElementTypeMap inferPointerElementTypes(const llvm::Module &module);

/// The typed-pointer function type of \p function: from the "llvm.agx3."
/// name rule, a table of LLVM intrinsics or the "arg_eltypes" metadata;
/// otherwise the function's own type.
XELRT_API llvm::FunctionType *getTypedFunctionSignature(const llvm::Function &function);

/// The type \p constant has in typed-pointer IR: a block address is a pointer
/// to i8 in its function's address space, and arrays and literal structures
/// that hold block addresses take their elements' types. Every other constant
/// has its own type, as does an array whose elements would differ.
XELRT_API llvm::Type *getTypedConstantType(const llvm::Constant &constant);

/// The calls and invokes whose callee is \p function itself (not those that
/// merely pass it as an argument).
XELRT_API llvm::SmallVector<llvm::CallBase *, 8> getDirectCalls(const llvm::Function &function);

} // namespace Q::PLIX

#endif

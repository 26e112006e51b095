//===- PLIX/backends/CodeGenRequest.h - What emission receives --*- C++ -*-===//
//
// Filled by the compiler for emitAssembly and emitObject: the options, the
// target machine, where the kernel module came from, and the two callbacks
// through which the back end drives the compiler's code generator and hands
// it the finished object.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_CODEGENREQUEST_H
#define XELRT_PLIX_BACKENDS_CODEGENREQUEST_H

#include "PLIX/backends/TargetBackendOptions.h"
#include "runtime/BinaryBuffer.h"
#include "runtime/Result.h"

#include "mlir/IR/Location.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/CodeGen.h"

#include <cstdint>

namespace llvm {
class Module;
class TargetMachine;
} // namespace llvm

namespace Q::PLIX {

/// Runs LLVM code generation of the module into the stream; an error carries
/// the code generator's message, possibly empty.
using EmitCodeFn = llvm::function_ref<Result<void>(llvm::Module &, BinaryBufferOStream &, llvm::CodeGenFileType)>;
/// Receives a finished object and its name. The callee may take the reference
/// (move out of the handle); what it leaves is dropped by the caller.
using OnObjectFn = llvm::function_ref<Result<BinaryBufferRef>(BinaryBufferRef &&, llvm::StringRef)>;

struct CodeGenRequest {
  CodeGenRequest(const TargetBackendOptions *options, const llvm::TargetMachine *targetMachine, mlir::Location location,
                 uint64_t objectNumber = 0)
      : options(options), targetMachine(targetMachine), location(location), objectNumber(objectNumber) {}

  const TargetBackendOptions *options = nullptr;
  const llvm::TargetMachine *targetMachine = nullptr;
  /// The kernel module's location; objects are named after its file.
  mlir::Location location;
  /// The object's number within the compilation, appended to its name.
  uint64_t objectNumber = 0;
  uint64_t compilerWords[3] = {};
  EmitCodeFn emitCode;
  OnObjectFn onObject;
};

/// Runs the request's code generator into a new, unbuffered stream, whose one
/// reference is the result's. An error is the generator's message followed by
/// ", llc failed to codegen LLVM IR to object code".
Result<BinaryBufferRef> runCodeGen(llvm::Module &module, const CodeGenRequest &request, llvm::CodeGenFileType fileType);

} // namespace Q::PLIX

#endif

//===- test/backends/TestCompiler.h - A compiler driving the back ends -*- C++ -*-===//
//
// What a kernel compiler outside the library does with a back end: pick it
// from the registry by triple, fill the options record, create a real LLVM
// target machine, and implement the code-generation callbacks of the
// emission request with LLVM's code generator.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_BACKENDS_TESTCOMPILER_H
#define XELRT_TEST_BACKENDS_TESTCOMPILER_H

#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/TargetBackend.h"

#include "mlir/IR/MLIRContext.h"

#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Target/TargetMachine.h"

#include <functional>
#include <memory>
#include <string>

namespace Q::PLIX::testing {

class TestCompiler {
public:
  /// A compiler for \p triple: the first registered back end that answers
  /// getBackendFor, and an LLVM target machine for the triple.
  static Result<std::unique_ptr<TestCompiler>> create(llvm::StringRef triple, llvm::StringRef cpu = "",
                                                      llvm::StringRef features = "");

  TargetBackend &backend() const { return *chosen; }
  TargetBackendOptions &options() { return opts; }
  const llvm::TargetMachine &targetMachine() const { return *machine; }
  llvm::LLVMContext &context() { return llvmContext; }
  mlir::MLIRContext &mlirContext() { return mlirCtx; }

  /// An empty module with the target's triple and data layout.
  std::unique_ptr<llvm::Module> createModule(llvm::StringRef name);

  /// The emitCode callback: LLVM code generation of \p module into \p out.
  Result<void> emitCode(llvm::Module &module, BinaryBufferOStream &out, llvm::CodeGenFileType fileType);

  /// A request whose emitCode is this compiler's.
  CodeGenRequest makeRequest(mlir::Location location, uint64_t objectNumber, OnObjectFn onObject);

private:
  TestCompiler() = default;

  llvm::LLVMContext llvmContext;
  mlir::MLIRContext mlirCtx;
  std::unique_ptr<llvm::TargetMachine> machine;
  TargetBackend *chosen = nullptr;
  TargetBackendOptions opts;
  // Referenced by the requests' emitCode, so it lives as long as the compiler.
  std::function<Result<void>(llvm::Module &, BinaryBufferOStream &, llvm::CodeGenFileType)> emitCodeCallback;
};

/// Adds `int32_t NAME(int32_t a, int32_t b)` returning a * b + 7, shaped as
/// the back end wants it (frame pointers, target attributes).
llvm::Function *addMultiplyAdd(llvm::Module &module, const TargetBackend &backend, const TargetBackendOptions &options,
                               llvm::StringRef name);

/// The first registered back end that answers getBackendFor for \p triple.
TargetBackend *selectBackend(llvm::StringRef triple);

} // namespace Q::PLIX::testing

#endif

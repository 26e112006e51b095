//===- PLIX/backends/metal/MetalBackend.h - Apple GPU back end --*- C++ -*-===//
//
// Apple GPUs: the module is rewritten into the form AIR expects, written as
// typed-pointer AIR bitcode and built into a Metal library by Apple's
// toolchain.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_METALBACKEND_H
#define XELRT_PLIX_BACKENDS_METAL_METALBACKEND_H

#include "PLIX/backends/TargetBackend.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/Support/Error.h"

#include <string>

namespace llvm {
class raw_fd_ostream;
} // namespace llvm

namespace Q::PLIX {

/// Registers "plix-object-compiler-use-custom-air" unless the process has
/// it already (another copy of the library registered it first), so the
/// option exists once. Called at load time; later calls do nothing.
XELRT_API void registerMetalCommandLineOptions();
/// The option's value: an AIR file that Apple's compiler reads instead of
/// the one the back end wrote; empty when unset.
XELRT_API std::string getCustomAIRPath();

/// Writes a module as AIR into an open file stream.
using AIRWriterFn = llvm::function_ref<llvm::Error(const llvm::Module &, llvm::raw_fd_ostream &)>;

/// emitObject with the AIR writer given: the AIR file, Apple's compiler in a
/// child process, the metallib's bytes.
XELRT_API Result<BinaryBufferRef> emitMetalLibrary(llvm::Module &module, const CodeGenRequest &request,
                                                   AIRWriterFn writeAIR);

class XELRT_API MetalBackend final : public TargetBackend {
public:
  const TargetTraits *getTargetTraits() const override;
  /// No frame pointers, whatever the options say.
  int getFramePointerKind(const TargetBackendOptions &options) const override;
  bool isGPU() const override;
  bool usesDeviceKernels() const override;
  std::optional<unsigned> getSharedAddressSpace() const override;
  bool isDefaultBackend() const override;
  CodeGenConfig adjustCodeGenConfig(CodeGenConfig config) const override;
  /// The address sanitizer only.
  void addSanitizerPasses(llvm::ModulePassManager &passes, const TargetBackendOptions &options) const override;
  TargetBackendOptions getCodeGenOptions(const TargetBackendOptions &options, llvm::StringRef triple) const override;
  void prepareLLVMModule(llvm::Module &module, const llvm::TargetMachine &targetMachine,
                         llvm::StringRef triple) const override;
  void writeBitcode(const llvm::Module &module, llvm::raw_ostream &out) const override;
  bool addModulePasses(llvm::ModulePassManager &passes) const override;
  void registerPassBuilderCallbacks(llvm::PassBuilder &builder) const override;
  void addTargetFunctionAttributes(llvm::Function &function) const override;
  /// Textual IR.
  Result<BinaryBufferRef> emitAssembly(llvm::Module &module, const CodeGenRequest &request) const override;
  /// A Metal library.
  Result<BinaryBufferRef> emitObject(llvm::Module &module, const CodeGenRequest &request) const override;
  Result<BinaryBufferRef> createArchive(llvm::ArrayRef<BinaryBufferRef> objects) const override;
};

} // namespace Q::PLIX

#endif

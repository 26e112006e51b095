//===- PLIX/backends/TargetBackend.h - Kernel-generation back ends -*- C++ -*-===//
//
// A kernel compiler outside the library turns kernels into LLVM modules and
// asks a target back end to shape the pass pipeline, link device libraries
// and produce the artefact: assembly, a host object, a cubin, an AMD GPU
// object or a Metal library. Back ends are stateless; the library registers
// one of each at load time and never selects one itself.
//
// The base class holds the defaults, which the host back end keeps; every
// other back end overrides what differs.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_TARGETBACKEND_H
#define XELRT_PLIX_BACKENDS_TARGETBACKEND_H

#include "PLIX/backends/TargetBackendOptions.h"
#include "PLIX/backends/TargetTraits.h"
#include "runtime/BinaryBuffer.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/IR/PassManager.h"

#include <memory>
#include <optional>
#include <vector>

namespace llvm {
class Function;
class Module;
class PassBuilder;
class TargetMachine;
class Triple;
} // namespace llvm

namespace mlir {
class Location;
class Operation;
} // namespace mlir

namespace Q::PLIX {

struct CodeGenRequest;

class XELRT_API TargetBackend {
public:
  virtual ~TargetBackend();

  /// The traits of the back end's target; the host traits by default.
  virtual const TargetTraits *getTargetTraits() const;
  /// The traits' name; empty without traits.
  virtual llvm::StringRef getName() const;
  /// Whether this back end produces code for \p triple (asks the traits).
  virtual bool supportsTarget(const llvm::Triple &triple) const;
  /// The back end to use for \p triple, or null. A forwarding back end may
  /// answer with another object.
  virtual TargetBackend *getBackendFor(const llvm::Triple &triple);
  /// LLVM's frame-pointer kinds: 0 none, 1 non-leaf, 2 all.
  virtual int getFramePointerKind(const TargetBackendOptions &options) const;
  virtual bool isGPU() const;
  virtual bool usesDeviceKernels() const;
  /// The address space of memory shared by a thread group; empty on the host.
  virtual std::optional<unsigned> getSharedAddressSpace() const;
  virtual bool isDefaultBackend() const;
  virtual bool requiresFunctionOrder() const;
  virtual bool requiresDeclarationOrder() const;
  /// Reorders the module's functions by the name-to-position map \p order.
  virtual void sortFunctions(llvm::Module &module, const llvm::StringMap<unsigned> &order) const;
  virtual CodeGenConfig adjustCodeGenConfig(CodeGenConfig config) const;
  /// Appends the sanitizer instrumentation that \p options ask for.
  virtual void addSanitizerPasses(llvm::ModulePassManager &passes, const TargetBackendOptions &options) const;
  /// The last target rewrite of the MLIR module before its translation.
  virtual void prepareMLIRModule(mlir::Operation *module, const TargetBackendOptions &options) const;
  /// The options code generation for \p triple uses.
  virtual TargetBackendOptions getCodeGenOptions(const TargetBackendOptions &options, llvm::StringRef triple) const;
  /// Gives the translated module the target's data layout and triple.
  virtual void prepareLLVMModule(llvm::Module &module, const llvm::TargetMachine &targetMachine,
                                 llvm::StringRef triple) const;
  /// Writes \p module as bitcode in the target's flavour.
  virtual void writeBitcode(const llvm::Module &module, llvm::raw_ostream &out) const;
  /// Appends the target's own module pipeline; true when it did.
  virtual bool addModulePasses(llvm::ModulePassManager &passes) const;
  virtual void addTargetPasses(llvm::ModulePassManager &passes) const;
  /// Makes the target's passes known to textual pipelines.
  virtual void registerPassBuilderCallbacks(llvm::PassBuilder &builder) const;
  /// Links the target's device libraries into \p module; diagnostics of the
  /// step are reported at \p location.
  virtual Result<void> linkDeviceLibraries(mlir::Location location, llvm::Module &module,
                                           const TargetBackendOptions &options) const;
  virtual bool supportsLinking() const;
  virtual void addTargetFunctionAttributes(llvm::Function &function) const;
  virtual void addLinkerArguments(llvm::SmallVectorImpl<llvm::StringRef> &arguments) const;
  /// Runs the compiler's code generator for assembly; keeps a save-temps copy
  /// when the options ask for one.
  virtual Result<BinaryBufferRef> emitAssembly(llvm::Module &module, const CodeGenRequest &request) const;
  /// Runs the compiler's code generator for an object, names it and hands it
  /// to the request's onObject, whose result this is.
  virtual Result<BinaryBufferRef> emitObject(llvm::Module &module, const CodeGenRequest &request) const;
  /// One artefact from several objects.
  virtual Result<BinaryBufferRef> createArchive(llvm::ArrayRef<BinaryBufferRef> objects) const;
};

/// The host CPU: exactly the defaults, and the default back end.
class XELRT_API HostBackend final : public TargetBackend {};

using TargetBackendRegistry = std::vector<std::unique_ptr<TargetBackend>>;

/// The process-wide registry, filled at load time in the order AMDGPU, Metal,
/// NVPTX, plug-in, host.
XELRT_API TargetBackendRegistry &getTargetBackendRegistry();

} // namespace Q::PLIX

#endif

//===- PLIX/backends/TargetBackend.cpp - Back-end defaults and registry ---===//
//
// The defaults of every operation but the three emitting ones (in
// HostEmission.cpp). The host back end is exactly these.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/TargetBackend.h"

#include "PLIX/backends/SanitizerPasses.h"

#include "mlir/IR/Location.h"

#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/ManagedStatic.h"
#include "llvm/TargetParser/Triple.h"

#include <cstddef>

namespace Q::PLIX {

// The compiler's declaration of the options record must agree with ours on
// where the members that back ends read live.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(TargetBackendOptions, optLevel) == 0);
static_assert(offsetof(TargetBackendOptions, debugLevel) == 8);
static_assert(offsetof(TargetBackendOptions, sanitizers) == 20);
static_assert(offsetof(TargetBackendOptions, triple) ==
              offsetof(TargetBackendOptions, compilerString0) + sizeof(std::string));
#pragma GCC diagnostic pop

TargetBackend::~TargetBackend() = default;

const TargetTraits *TargetBackend::getTargetTraits() const { return getHostTargetTraits(); }

// The next three ask getTargetTraits afresh, so a back end that overrides only
// its traits gets all three for its target.
llvm::StringRef TargetBackend::getName() const {
  const TargetTraits *traits = getTargetTraits();
  return traits ? traits->getName() : llvm::StringRef();
}

bool TargetBackend::supportsTarget(const llvm::Triple &triple) const {
  const TargetTraits *traits = getTargetTraits();
  return traits && traits->supportsTarget(triple);
}

TargetBackend *TargetBackend::getBackendFor(const llvm::Triple &triple) {
  return supportsTarget(triple) ? this : nullptr;
}

int TargetBackend::getFramePointerKind(const TargetBackendOptions &options) const {
  return options.framePointer ? 2 : 1;
}

bool TargetBackend::isGPU() const { return false; }
bool TargetBackend::usesDeviceKernels() const { return false; }
std::optional<unsigned> TargetBackend::getSharedAddressSpace() const { return std::nullopt; }
bool TargetBackend::isDefaultBackend() const { return true; }
bool TargetBackend::requiresFunctionOrder() const { return false; }
bool TargetBackend::requiresDeclarationOrder() const { return false; }
void TargetBackend::sortFunctions(llvm::Module &, const llvm::StringMap<unsigned> &) const {}
CodeGenConfig TargetBackend::adjustCodeGenConfig(CodeGenConfig config) const { return config; }

void TargetBackend::addSanitizerPasses(llvm::ModulePassManager &passes, const TargetBackendOptions &options) const {
  if (options.sanitizers & SanitizeAddress)
    addAddressSanitizerPass(passes);
  if (options.sanitizers & SanitizeThread)
    addThreadSanitizerPasses(passes);
}

void TargetBackend::prepareMLIRModule(mlir::Operation *, const TargetBackendOptions &) const {}

TargetBackendOptions TargetBackend::getCodeGenOptions(const TargetBackendOptions &options, llvm::StringRef) const {
  return options;
}

void TargetBackend::prepareLLVMModule(llvm::Module &, const llvm::TargetMachine &, llvm::StringRef) const {}

void TargetBackend::writeBitcode(const llvm::Module &module, llvm::raw_ostream &out) const {
  llvm::WriteBitcodeToFile(module, out, /*ShouldPreserveUseListOrder=*/true, /*Index=*/nullptr,
                           /*GenerateHash=*/false);
}

bool TargetBackend::addModulePasses(llvm::ModulePassManager &) const { return false; }
void TargetBackend::addTargetPasses(llvm::ModulePassManager &) const {}
void TargetBackend::registerPassBuilderCallbacks(llvm::PassBuilder &) const {}

Result<void> TargetBackend::linkDeviceLibraries(mlir::Location, llvm::Module &, const TargetBackendOptions &) const {
  return Result<void>::success();
}

bool TargetBackend::supportsLinking() const { return true; }
void TargetBackend::addTargetFunctionAttributes(llvm::Function &) const {}
void TargetBackend::addLinkerArguments(llvm::SmallVectorImpl<llvm::StringRef> &) const {}

// Created on first use by the first registration; its entries are deleted
// when LLVM's managed statics are shut down.
static llvm::ManagedStatic<TargetBackendRegistry> BackendRegistry;

TargetBackendRegistry &getTargetBackendRegistry() { return *BackendRegistry; }

} // namespace Q::PLIX

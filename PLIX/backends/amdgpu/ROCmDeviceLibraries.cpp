//===- PLIX/backends/amdgpu/ROCmDeviceLibraries.cpp - AMD device bitcode ---------===//
//
// The only file that needs the ROCDL dialect's headers (they are costly to
// compile): the serializer of MLIR is driven step by step on a detached
// module, never asked to produce an object.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/amdgpu/ROCmDeviceLibraries.h"

#include "mlir/Dialect/LLVMIR/ROCDLDialect.h"
#include "mlir/IR/Builders.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/Target/LLVM/ROCDL/Utils.h"

#include "llvm/IR/Metadata.h"
#include "llvm/IR/Module.h"

namespace Q::PLIX {

namespace {

/// MLIR's serializer with its linking steps in reach; it adds nothing.
class ROCmDeviceLibLinker final : public mlir::ROCDL::SerializeGPUModuleBase {
public:
  using SerializeGPUModuleBase::SerializeGPUModuleBase;
  ~ROCmDeviceLibLinker() override = default;

  using SerializeGPUModuleBase::deviceLibs;
  using SerializeGPUModuleBase::handleModulePostLink;
  using SerializeGPUModuleBase::librariesToLink;
  using SerializeGPUModuleBase::linkFiles;
  using SerializeGPUModuleBase::loadBitcodeFilesFromList;
};

constexpr llvm::StringLiteral CodeObjectVersionFlag = "amdhsa_code_object_version";

/// MLIR's pre-link step adds the code-object version flag whether or not the
/// module has one, and two entries of one key with "error" behaviour make the
/// module invalid. The step's value is the one that counts, so an older entry
/// goes first.
void dropCodeObjectVersionFlag(llvm::Module &module) {
  llvm::NamedMDNode *flags = module.getModuleFlagsMetadata();
  if (!flags || !module.getModuleFlag(CodeObjectVersionFlag))
    return;
  llvm::SmallVector<llvm::MDNode *, 8> kept;
  for (llvm::MDNode *flag : flags->operands()) {
    auto *key = flag->getNumOperands() == 3 ? llvm::dyn_cast<llvm::MDString>(flag->getOperand(1)) : nullptr;
    if (!key || key->getString() != CodeObjectVersionFlag)
      kept.push_back(flag);
  }
  flags->clearOperands();
  for (llvm::MDNode *flag : kept)
    flags->addOperand(flag);
}

} // namespace

Result<void> linkROCmDeviceLibraries(mlir::Location location, llvm::Module &module,
                                     const TargetBackendOptions &options) {
  mlir::MLIRContext *context = location.getContext();
  // The target attribute lives in the ROCDL dialect.
  context->getOrLoadDialect<mlir::ROCDL::ROCDLDialect>();
  mlir::OpBuilder builder(context);
  mlir::OwningOpRef<mlir::ModuleOp> dummy = mlir::ModuleOp::create(builder, location, llvm::StringRef("dummy"));

  auto target = mlir::ROCDL::ROCDLTargetAttr::get(context, static_cast<int>(options.optLevel), options.triple,
                                                  options.cpu, options.features, AMDCodeObjectVersion,
                                                  /*targetFlags=*/nullptr, /*linkFiles=*/nullptr);
  bool sanitizeAddress = options.sanitizers & SanitizeAddress;
  llvm::SmallVector<mlir::Attribute, 1> libraries;
  if (sanitizeAddress)
    libraries.push_back(mlir::StringAttr::get(context, ROCmAddressSanitizerRuntime));
  // With a toolkit path, the serializer never looks at the ROCm variables of
  // the environment.
  mlir::gpu::TargetOptions targetOptions(ROCmRoot, libraries);

  ROCmDeviceLibLinker linker(*dummy->getOperation(), target, targetOptions);
  using mlir::ROCDL::AMDGCNLibraries;
  using namespace llvm; // the bit-mask operators of the library set
  linker.deviceLibs = sanitizeAddress ? AMDGCNLibraries::Ockl | AMDGCNLibraries::Ocml : AMDGCNLibraries::None;

  dropCodeObjectVersionFlag(module);
  linker.handleModulePreLink(module);

  auto failed = [] { return Result<void>::error("failed to link AMD-specific bitcode libraries"); };
  if (linker.deviceLibs != AMDGCNLibraries::None && mlir::failed(linker.appendStandardLibs(linker.deviceLibs)))
    return failed();
  llvm::SmallVector<std::unique_ptr<llvm::Module>> loaded;
  if (mlir::failed(linker.loadBitcodeFilesFromList(module.getContext(), linker.librariesToLink, loaded)))
    return failed();
  if (!loaded.empty() && mlir::failed(linker.linkFiles(module, std::move(loaded))))
    return failed();
  linker.handleModulePostLink(module);
  return Result<void>::success();
}

} // namespace Q::PLIX

//===- PLIX/backends/nvptx/NVPTXBackend.cpp - NVIDIA GPU back end ---------------===//
#include "PLIX/backends/nvptx/NVPTXBackend.h"

#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/SetFunctionAttributes.h"
#include "PLIX/lowering/DebugInfo.h"
#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"

#include "mlir/IR/AttrTypeSubElements.h"
#include "mlir/IR/Operation.h"

#include "llvm/IR/Function.h"
#include "llvm/IR/Module.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Target/TargetMachine.h"

namespace Q::PLIX {

/// LLVM's compile-unit emission kinds.
enum DebugEmissionKind : uint64_t {
  // These values must stay equal to LLVM's, because they are compared with and written into
  // compile-unit attributes.
  NoDebug = 0,
  FullDebug = 1,
  LineTablesOnly = 2,
  DebugDirectivesOnly = 3,
};

// Levels 1 and 2 both mean line tables and 3 means full information; 0 and any other value mean
// none.
uint64_t NVPTXBackend::getDebugEmissionKind(const TargetBackendOptions &options) {
  switch (options.debugLevel) {
  case 1:
  case 2:
    return LineTablesOnly;
  case 3:
    return FullDebug;
  default:
    return NoDebug;
  }
}

// Passed to the cubin compilation in emitObject. Level 1 gives an empty name here, although
// getDebugEmissionKind maps it to line tables.
llvm::StringRef NVPTXBackend::getDebugEmissionKindName(const TargetBackendOptions &options) {
  switch (options.debugLevel) {
  case 2:
    return "line-tables";
  case 3:
    return "full";
  default:
    return "";
  }
}

const TargetTraits *NVPTXBackend::getTargetTraits() const { return getNVPTXTargetTraits(); }
bool NVPTXBackend::isGPU() const { return true; }
bool NVPTXBackend::usesDeviceKernels() const { return true; }
// Address space 3 is NVPTX's shared memory.
std::optional<unsigned> NVPTXBackend::getSharedAddressSpace() const { return 3; }
bool NVPTXBackend::isDefaultBackend() const { return false; }
bool NVPTXBackend::requiresFunctionOrder() const { return true; }
bool NVPTXBackend::requiresDeclarationOrder() const { return true; }

// Definitions first, in the order's positions, declarations after them. The
// comparator is not a strict order (two declarations, or a definition the
// map does not name, compare "before" each other); the list's merge sort
// copes with that, and its result is what compilers rely on.
void NVPTXBackend::sortFunctions(llvm::Module &module, const llvm::StringMap<unsigned> &order) const {
  module.getFunctionList().sort([&order](const llvm::Function &a, const llvm::Function &b) {
    bool aDeclared = a.isDeclaration(), bDeclared = b.isDeclaration();
    // With a declaration involved, the answer is false only when a is a declaration and b a
    // definition, which moves declarations to the back.
    if (aDeclared || bDeclared)
      return !aDeclared || bDeclared;
    auto aPosition = order.find(a.getName()), bPosition = order.find(b.getName());
    if (aPosition == order.end() || bPosition == order.end())
      return true;
    // With f at position 0 and g at 1, the list d, g, f, where d is a declaration, ends as f, g,
    // d.
    return aPosition->second < bPosition->second;
  });
}

// Works on a copy, so the change takes effect only through the returned value.
CodeGenConfig NVPTXBackend::adjustCodeGenConfig(CodeGenConfig config) const {
  config.first = 2;
  return config;
}

void NVPTXBackend::addSanitizerPasses(llvm::ModulePassManager &, const TargetBackendOptions &) const {}

// ptxas takes line information only through debug directives: a line-tables
// compile unit would make the code generator emit DWARF sections it rejects.
void NVPTXBackend::prepareMLIRModule(mlir::Operation *module, const TargetBackendOptions &options) const {
  // Full debug information and none at all leave the module as it is; only levels 1 and 2 go
  // further.
  if (getDebugEmissionKind(options) != LineTablesOnly)
    return;
  mlir::AttrTypeReplacer replacer;
  replacer.addReplacement([](mlir::Attribute attribute) -> std::optional<std::pair<mlir::Attribute, mlir::WalkResult>> {
    // Returning nullopt declines the attribute, so compile units of other kinds, and attributes
    // that are not compile units, are not replaced here.
    if (getDICompileUnitEmissionKind(attribute) != LineTablesOnly)
      return std::nullopt;
    // MLIR attributes are immutable, so changing the emission kind from 2 to 3 takes a new unit
    // built from the old one's fields. The producer may be null and then becomes an empty string.
    mlir::StringAttr producer = getDICompileUnitProducer(attribute);
    mlir::Attribute unit =
        makeDICompileUnit(getDICompileUnitSourceLanguage(attribute), getDICompileUnitFile(attribute),
                          producer ? producer.getValue() : llvm::StringRef(), getDICompileUnitIsOptimized(attribute),
                          DebugDirectivesOnly, getDICompileUnitNameTableKind(attribute));
    // If no new unit could be built, the old one stays in place.
    if (!unit)
      return std::nullopt;
    return std::make_pair(unit, mlir::WalkResult::advance());
  });
  // The walk covers the module and the operations nested in it, but replaces only inside their
  // locations; ordinary attributes and types are left alone.
  replacer.recursivelyReplaceElementsIn(module, /*replaceAttrs=*/false, /*replaceLocs=*/true, /*replaceTypes=*/false);
}

void NVPTXBackend::addTargetPasses(llvm::ModulePassManager &passes) const { passes.addPass(SetFunctionAttributes()); }

void NVPTXBackend::registerPassBuilderCallbacks(llvm::PassBuilder &builder) const {
  // Makes the pass available by name in textual pipelines. Returning false tells the parser that
  // this callback does not know the name, so others can be tried.
  builder.registerPipelineParsingCallback(
      [](llvm::StringRef name, llvm::ModulePassManager &passes, llvm::ArrayRef<llvm::PassBuilder::PipelineElement>) {
        if (name != SetFunctionAttributes::PipelineName)
          return false;
        passes.addPass(SetFunctionAttributes());
        return true;
      });
}

void NVPTXBackend::addTargetFunctionAttributes(llvm::Function &function) const {
  // The attribute promises the optimiser that the function never re-enters itself, directly or
  // through callees, so it must not be put on a recursive function.
  function.addFnAttr(llvm::Attribute::NoRecurse);
}

// Works in two stages: runCodeGen produces PTX text, then a cuda compilation device turns that
// text into a cubin for the requested CPU. A failure in code generation, the CPU check or device
// creation returns its error at once.
Result<BinaryBufferRef> NVPTXBackend::emitObject(llvm::Module &module, const CodeGenRequest &request) const {
  Result<BinaryBufferRef> ptx = runCodeGen(module, request, llvm::CodeGenFileType::AssemblyFile);
  if (!ptx)
    return ptx;

  // Without a target machine the name is empty and fails the check below. Only the prefix is
  // tested: "sm_90a" passes and "gfx900" is refused. PTX has been generated by then, so a code
  // generation error is reported ahead of a bad CPU name.
  llvm::StringRef cpu = request.targetMachine ? request.targetMachine->getTargetCPU() : llvm::StringRef();
  if (cpu.size() < 3 || !cpu.starts_with("sm_"))
    return makeErrorMessage("expected an NVIDIA SM target CPU (e.g. 'sm_90a') to compile PTX to a cubin, but got '" +
                            cpu + "'");

  Result<std::unique_ptr<Driver::CompilationDevice>> device = Driver::CompilationDevice::create("cuda", cpu);
  if (!device)
    return makeErrorMessage(llvm::Twine(device.errorText()) +
                            ", failed to create cuda compilation device to compile to cubin");
  // The device and the PTX go when this returns; the cubin is the caller's.
  return (*device)->compileFunction((*ptx)->data(), (*ptx)->size(), getDebugEmissionKindName(*request.options),
                                    static_cast<int32_t>(request.options->optLevel), /*gpuName=*/"");
}

} // namespace Q::PLIX

//===- tools/xelrt-plix-opt/main.cpp - Run the library's IR passes --------===//
//
// Reads an LLVM IR module, runs a textual new-pass-manager pipeline over it
// with every back end's pass names registered and the module verified after
// each pass, and prints the result. LLVM's own opt refuses modules aimed at
// AIR, so the Metal passes are tested through this driver.
//
//   xelrt-plix-opt -passes='function(plix-instruction-rewrite)' in.ll -o out.ll
//   xelrt-plix-opt -print-pointer-element-types in.ll
//   xelrt-plix-opt -passes=... -host-target in.ll | lli-22
//
//===----------------------------------------------------------------------===//
#include "DriverPasses.h"
#include "PrintElementTypes.h"

#include "PLIX/backends/TargetBackend.h"

#include "llvm/Analysis/CGSCCPassManager.h"
#include "llvm/Analysis/LoopAnalysisManager.h"
#include "llvm/CodeGen/CommandFlags.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/DiagnosticPrinter.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/MC/TargetRegistry.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/StandardInstrumentations.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/InitLLVM.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/TargetSelect.h"
#include "llvm/Support/ToolOutputFile.h"
#include "llvm/Target/TargetMachine.h"
#include "llvm/TargetParser/Host.h"

using namespace llvm;

namespace {

cl::opt<std::string> InputFile(cl::Positional, cl::desc("<input .ll or .bc>"), cl::init("-"));
cl::opt<std::string> OutputFile("o", cl::desc("Output file (default: standard output)"), cl::value_desc("file"),
                                cl::init("-"));
cl::opt<std::string> Pipeline("passes", cl::desc("Textual pass pipeline, as opt's -passes"),
                              cl::value_desc("pipeline"));
cl::opt<bool>
    PrintElementTypes("print-pointer-element-types",
                      cl::desc("After the passes, print the pointer element-type inference instead of the IR"));
cl::opt<bool> HostTarget("host-target",
                         cl::desc("After the passes, give the module the host's triple and data layout, so that "
                                  "lli can run it"));

// LLVM's code-generation flags, as opt and llc have them.
codegen::RegisterCodeGenFlags CodeGenFlags;

int fail(const Twine &message) {
  errs() << "xelrt-plix-opt: " << message << '\n';
  return 1;
}

bool verify(const Module &module, StringRef when) {
  std::string problems;
  raw_string_ostream stream(problems);
  if (!verifyModule(module, &stream))
    return true;
  errs() << "xelrt-plix-opt: the module does not verify " << when << ":\n" << problems;
  return false;
}

/// Host triple and data layout, from the host's target machine.
bool retargetToHost(Module &module) {
  Triple host(sys::getProcessTriple());
  std::string error;
  const Target *target = TargetRegistry::lookupTarget(host, error);
  if (!target) {
    errs() << "xelrt-plix-opt: no target for the host: " << error << '\n';
    return false;
  }
  std::unique_ptr<TargetMachine> machine(target->createTargetMachine(host, "", "", TargetOptions(), std::nullopt));
  if (!machine) {
    errs() << "xelrt-plix-opt: no target machine for the host\n";
    return false;
  }
  module.setTargetTriple(host);
  module.setDataLayout(machine->createDataLayout());
  return true;
}

/// Prints the passes' diagnostics and counts the errors, so that a pass
/// that reports an error still hands its module on: the driver verifies and
/// prints it, then fails.
struct CountingDiagnosticHandler : DiagnosticHandler {
  unsigned Errors = 0;
  bool handleDiagnostics(const DiagnosticInfo &info) override {
    DiagnosticPrinterRawOStream printer(errs());
    errs() << "xelrt-plix-opt: " << LLVMContext::getDiagnosticMessagePrefix(info.getSeverity()) << ": ";
    info.print(printer);
    errs() << '\n';
    Errors += info.getSeverity() == DS_Error;
    return true;
  }
};

} // namespace

int main(int argc, char **argv) {
  InitLLVM init(argc, argv);
  InitializeNativeTarget();
  cl::ParseCommandLineOptions(argc, argv, "the library's LLVM IR passes\n");

  LLVMContext context;
  auto handler = std::make_unique<CountingDiagnosticHandler>();
  CountingDiagnosticHandler &diagnostics = *handler;
  context.setDiagnosticHandler(std::move(handler));
  SMDiagnostic diagnostic;
  std::unique_ptr<Module> module = parseIRFile(InputFile, diagnostic, context);
  if (!module) {
    diagnostic.print(argv[0], errs());
    return 1;
  }
  if (!verify(*module, "as read"))
    return 1;

  LoopAnalysisManager loopAnalyses;
  FunctionAnalysisManager functionAnalyses;
  CGSCCAnalysisManager cgsccAnalyses;
  ModuleAnalysisManager moduleAnalyses;
  PassInstrumentationCallbacks instrumentation;
  StandardInstrumentations standard(context, /*DebugLogging=*/false, /*VerifyEach=*/true);
  standard.registerCallbacks(instrumentation, &moduleAnalyses);

  PassBuilder builder(/*TM=*/nullptr, PipelineTuningOptions(), std::nullopt, &instrumentation);
  for (const std::unique_ptr<Q::PLIX::TargetBackend> &backend : Q::PLIX::getTargetBackendRegistry())
    backend->registerPassBuilderCallbacks(builder);
  registerDriverPasses(builder);
  builder.registerModuleAnalyses(moduleAnalyses);
  builder.registerCGSCCAnalyses(cgsccAnalyses);
  builder.registerFunctionAnalyses(functionAnalyses);
  builder.registerLoopAnalyses(loopAnalyses);
  builder.crossRegisterProxies(loopAnalyses, functionAnalyses, cgsccAnalyses, moduleAnalyses);

  ModulePassManager passes;
  if (!Pipeline.empty())
    if (Error error = builder.parsePassPipeline(passes, Pipeline))
      return fail(toString(std::move(error)));
  passes.run(*module, moduleAnalyses);
  if (!verify(*module, "after the passes"))
    return 1;
  if (HostTarget && !retargetToHost(*module))
    return 1;

  std::error_code error;
  ToolOutputFile output(OutputFile, error, sys::fs::OF_TextWithCRLF);
  if (error)
    return fail("cannot open " + OutputFile + ": " + error.message());
  if (PrintElementTypes)
    printPointerElementTypes(*module, output.os());
  else
    module->print(output.os(), nullptr);
  output.keep();
  return diagnostics.Errors ? 1 : 0;
}

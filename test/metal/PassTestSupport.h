//===- test/metal/PassTestSupport.h - Modules for pass tests ----*- C++ -*-===//
#ifndef XELRT_TEST_METAL_PASSTESTSUPPORT_H
#define XELRT_TEST_METAL_PASSTESTSUPPORT_H

#include "llvm/AsmParser/Parser.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Q::PLIX::testing {

// Takes a pass test from textual IR to a checked result: the text is parsed into the caller's
// LLVMContext, which must outlive the module, and after the pass the verifier's verdict comes back
// as a string to compare with "". Instruction counts and a linked set of analysis managers serve
// tests that need them.
inline std::unique_ptr<llvm::Module> parseModule(llvm::LLVMContext &context, llvm::StringRef text) {
  llvm::SMDiagnostic diagnostic;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, diagnostic, context);
  if (!module) {
    std::string message;
    llvm::raw_string_ostream stream(message);
    diagnostic.print("test", stream);
    // This failure is non-fatal: the test continues and the caller receives null.
    ADD_FAILURE() << message;
  }
  return module;
}

/// The verifier's findings, empty when the module is well formed.
inline std::string verifierFindings(const llvm::Module &module) {
  std::string findings;
  llvm::raw_string_ostream stream(findings);
  if (!llvm::verifyModule(module, &stream))
    return "";
  // verifyModule returns true for a broken module, so the fallback text keeps one without a
  // message from comparing equal to "".
  return findings.empty() ? "broken module" : findings;
}

inline unsigned countInstructions(const llvm::Function &function) {
  unsigned count = 0;
  for (const llvm::BasicBlock &block : function)
    count += block.size();
  return count;
}

/// Analysis managers registered and cross-linked as opt does it.
struct PassAnalyses {
  llvm::LoopAnalysisManager loops;
  llvm::FunctionAnalysisManager functions;
  llvm::CGSCCAnalysisManager sccs;
  llvm::ModuleAnalysisManager modules;

  // The cross-registered proxies refer to these four members, so the struct must stay in place
  // while analyses are in use.
  PassAnalyses() {
    llvm::PassBuilder builder;
    builder.registerModuleAnalyses(modules);
    builder.registerCGSCCAnalyses(sccs);
    builder.registerFunctionAnalyses(functions);
    builder.registerLoopAnalyses(loops);
    builder.crossRegisterProxies(loops, functions, sccs, modules);
  }
};

} // namespace Q::PLIX::testing

#endif

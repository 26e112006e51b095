//===- tools/xelrt-plix-opt/DriverPasses.cpp - Names only the driver knows ===//
#include "DriverPasses.h"

#include "PLIX/backends/PointerRewriter.h"
#include "PLIX/backends/metal/InstructionRewritePass.h"
#include "PLIX/backends/metal/MetalModuleRewritePass.h"

#include "llvm/Passes/PassBuilder.h"

using namespace llvm;

void registerDriverPasses(PassBuilder &builder) {
  builder.registerPipelineParsingCallback(
      [](StringRef name, ModulePassManager &passes, ArrayRef<PassBuilder::PipelineElement>) {
        if (name == "plix-metal-module-rewrite") {
          passes.addPass(Q::PLIX::MetalModuleRewritePass());
          return true;
        }
        if (name == "plix-pointer-rewriter") {
          passes.addPass(Q::PLIX::PointerRewriter());
          return true;
        }
        return false;
      });
  builder.registerPipelineParsingCallback(
      [](StringRef name, FunctionPassManager &passes, ArrayRef<PassBuilder::PipelineElement>) {
        if (name == "plix-instruction-rewrite") {
          passes.addPass(Q::PLIX::InstructionRewritePass());
          return true;
        }
        return false;
      });
}

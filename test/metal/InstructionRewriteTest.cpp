//===- test/metal/InstructionRewriteTest.cpp - Analyses around the pass ---===//
#include "PassTestSupport.h"

#include "PLIX/backends/metal/InstructionRewritePass.h"

#include "llvm/Analysis/CGSCCPassManager.h"
#include "llvm/Analysis/CallGraph.h"
#include "llvm/Analysis/LoopAnalysisManager.h"
#include "llvm/Passes/PassBuilder.h"

using namespace llvm;
using namespace Q::PLIX;
using namespace Q::PLIX::testing;

namespace {

// Runs the Metal instruction rewrite over small modules and checks what it reports as preserved,
// because a wrong report lets later passes read stale results. The struct holds the four analysis
// managers, registered and linked through a PassBuilder, so that a change made by a function pass
// can reach cached module analyses. One test drives the pass through module pass managers that
// share those managers; the other calls it directly on one function and compares its report with a
// table.
struct Pipeline {
  // The managers refer to one another once the proxies are registered. Members are destroyed in
  // reverse order, so the module manager goes before the inner ones it reaches into; keep this
  // order.
  LoopAnalysisManager loops;
  FunctionAnalysisManager functions;
  CGSCCAnalysisManager sccs;
  ModuleAnalysisManager modules;
  PassBuilder builder;

  Pipeline() {
    builder.registerModuleAnalyses(modules);
    builder.registerCGSCCAnalyses(sccs);
    builder.registerFunctionAnalyses(functions);
    builder.registerLoopAnalyses(loops);
    builder.crossRegisterProxies(loops, functions, sccs, modules);
  }
};

// The pass erases the unused declarations of malloc and free even in a
// function that calls neither. The call graph cached before it holds nodes
// for them; reporting the function unchanged would keep that graph, and the
// printer after it would read the erased functions.
TEST(InstructionRewriteTest, ErasedDeclarationsInvalidateCachedModuleAnalyses) {
  LLVMContext context;
  std::unique_ptr<Module> module = parseModule(context, R"(
target triple = "air64-apple-macosx15.0.0"
declare ptr @malloc(i64)
declare void @free(ptr)
define void @kernel() {
  ret void
}
)");
  Pipeline pipeline;
  ModulePassManager passes;
  passes.addPass(RequireAnalysisPass<CallGraphAnalysis, Module>());
  passes.addPass(createModuleToFunctionPassAdaptor(InstructionRewritePass()));
  passes.run(*module, pipeline.modules);
  // getCachedResult never computes a result, so null here means that the graph was dropped, not
  // that it was built again.
  EXPECT_EQ(pipeline.modules.getCachedResult<CallGraphAnalysis>(*module), nullptr);

  std::string printed;
  raw_string_ostream out(printed);
  ModulePassManager printer;
  printer.addPass(CallGraphPrinterPass(out));
  printer.run(*module, pipeline.modules);

  EXPECT_EQ(module->getFunction("malloc"), nullptr);
  EXPECT_EQ(module->getFunction("free"), nullptr);
  EXPECT_EQ(verifierFindings(*module), "");
  EXPECT_EQ(printed.find("malloc"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("free"), std::string::npos) << printed;
}

TEST(InstructionRewriteTest, ReportsNothingPreservedOnlyWhenSomethingChanged) {
  // The flag says whether the pass must report a change. The last row, with no declaration and no
  // call, is the plain case where everything stays preserved.
  struct Case {
    const char *body;
    bool changed;
  } cases[] = {
      {"declare ptr @malloc(i64)\ndefine void @f() {\n  ret void\n}", true},
      {"define void @f() {\n  %p = call ptr @malloc(i64 4)\n  ret void\n}\n"
       "declare ptr @malloc(i64)",
       true},
      // A handled intrinsic whose result nobody reads stays.
      {"define void @f(<4 x i32> %v) {\n"
       "  %r = call i32 @llvm.vector.reduce.add.v4i32(<4 x i32> %v)\n  ret void\n}",
       false},
      {"define i32 @f(<4 x i32> %v) {\n"
       "  %r = call i32 @llvm.vector.reduce.add.v4i32(<4 x i32> %v)\n  ret i32 %r\n}",
       true},
      {"define void @f() {\n  ret void\n}", false},
  };
  for (const Case &test : cases) {
    LLVMContext context;
    std::unique_ptr<Module> module =
        parseModule(context, std::string("target triple = \"air64-apple-macosx15.0.0\"\n") + test.body);
    ASSERT_TRUE(module);
    Pipeline pipeline;
    // The pass is given one function but may also erase declarations elsewhere in the module, so
    // the check that follows verifies the whole module.
    PreservedAnalyses preserved = InstructionRewritePass().run(*module->getFunction("f"), pipeline.functions);
    EXPECT_EQ(!preserved.areAllPreserved(), test.changed) << test.body;
    EXPECT_EQ(verifierFindings(*module), "") << test.body;
  }
}

} // namespace

//===- test/backends/NVPTXBackendTest.cpp - PTX and cubins for NVIDIA GPUs ===//
//
// The NVPTX back end driven as a compiler drives it, with LLVM's real NVPTX
// code generator: function order, compile units in MLIR locations, the
// denormal pass under LLVM's own command-line option, PTX through FileCheck
// and cubins from the real ptxas read back by llvm-readelf-22.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/nvptx/NVPTXBackend.h"
#include "PLIX/backends/SaveTemps.h"
#include "PLIX/backends/SetFunctionAttributes.h"
#include "PLIX/lowering/DebugInfo.h"
#include "SampleKernels.h"
#include "TestCompiler.h"
#include "TestSupport.h"
#include "platform/plix/Registration.h"

#include "mlir/AsmParser/AsmParser.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/IR/Location.h"
#include "mlir/Parser/Parser.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/AsmParser/Parser.h"
#include "llvm/CodeGen/CommandFlags.h"
#include "llvm/IR/Module.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/SourceMgr.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Q;
using namespace Q::PLIX;
using namespace Q::PLIX::testing;

namespace {

// LLVM's code-generation options, registered as a compiler registers them
// before it parses its command line.
llvm::codegen::RegisterCodeGenFlags CodeGenFlags;

constexpr const char *NVPTX64 = "nvptx64-nvidia-cuda";
// The same path decides whether a test is skipped and, through VORLANT_NVPTX_COMPILER_PATH, which
// program the back end runs, so the two cannot disagree.
constexpr const char *Ptxas = "/usr/local/cuda/bin/ptxas";
constexpr const char *ReadElf = "/usr/lib/llvm-22/bin/llvm-readelf";

// A missing file and a file this user may not execute both answer false.
bool havePtxas() { return ::access(Ptxas, X_OK) == 0; }

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body;
// inside a helper it would leave only the helper and the test would go on.
#define REQUIRE_PTXAS()                                                                                                \
  if (!havePtxas())                                                                                                    \
  GTEST_SKIP() << "no ptxas at " << Ptxas << " (the CUDA toolkit is not installed here)"

/// LLVM's options as a compiler's command line gives them; the occurrences are
/// forgotten when it goes.
class GivenOptions {
public:
  // LLVM takes the first element as the program name and does not parse it. Without the
  // placeholder the first real option would be swallowed: one given option has to become an
  // argument count of 2.
  explicit GivenOptions(std::vector<const char *> arguments) {
    arguments.insert(arguments.begin(), "compiler");
    // With an error stream passed in, a bad option makes the parser return false instead of ending
    // the process, so it shows up as a test failure.
    EXPECT_TRUE(
        llvm::cl::ParseCommandLineOptions(static_cast<int>(arguments.size()), arguments.data(), "", &llvm::errs()));
  }
  // Option state is global to the process. Left in place, an option given by one test would count
  // as given in the next, and the tests that expect an untouched module would depend on their
  // order.
  ~GivenOptions() { llvm::cl::ResetAllOptionOccurrences(); }
};

// Returns null after recording a test failure with the parser's own diagnostic, so callers have to
// assert on the result before using it. The context must outlive the returned module.
std::unique_ptr<llvm::Module> parseIR(llvm::LLVMContext &context, llvm::StringRef text) {
  llvm::SMDiagnostic error;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, error, context);
  if (!module) {
    std::string message;
    llvm::raw_string_ostream out(message);
    error.print("test", out);
    ADD_FAILURE() << message;
  }
  return module;
}

// Names come in the order of the module's function list, declarations included; that order is what
// the sorting tests compare.
std::vector<std::string> functionNames(const llvm::Module &module) {
  std::vector<std::string> names;
  for (const llvm::Function &function : module)
    names.push_back(function.getName().str());
  return names;
}

// The function must exist in the module. The "<absent>" text keeps a missing attribute apart from
// one that is present with an empty value.
std::string functionAttribute(const llvm::Module &module, llvm::StringRef function, llvm::StringRef kind) {
  llvm::Attribute attribute = module.getFunction(function)->getFnAttribute(kind);
  return attribute.isValid() ? attribute.getValueAsString().str() : "<absent>";
}

// The cast is unchecked: it relies on the lookup for this triple answering with the NVPTX back
// end.
const NVPTXBackend &nvptx() { return static_cast<const NVPTXBackend &>(*selectBackend(NVPTX64)); }

// The requested order h, g, f is the reverse of the order in the text, and declarations stand
// between the definitions, so a sort that left the module alone would fail.
TEST(NVPTXBackend, SortFunctionsPutsDefinitionsInOrderAndDeclarationsAfter) {
  llvm::LLVMContext context;
  auto module = parseIR(context, R"(
declare void @ext_a()
define void @f() { ret void }
declare float @llvm.sqrt.f32(float)
define void @g() { ret void }
declare void @ext_b()
define void @h() { ret void }
)");
  ASSERT_TRUE(module);
  nvptx().sortFunctions(*module, {{"h", 0}, {"g", 1}, {"f", 2}});
  std::vector<std::string> names = functionNames(*module);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), (std::vector<std::string>{"h", "g", "f"}));
  std::vector<std::string> declarations(names.begin() + 3, names.end());
  // Sorted by name before comparing because only their place after the definitions is tested, not
  // their order among themselves.
  llvm::sort(declarations);
  EXPECT_EQ(declarations, (std::vector<std::string>{"ext_a", "ext_b", "llvm.sqrt.f32"}));

  // A definition the map does not name still comes before every declaration.
  auto unnamed = parseIR(context, R"(
declare void @ext()
define void @late() { ret void }
define void @first() { ret void }
)");
  ASSERT_TRUE(unnamed);
  // The definition "late" has no entry in the map. Only the last name is checked, which leaves the
  // order of "late" and "first" open.
  nvptx().sortFunctions(*unnamed, {{"first", 0}});
  EXPECT_EQ(functionNames(*unnamed).back(), "ext");
}

// Compile units of each debug level, in the compiler's own syntax: one
// line-tables unit on an operation, the same on a block argument inside a
// region, and a full unit that must stay as it is.
constexpr const char *LocatedModule = R"(
#lines = #qdi.compile_unit<sourceLanguage = 12, file = "k.py", producer = "plix", isOptimized = true, emissionKind = 2, nameTableKind = 1>
#full = #qdi.compile_unit<sourceLanguage = 12, file = "k.py", producer = "plix", isOptimized = true, emissionKind = 1, nameTableKind = 1>
module {
  "test.kernel"() ({
  ^bb0(%arg0: i32 loc(fused<#lines>["k.py":3:1])):
    "test.body"() : () -> () loc(fused<#full>["k.py":4:1])
  }) {unit = #lines} : () -> () loc(fused<#lines>["k.py":1:1])
}
)";

/// The emission kinds of every compile unit in the module's locations, in
/// walk order (nested operations first, then the operation and its blocks'
/// arguments).
std::vector<uint64_t> compileUnitKinds(mlir::Operation *module) {
  std::vector<uint64_t> kinds;
  auto collect = [&](mlir::Location location) {
    // Converted to a plain attribute so that the walk descends into it; the compile unit sits in
    // the metadata of a fused location, below the top level.
    mlir::Attribute attributeForm = mlir::LocationAttr(location);
    attributeForm.walk([&](mlir::Attribute attribute) {
      // A compile unit is recognised by having a file; the kind is read only from attributes that
      // pass this test.
      if (getDICompileUnitFile(attribute))
        kinds.push_back(getDICompileUnitEmissionKind(attribute));
    });
  };
  // The walk is post-order and includes the starting operation. From the kernel in LocatedModule
  // it yields the body's 1 first, then the kernel's own 2, then 2 for the block argument.
  module->walk([&](mlir::Operation *op) {
    collect(op->getLoc());
    // Block arguments are not operations, so the walk alone would miss their locations.
    for (mlir::Region &region : op->getRegions())
      for (mlir::Block &block : region)
        for (mlir::BlockArgument argument : block.getArguments())
          collect(argument.getLoc());
  });
  return kinds;
}

TEST(NVPTXBackend, LineTablesCompileUnitsBecomeDebugDirectivesOnly) {
  mlir::DialectRegistry registry;
  registerCompilerDialects(registry);
  mlir::MLIRContext context(registry);
  context.loadAllAvailableDialects();
  // The operations "test.kernel" and "test.body" belong to no registered dialect, and the parser
  // would reject them without this.
  context.allowUnregisteredDialects();
  // Levels 1 and 2 turn kind 2 into 3, while levels 0 and 3 leave it at 2. The full unit, kind 1,
  // keeps its value at all four levels.
  struct Case {
    unsigned debugLevel;
    std::vector<uint64_t> kinds; // the body, the kernel, its argument
  } cases[] = {{0, {1, 2, 2}}, {1, {1, 3, 3}}, {2, {1, 3, 3}}, {3, {1, 2, 2}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.debugLevel);
    // Parsed afresh for each level because prepareMLIRModule rewrites locations in place; a reused
    // module would start the next case with kind 3.
    mlir::OwningOpRef<mlir::ModuleOp> module = mlir::parseSourceString<mlir::ModuleOp>(LocatedModule, &context);
    ASSERT_TRUE(module);
    // The first operation of the module's body is the kernel. Starting there leaves the module's
    // own location out of the counted kinds.
    mlir::Operation *kernel = &module->getBody()->front();
    std::vector<uint64_t> before = compileUnitKinds(kernel);
    // Fixes the starting point, so that a later mismatch comes from prepareMLIRModule and not from
    // parsing.
    ASSERT_EQ(before, (std::vector<uint64_t>{1, 2, 2}));
    TargetBackendOptions options;
    options.debugLevel = c.debugLevel;
    nvptx().prepareMLIRModule(module->getOperation(), options);
    EXPECT_EQ(compileUnitKinds(kernel), c.kinds);
    // Only locations change: the same unit held as an attribute stays.
    EXPECT_EQ(getDICompileUnitEmissionKind(kernel->getAttr("unit")), 2u);
  }
  // Everything but the emission kind is kept.
  mlir::OwningOpRef<mlir::ModuleOp> module = mlir::parseSourceString<mlir::ModuleOp>(LocatedModule, &context);
  ASSERT_TRUE(module);
  TargetBackendOptions options;
  options.debugLevel = 2;
  nvptx().prepareMLIRModule(module->getOperation(), options);
  auto fused = llvm::cast<mlir::FusedLoc>(module->getBody()->front().getLoc());
  // Attributes are uniqued within a context, so parsing the expected text gives the same object
  // when every field agrees. The text differs from #lines only in emissionKind, 3 instead of 2.
  EXPECT_EQ(fused.getMetadata(),
            mlir::parseAttribute("#qdi.compile_unit<sourceLanguage = 12, file = \"k.py\", producer = \"plix\", "
                                 "isOptimized = true, emissionKind = 3, nameTableKind = 1>",
                                 &context));
}

TEST(NVPTXBackend, DebugNamesAndKindsFollowTheDebugLevel) {
  // Indexed by debug level. Levels 1 and 2 share kind 2, and only the name tells them apart: empty
  // for level 1, "line-tables" for level 2.
  const std::pair<uint64_t, const char *> expected[] = {{0, ""}, {2, ""}, {2, "line-tables"}, {1, "full"}};
  for (unsigned level = 0; level < 4; ++level) {
    TargetBackendOptions options;
    options.debugLevel = level;
    EXPECT_EQ(NVPTXBackend::getDebugEmissionKind(options), expected[level].first) << level;
    EXPECT_EQ(NVPTXBackend::getDebugEmissionKindName(options), expected[level].second) << level;
  }
}

// Four starting states: no denormal attribute at all, the 32-bit mode already set, only the
// general mode set, and a 32-bit mode that overrides a different general one.
constexpr const char *DenormalFunctions = R"(
define float @ieee(float %x) { ret float %x }
define float @already(float %x) #0 { ret float %x }
define float @general(float %x) #1 { ret float %x }
define float @positive(float %x) #2 { ret float %x }
attributes #0 = { "denormal-fp-math-f32"="preserve-sign,preserve-sign" }
attributes #1 = { "denormal-fp-math"="preserve-sign,preserve-sign" }
attributes #2 = { "denormal-fp-math"="ieee,ieee" "denormal-fp-math-f32"="positive-zero,positive-zero" }
)";

/// Runs "plix-set-function-attrs" from a textual pipeline, as a compiler that
/// registered every back end's names does.
void runSetFunctionAttributes(llvm::Module &module) {
  llvm::PassBuilder builder;
  // Several back ends may register the same pass name. PassBuilder stops at the first callback
  // that accepts a name, so the pass is still added once.
  for (const std::unique_ptr<TargetBackend> &backend : getTargetBackendRegistry())
    backend->registerPassBuilderCallbacks(builder);
  // The managers are declared from loop to module so that they are destroyed in the reverse order;
  // the outer ones hold references to the inner ones.
  llvm::LoopAnalysisManager loops;
  llvm::FunctionAnalysisManager functions;
  llvm::CGSCCAnalysisManager sccs;
  llvm::ModuleAnalysisManager modules;
  builder.registerModuleAnalyses(modules);
  builder.registerCGSCCAnalyses(sccs);
  builder.registerFunctionAnalyses(functions);
  builder.registerLoopAnalyses(loops);
  builder.crossRegisterProxies(loops, functions, sccs, modules);
  llvm::ModulePassManager passes;
  // An llvm::Error converts to true on failure. Testing a success value this way also marks it as
  // checked, which LLVM requires before it is destroyed.
  ASSERT_FALSE(bool(builder.parsePassPipeline(passes, "plix-set-function-attrs")));
  passes.run(module, modules);
}

TEST(SetFunctionAttributes, ChangesNothingWhenTheOptionWasNotGiven) {
  // The option exists (LLVM's code-generation flags are registered) with its
  // default value; only giving it counts.
  ASSERT_TRUE(llvm::cl::getRegisteredOptions().count("denormal-fp-math-f32"));
  llvm::LLVMContext context;
  auto module = parseIR(context, DenormalFunctions);
  ASSERT_TRUE(module);
  runSetFunctionAttributes(*module);
  EXPECT_EQ(functionAttribute(*module, "ieee", "denormal-fp-math-f32"), "<absent>");
  // This function carries an explicit 32-bit mode, so a pass that overwrote existing attributes
  // would show here, while "ieee" shows one that added them.
  EXPECT_EQ(functionAttribute(*module, "positive", "denormal-fp-math-f32"), "positive-zero,positive-zero");
}

TEST(SetFunctionAttributes, CarriesTheGivenModeIntoEveryFunction) {
  // A function is rewritten when its effective 32-bit mode differs from the given one. With
  // "ieee", the function "general" falls back to its general preserve-sign, so it gains
  // "ieee,ieee" for 32 bits and keeps the general attribute. The function "ieee" already behaves
  // that way by default and gains nothing.
  struct Case {
    const char *given;
    const char *function;
    const char *f32;     // "denormal-fp-math-f32" afterwards
    const char *general; // "denormal-fp-math" afterwards
  } cases[] = {
      {"preserve-sign", "ieee", "preserve-sign,preserve-sign", "<absent>"},
      {"preserve-sign", "already", "preserve-sign,preserve-sign", "<absent>"},
      // Its 32-bit mode is already preserve-sign through the general mode.
      {"preserve-sign", "general", "<absent>", "preserve-sign,preserve-sign"},
      {"preserve-sign", "positive", "preserve-sign,preserve-sign", "ieee,ieee"},
      {"ieee", "ieee", "<absent>", "<absent>"},
      {"ieee", "general", "ieee,ieee", "preserve-sign,preserve-sign"},
      {"dynamic", "positive", "dynamic,dynamic", "ieee,ieee"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.given) + " " + c.function);
    std::string argument = std::string("-denormal-fp-math-f32=") + c.given;
    // Lives for one iteration: the option is in force while the pass runs and is forgotten before
    // the next case parses its own.
    GivenOptions given({argument.c_str()});
    llvm::LLVMContext context;
    auto module = parseIR(context, DenormalFunctions);
    ASSERT_TRUE(module);
    // Attribute lists are immutable, so this copy keeps the state from before the pass even though
    // the function is changed later.
    llvm::AttributeList before = module->getFunction(c.function)->getAttributes();
    runSetFunctionAttributes(*module);
    EXPECT_EQ(functionAttribute(*module, c.function, "denormal-fp-math-f32"), c.f32);
    EXPECT_EQ(functionAttribute(*module, c.function, "denormal-fp-math"), c.general);
    // The letter 'p' selects preserve-sign, the one given mode that "general" already has; under
    // "ieee" the same function must change. Comparing the whole list also catches an attribute
    // added elsewhere on the function.
    if (llvm::StringRef(c.function) == "already" || (llvm::StringRef(c.function) == "general" && c.given[0] == 'p'))
      EXPECT_EQ(module->getFunction(c.function)->getAttributes(), before) << "a function already in the mode is kept";
  }
}

#ifdef XELRT_PLIX_OPT
// An opt-like driver that registers LLVM's code-generation flags and every
// back end's pass names, with the option on its command line or not.
TEST(SetFunctionAttributes, FromADriversCommandLine) {
  TempDirectory dir;
  std::string input = dir.file("functions.ll");
  writeFile(input, DenormalFunctions);
  // The option is parsed in a child process, so it leaves the option state of this process alone.
  ChildResult given =
      runProgram(XELRT_PLIX_OPT, {"-passes=plix-set-function-attrs", "-denormal-fp-math-f32=preserve-sign", input});
  ASSERT_EQ(given.exitCode, 0) << given.output;
  // Attribute group numbers are not fixed, so each is captured at its function and reused to find
  // its group. CHECK-DAG accepts the lines in whatever order they are printed. An empty result
  // from fileCheck means a match.
  EXPECT_EQ(fileCheck(given.output, R"(
CHECK-DAG: define float @ieee(float %x) #[[IEEE:[0-9]+]]
CHECK-DAG: define float @positive(float %x) #[[POSITIVE:[0-9]+]]
CHECK-DAG: attributes #[[IEEE]] = { "denormal-fp-math-f32"="preserve-sign,preserve-sign" }
CHECK-DAG: attributes #[[POSITIVE]] = { "denormal-fp-math"="ieee,ieee" "denormal-fp-math-f32"="preserve-sign,preserve-sign" }
)"),
            "");
  ChildResult plain = runProgram(XELRT_PLIX_OPT, {"-passes=plix-set-function-attrs", input});
  ASSERT_EQ(plain.exitCode, 0) << plain.output;
  // The brace directly after the parameter list shows that "ieee" has no attribute group.
  EXPECT_EQ(fileCheck(plain.output, R"(
CHECK: define float @ieee(float %x) {
CHECK: attributes #{{[0-9]+}} = { "denormal-fp-math"="ieee,ieee" "denormal-fp-math-f32"="positive-zero,positive-zero" }
)"),
            "");
}
#endif

TEST(SetFunctionAttributes, NamesAndPipeline) {
  llvm::PassBuilder builder;
  nvptx().registerPassBuilderCallbacks(builder);
  llvm::ModulePassManager passes;
  // One name is longer than the registered one and the next is a prefix of it. Both must be
  // refused, so names are matched whole.
  EXPECT_TRUE(bool(builder.parsePassPipeline(passes, "plix-set-function-attrs-x")));
  EXPECT_TRUE(bool(builder.parsePassPipeline(passes, "plix-set-function")));
  ASSERT_FALSE(bool(builder.parsePassPipeline(passes, "plix-set-function-attrs")));
  std::string printed;
  llvm::raw_string_ostream out(printed);
  // The callback hands back the class name it receives, so the text shows that name and not the
  // pipeline name. A single entry also proves that the two refused names added nothing.
  passes.printPipeline(out, [](llvm::StringRef name) { return name; });
  EXPECT_EQ(printed, "PLIX::SetFunctionAttributes");

  llvm::ModulePassManager targetPasses;
  nvptx().addTargetPasses(targetPasses);
  // The stream keeps appending to the same string; without this the second pipeline's text would
  // follow the first.
  printed.clear();
  targetPasses.printPipeline(out, [](llvm::StringRef name) { return name; });
  EXPECT_EQ(printed, "PLIX::SetFunctionAttributes");

  // Nothing changed is still reported as nothing preserved.
  llvm::LLVMContext context;
  llvm::Module empty("empty", context);
  llvm::ModuleAnalysisManager analyses;
  EXPECT_FALSE(SetFunctionAttributes().run(empty, analyses).areAllPreserved());
}

// The path of the external compiler is passed through the process environment, so it is cleared on
// both sides of a test: a value from the caller or from an earlier test must not choose the
// program. GoogleTest builds a new fixture for each test, which starts the call count at zero
// again.
class NVPTXCompilation : public ::testing::Test {
protected:
  void SetUp() override { ::unsetenv("VORLANT_NVPTX_COMPILER_PATH"); }
  void TearDown() override { ::unsetenv("VORLANT_NVPTX_COMPILER_PATH"); }

  /// A compiler for \p cpu with the kernel module, sorted and given the
  /// target passes, as a compiler prepares it for emission.
  std::unique_ptr<llvm::Module> prepare(TestCompiler &compiler) {
    auto module = parseIR(compiler.context(), NVPTXSaxpyKernel);
    if (!module)
      return nullptr;
    // Triple and data layout are taken from the target machine that will emit the code, since the
    // code generator expects the module to agree with it.
    module->setTargetTriple(compiler.targetMachine().getTargetTriple());
    module->setDataLayout(compiler.targetMachine().createDataLayout());
    const TargetBackend &backend = compiler.backend();
    EXPECT_TRUE(backend.requiresFunctionOrder() && backend.requiresDeclarationOrder());
    // Declarations have no body to compile, so only definitions receive the target attributes.
    for (llvm::Function &function : *module)
      if (!function.isDeclaration())
        backend.addTargetFunctionAttributes(function);
    // The kernel gets position 0 and its helpers follow, which is the order the PTX test looks for
    // in the output.
    backend.sortFunctions(*module, {{"xelrt_saxpy", 0}, {"scale", 1}, {"offset", 2}});
    // The target passes read LLVM's command-line options when they run, so a test that gives an
    // option must do so before calling prepare.
    llvm::ModulePassManager passes;
    backend.addTargetPasses(passes);
    llvm::ModuleAnalysisManager analyses;
    // Module analyses are enough, without proxies to the inner managers, because the NVPTX target
    // pipeline consists of one module pass.
    llvm::PassBuilder().registerModuleAnalyses(analyses);
    passes.run(*module, analyses);
    return module;
  }

  std::unique_ptr<TestCompiler> compilerFor(llvm::StringRef cpu) {
    Result<std::unique_ptr<TestCompiler>> compiler = TestCompiler::create(NVPTX64, cpu);
    // A failed creation is recorded with its message and becomes null, so callers assert on the
    // pointer.
    if (!compiler) {
      ADD_FAILURE() << compiler.errorText();
      return nullptr;
    }
    return compiler.takeValue();
  }

  /// emitObject with a request whose onObject must never run.
  Result<BinaryBufferRef> emitObject(TestCompiler &compiler, llvm::Module &module) {
    // Passes the object through unchanged, so an unexpected call shows up in the count and not as
    // some other failure.
    auto onObject = [&](BinaryBufferRef &&object, llvm::StringRef) -> Result<BinaryBufferRef> {
      ++onObjectCalls;
      return std::move(object);
    };
    mlir::Location location = mlir::FileLineColLoc::get(&compiler.mlirContext(), "kernel.py", 1, 1);
    return compiler.backend().emitObject(module, compiler.makeRequest(location, 0, onObject));
  }

  unsigned onObjectCalls = 0;
};

TEST_F(NVPTXCompilation, PTXIsSavedAndFlushesDenormalsOnlyWhenAsked) {
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "preserve-sign" : "option not given");
    // Being optional, it parses an option in the second round only, and it stays alive until the
    // end of the round, covering both the passes and the emission.
    std::optional<GivenOptions> given;
    if (flush)
      given.emplace(std::vector<const char *>{"-denormal-fp-math-f32=preserve-sign"});
    auto compiler = compilerFor("sm_80");
    ASSERT_TRUE(compiler);
    auto module = prepare(*compiler);
    ASSERT_TRUE(module);
    EXPECT_EQ(functionNames(*module)[0], "xelrt_saxpy");

    TempDirectory dir;
    compiler->options().saveTempsPrefix = dir.file("kernel");
    mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());
    Result<BinaryBufferRef> ptx = compiler->backend().emitAssembly(*module, compiler->makeRequest(location, 0, {}));
    ASSERT_TRUE(ptx) << ptx.errorText();
    llvm::StringRef text = (*ptx)->bytes();
    // The file name depends on the PTX bytes as well as on prefix and suffix, so it can be worked
    // out only after emission.
    std::string saved = getSaveTempsFileName(dir.file("kernel"), ".ptx",
                                             llvm::ArrayRef<uint8_t>((*ptx)->bytes().bytes_begin(), (*ptx)->size()));
    EXPECT_EQ(readFile(saved), text.str());
    EXPECT_EQ(dir.list().size(), 1u);
    // The kernel comes first in the PTX, its helpers after it in the order given.
    EXPECT_EQ(fileCheck(text, R"(
CHECK: .target sm_80
CHECK: .entry xelrt_saxpy
CHECK: .func {{.*}}scale
CHECK: .func {{.*}}offset
)"),
              "");
    // The ".ftz" suffix marks PTX instructions that flush denormals to zero. It must be present
    // exactly when the option was given, so both directions are tested.
    EXPECT_EQ(text.contains(".ftz"), flush) << text.str();
  }
}

TEST_F(NVPTXCompilation, CubinsForEachArchitecture) {
  REQUIRE_PTXAS();
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", Ptxas, 1);
  for (const char *cpu : {"sm_75", "sm_80", "sm_90a"}) {
    SCOPED_TRACE(cpu);
    auto compiler = compilerFor(cpu);
    ASSERT_TRUE(compiler);
    auto module = prepare(*compiler);
    ASSERT_TRUE(module);
    Result<BinaryBufferRef> cubin = emitObject(*compiler, *module);
    ASSERT_TRUE(cubin) << cubin.errorText();
    // The caller must hold the only reference to the buffer.
    EXPECT_EQ((*cubin)->useCount(), 1);
    TempDirectory dir;
    writeFile(dir.file("kernel.cubin"), (*cubin)->bytes());
    ChildResult elf = runProgram(ReadElf, {"--file-header", "--symbols", dir.file("kernel.cubin")});
    ASSERT_EQ(elf.exitCode, 0) << elf.output;
    std::string architecture = llvm::StringRef(cpu).take_front(5).str(); // sm_90a reads as sm_90
    // The checks must match in this order: the file header with machine and architecture flags,
    // then the kernel as a global function in the symbol table.
    EXPECT_EQ(fileCheck(elf.output, "CHECK: Machine: NVIDIA CUDA architecture\nCHECK: Flags: {{.*}}, " + architecture +
                                        "\nCHECK: FUNC GLOBAL {{.*}} xelrt_saxpy\n"),
              "");
  }
  EXPECT_EQ(onObjectCalls, 0u);
}

TEST_F(NVPTXCompilation, PtxasGetsTheDebugAndOptimisationArguments) {
  REQUIRE_PTXAS();
  TempDirectory dir;
  std::string record = dir.file("arguments");
  // The script relies on the argument order the back end uses: input first, "-o" second, cubin
  // third. Dropping those three leaves just the flags, free of temporary paths, to be recorded.
  std::string wrapper = dir.file("ptxas");
  // Records its arguments after the input and "-o <cubin>", then runs ptxas.
  writeFile(wrapper, "#!/bin/sh\ninput=$1 cubin=$3\nshift 3\necho \"$*\" >> '" + record + "'\nexec " + Ptxas +
                         " \"$input\" -o \"$cubin\" \"$@\"\n");
  ::chmod(wrapper.c_str(), 0700);
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", wrapper.c_str(), 1);
  // Optimisation level 3 becomes 4 for ptxas, while 0 to 2 pass unchanged. Debug level 2 adds line
  // information. Debug level 3 adds -g and forces level 0 even though 3 was asked for. Debug level
  // 1 adds nothing.
  struct Case {
    unsigned debugLevel, optLevel;
    const char *arguments;
  } cases[] = {
      {0, 0, "--gpu-name=sm_80 --opt-level=0"},    {0, 1, "--gpu-name=sm_80 --opt-level=1"},
      {0, 2, "--gpu-name=sm_80 --opt-level=2"},    {0, 3, "--gpu-name=sm_80 --opt-level=4"},
      {1, 3, "--gpu-name=sm_80 --opt-level=4"},    {2, 2, "--gpu-name=sm_80 --generate-line-info --opt-level=2"},
      {3, 3, "--gpu-name=sm_80 -g --opt-level=0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    ::unlink(record.c_str());
    auto compiler = compilerFor("sm_80");
    ASSERT_TRUE(compiler);
    // Set before emission, because the back end builds the ptxas arguments from these options.
    compiler->options().debugLevel = c.debugLevel;
    compiler->options().optLevel = c.optLevel;
    auto module = prepare(*compiler);
    ASSERT_TRUE(module);
    Result<BinaryBufferRef> cubin = emitObject(*compiler, *module);
    ASSERT_TRUE(cubin) << cubin.errorText();
    // The script appends to a record that is deleted before each case, so exactly one line also
    // proves that ptxas ran once.
    EXPECT_EQ(readFile(record), std::string(c.arguments) + "\n");
  }
  EXPECT_EQ(onObjectCalls, 0u);
}

TEST_F(NVPTXCompilation, RefusedTargetsAndFailedSteps) {
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", Ptxas, 1);
  const std::string expected = "expected an NVIDIA SM target CPU (e.g. 'sm_90a') to compile PTX to a cubin, but got '";
  struct Case {
    const char *cpu;
    std::string error; // a prefix
  } cases[] = {
      {"gfx90a", expected + "gfx90a'"},
      {"", expected + "'"},
      {"sm90", expected + "sm90'"},
      // ptxas 13 no longer compiles for sm_70: its own message comes back.
      {"sm_70", "ptxas compilation failed. Log:\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cpu);
    if (llvm::StringRef(c.cpu) == "sm_70" && !havePtxas())
      continue; // the others never reach ptxas
    // A compiler is created even for an unknown or empty CPU name; the refusal has to come from
    // emitObject.
    auto compiler = compilerFor(c.cpu);
    ASSERT_TRUE(compiler);
    auto module = prepare(*compiler);
    ASSERT_TRUE(module);
    Result<BinaryBufferRef> cubin = emitObject(*compiler, *module);
    ASSERT_FALSE(cubin);
    // Messages ending in a quote are complete and are compared exactly. The ptxas failure ends
    // with a log that depends on the tool, so only its beginning is compared.
    if (c.error.back() == '\'')
      EXPECT_EQ(cubin.errorText(), c.error);
    else
      EXPECT_TRUE(llvm::StringRef(cubin.errorText()).starts_with(c.error)) << cubin.errorText();
  }
  EXPECT_EQ(onObjectCalls, 0u);
}

// The fault of an external compiler that succeeds without a cubin, through
// the back end: an error, never an empty cubin.
TEST_F(NVPTXCompilation, ACompilerThatWritesNothingIsAnError) {
  TempDirectory dir;
  std::string silent = dir.file("ptxas");
  // Exits with success and creates no output file, so the exit code alone would look like a good
  // compilation. The real ptxas is not needed here.
  writeFile(silent, "#!/bin/sh\nexit 0\n");
  ::chmod(silent.c_str(), 0700);
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", silent.c_str(), 1);
  auto compiler = compilerFor("sm_80");
  ASSERT_TRUE(compiler);
  auto module = prepare(*compiler);
  ASSERT_TRUE(module);
  Result<BinaryBufferRef> cubin = emitObject(*compiler, *module);
  ASSERT_FALSE(cubin);
  EXPECT_STREQ(cubin.errorText(), "ptxas compilation failed: ptxas exited with code 0 but wrote no CUBIN");
  EXPECT_EQ(onObjectCalls, 0u);
}

TEST_F(NVPTXCompilation, CodeGeneratorErrorsGainTheirSuffix) {
  auto compiler = compilerFor("sm_80");
  ASSERT_TRUE(compiler);
  // Left empty because the replaced code generator fails without looking at it.
  llvm::Module module("m", compiler->context());
  // The empty message shows that the suffix is appended regardless, giving ", llc failed to
  // codegen LLVM IR to object code".
  for (const char *message : {"out of registers", ""}) {
    auto failing = [&](llvm::Module &, BinaryBufferOStream &, llvm::CodeGenFileType type) -> Result<void> {
      // Although an object is requested, the code generator is asked for assembly: PTX text is
      // produced first and only then handed to ptxas.
      EXPECT_EQ(type, llvm::CodeGenFileType::AssemblyFile);
      return makeErrorMessage(message);
    };
    // Built by hand, unlike in the other tests, so that emitCode can be replaced. The failing
    // lambda is declared earlier and outlives the call that uses it.
    CodeGenRequest request{&compiler->options(), &compiler->targetMachine(),
                           mlir::UnknownLoc::get(&compiler->mlirContext())};
    request.emitCode = failing;
    Result<BinaryBufferRef> cubin = compiler->backend().emitObject(module, request);
    ASSERT_FALSE(cubin);
    EXPECT_EQ(cubin.errorText(), std::string(message) + ", llc failed to codegen LLVM IR to object code");
  }
}

} // namespace

//===- test/backends/AMDGPUBackendTest.cpp - AMD GPU device libraries -----===//
//
// The AMDGPU back end links ROCm's device libraries from "/opt/rocm". A fake
// installation is built from the .ll sources beside this file with
// llvm-as-22 when the tests start, and mounted at "/opt/rocm" in a mount
// namespace private to this process (the library has no other way to be
// pointed at it). Where namespaces are refused, the tests that need the
// installation skip and say why. Objects are made by LLVM's AMDGPU code
// generator, linked by ld.lld-22 and read by llvm-readelf-22.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/amdgpu/AMDGPUBackend.h"
#include "MountNamespace.h"
#include "PLIX/backends/CodeGenRequest.h"
#include "TestCompiler.h"
#include "TestSupport.h"

#include "mlir/IR/Diagnostics.h"
#include "mlir/IR/Location.h"

#include "llvm/AsmParser/Parser.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/SourceMgr.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Q;
using namespace Q::PLIX;
using namespace Q::PLIX::testing;

namespace {

constexpr const char *AMDGCN = "amdgcn-amd-amdhsa";
constexpr const char *LlvmAs = "/usr/lib/llvm-22/bin/llvm-as";
constexpr const char *ReadElf = "/usr/lib/llvm-22/bin/llvm-readelf";
constexpr const char *Lld = "/usr/lib/llvm-22/bin/ld.lld";
constexpr const char *LinkFailure = "failed to link AMD-specific bitcode libraries";

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and so has
// to expand in the test body itself. It is an unbraced if, so use it as a statement of its own,
// ahead of the first mount.
#define REQUIRE_PRIVATE_MOUNTS()                                                                                       \
  if (!privateMountsRefusal().empty())                                                                                 \
  GTEST_SKIP() << "a fake ROCm installation cannot be mounted at /opt/rocm: " << privateMountsRefusal()

/// The fake installations, built once per process: a complete one and the
/// broken variants, each a folder that can be mounted at "/opt/rocm".
class FakeROCm {
public:
  // A function-local static: the trees are assembled on the first call and shared by the tests
  // that follow in this process. A test that skips before calling this does not run llvm-as at
  // all.
  static FakeROCm &get() {
    static FakeROCm trees;
    return trees;
  }
  std::string complete() const { return root.file("complete"); }
  std::string withoutOckl() const { return root.file("without-ockl"); }
  std::string ocmlNotBitcode() const { return root.file("ocml-not-bitcode"); }
  std::string noBitcodeFolder() const { return root.file("no-bitcode-folder"); }
  // Empty when each llvm-as run succeeded. The constructor has no result to return, so this is
  // checked before a tree is mounted.
  const std::string &error() const { return problem; }

private:
  // Fills three trees with the same five libraries, except for the one library that a variant
  // leaves out or spoils. The fourth tree holds no libraries and is made after the loop.
  FakeROCm() {
    const char *libraries[] = {"ocml", "ockl", "asanrtl", "opencl", "hip"};
    for (const char *variant : {"complete", "without-ockl", "ocml-not-bitcode"}) {
      std::string bitcode = root.file(variant) + "/amdgcn/bitcode";
      llvm::sys::fs::create_directories(bitcode);
      for (llvm::StringRef library : libraries) {
        std::string output = bitcode + "/" + library.str() + ".bc";
        // One variant has no ockl.bc at all and the next has an ocml.bc made of plain text, so a
        // missing file and an unreadable one can be told apart by their diagnostics.
        if (llvm::StringRef(variant) == "without-ockl" && library == "ockl")
          continue;
        if (llvm::StringRef(variant) == "ocml-not-bitcode" && library == "ocml") {
          writeFile(output, "this is not bitcode\n");
          continue;
        }
        std::string source = std::string(ROCM_SOURCES) + "/" + library.str() + ".ll";
        ChildResult assembled = runProgram(LlvmAs, {source, "-o", output});
        // A failure is added to the text and the loop goes on, so error() names each source that
        // did not assemble and not just the first.
        if (assembled.exitCode != 0)
          problem += "llvm-as-22 " + source + ": " + assembled.output;
      }
    }
    // Only the parent folder exists here, so the lookup fails on the bitcode directory itself and
    // not on a library inside it.
    llvm::sys::fs::create_directories(root.file("no-bitcode-folder") + "/amdgcn");
  }
  TempDirectory root;
  std::string problem;
};

/// A gfx942 kernel that calls one ocml and one ockl function.
constexpr const char *KernelModule = R"(
declare float @__ocml_sqrt_f32(float)
declare i64 @__ockl_get_local_id(i32)
define amdgpu_kernel void @xelrt_sqrt(ptr addrspace(1) %p) #0 {
  %id = call i64 @__ockl_get_local_id(i32 0)
  %q = getelementptr float, ptr addrspace(1) %p, i64 %id
  %v = load float, ptr addrspace(1) %q
  %s = call float @__ocml_sqrt_f32(float %v)
  store float %s, ptr addrspace(1) %q
  ret void
}
attributes #0 = { sanitize_address }
)";

// Gives each test a gfx942 compiler and the steps that take a kernel from text through
// linkDeviceLibraries and emitObject to ld.lld. When a library link fails, the Result carries one
// fixed text, while the actual cause arrives as an MLIR diagnostic; that is why the fixture
// gathers diagnostics in reported.
class AMDGPUDeviceLibraries : public ::testing::Test {
protected:
  void SetUp() override {
    Result<std::unique_ptr<TestCompiler>> created = TestCompiler::create(AMDGCN, "gfx942");
    ASSERT_TRUE(created) << created.errorText();
    compiler = created.takeValue();
    EXPECT_EQ(compiler->backend().getName(), "amdgpu");
    // Returning success marks the diagnostic as handled, so MLIR passes it to no other handler and
    // the expected errors of the failure tests stay out of the output.
    diagnostics.emplace(&compiler->mlirContext(), [this](mlir::Diagnostic &diagnostic) {
      reported += diagnostic.str() + "\n";
      return mlir::success();
    });
  }

  /// Mounts \p tree at "/opt/rocm" (nothing there when empty).
  void useInstallation(llvm::StringRef tree) {
    // Checked before mounting, so a library that did not assemble shows up with llvm-as's own
    // message and not as a puzzling link failure later.
    ASSERT_EQ(FakeROCm::get().error(), "");
    ASSERT_EQ(mountAt("/opt/rocm", tree), "");
  }

  // Parses the text into the compiler's LLVM context. Text that does not parse is recorded as a
  // test failure and gives null, so callers assert on the result before using it.
  std::unique_ptr<llvm::Module> kernelModule(llvm::StringRef text = KernelModule) {
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, error, compiler->context());
    if (!module) {
      ADD_FAILURE() << error.getMessage().str();
      return nullptr;
    }
    // The kernel texts name neither a triple nor a data layout. Both come from the target machine,
    // because LLVM's code generator needs the module's layout to agree with its own.
    module->setTargetTriple(compiler->targetMachine().getTargetTriple());
    module->setDataLayout(compiler->targetMachine().createDataLayout());
    return module;
  }

  Result<void> link(llvm::Module &module, uint8_t sanitizers = 0) {
    // A copy, so the sanitizer bits set for one link do not stay behind in the compiler's options.
    TargetBackendOptions options = compiler->options();
    options.sanitizers = sanitizers;
    return compiler->backend().linkDeviceLibraries(location(), module, options);
  }

  // The file name comes back in the name of the object: kernel.py with the number 0 gives the
  // kernel.py0 that emitObject checks.
  mlir::Location location() { return mlir::FileLineColLoc::get(&compiler->mlirContext(), "kernel.py", 7, 1); }

  /// The default emitObject's object, written to \p path.
  void emitObject(llvm::Module &module, const std::string &path) {
    std::string name;
    // Runs inside the back end's emitObject, which passes it the object and its name. The bytes
    // are saved here, and the reference is handed back because whatever the callback returns
    // becomes the result of emitObject.
    auto keep = [&](BinaryBufferRef &&object, llvm::StringRef objectName) -> Result<BinaryBufferRef> {
      name = objectName.str();
      writeFile(path, object->bytes());
      return std::move(object);
    };
    Result<BinaryBufferRef> object = compiler->backend().emitObject(module, compiler->makeRequest(location(), 0, keep));
    ASSERT_TRUE(object) << object.errorText();
    EXPECT_EQ(name, "kernel.py0");
  }

  /// ld.lld-22 -shared with the back end's linker arguments.
  ChildResult linkCodeObject(const std::string &object, const std::string &output) {
    // With -shared alone, ld.lld accepts undefined symbols. The back end adds --no-undefined,
    // which turns a library call that was never linked in into an error.
    llvm::SmallVector<llvm::StringRef, 2> extra;
    compiler->backend().addLinkerArguments(extra);
    std::vector<std::string> arguments = {"-shared"};
    for (llvm::StringRef argument : extra)
      arguments.push_back(argument.str());
    arguments.insert(arguments.end(), {object, "-o", output});
    return runProgram(Lld, arguments);
  }

  std::unique_ptr<TestCompiler> compiler;
  // Optional because the handler needs the MLIR context, which exists only once SetUp has made the
  // compiler. Declared after compiler so that it is destroyed first and unregisters while that
  // context is still alive.
  std::optional<mlir::ScopedDiagnosticHandler> diagnostics;
  std::string reported;
};

// True for a definition with internal or private linkage, which is what a library function becomes
// once it is linked in and hidden. A name that is absent and a bare declaration both give false,
// so an unresolved call cannot pass for a linked one.
bool isInternal(const llvm::Module &module, llvm::StringRef name) {
  const llvm::GlobalValue *value = module.getNamedValue(name);
  return value && !value->isDeclaration() && value->hasLocalLinkage();
}

TEST_F(AMDGPUDeviceLibraries, LinkedKernelVerifiesAndBecomesACodeObject) {
  REQUIRE_PRIVATE_MOUNTS();
  useInstallation(FakeROCm::get().complete());
  auto module = kernelModule();
  ASSERT_TRUE(module);
  Result<void> linked = link(*module);
  ASSERT_TRUE(linked) << linked.errorText() << "\n" << reported;
  std::string problems;
  llvm::raw_string_ostream out(problems);
  // verifyModule returns true when the module is broken, hence EXPECT_FALSE here and in the other
  // tests.
  EXPECT_FALSE(llvm::verifyModule(*module, &out)) << problems;

  for (const char *used : {"__ocml_sqrt_f32", "__ockl_get_local_id"})
    EXPECT_TRUE(isInternal(*module, used)) << used;
  // The kernel refers to none of these, so finding one would mean that more of a library was
  // imported than the kernel needs.
  for (const char *unused : {"__ocml_fmax_f32", "__ocml_cos_f32", "__ockl_get_group_id", "__ockl_wavefront_size"})
    EXPECT_FALSE(module->getNamedValue(unused)) << unused;
  // The control variables the library functions read are defined here.
  for (const char *variable : {"__oclc_daz_opt", "__oclc_correctly_rounded_sqrt32", "__oclc_ABI_version"}) {
    // A lookup by name would also find an external declaration. The initializer is what shows a
    // definition, and the read of __oclc_ABI_version below depends on it.
    const llvm::GlobalVariable *global = module->getNamedGlobal(variable);
    ASSERT_TRUE(global && global->hasInitializer()) << variable;
  }
  // The same 600 that the module flag amdhsa_code_object_version has to carry after a link, as a
  // later test checks.
  EXPECT_EQ(
      llvm::cast<llvm::ConstantInt>(module->getNamedGlobal("__oclc_ABI_version")->getInitializer())->getZExtValue(),
      600u);
  EXPECT_FALSE(module->getNamedValue("__asan_report_load4")) << "no sanitizer runtime unless asked for";
  // gfx942: major 9, minor 4, stepping 2.
  EXPECT_EQ(
      llvm::cast<llvm::ConstantInt>(module->getNamedGlobal("__oclc_ISA_version")->getInitializer())->getZExtValue(),
      9204u);

  TempDirectory dir;
  emitObject(*module, dir.file("kernel.o"));
  ChildResult lld = linkCodeObject(dir.file("kernel.o"), dir.file("kernel.co"));
  ASSERT_EQ(lld.exitCode, 0) << lld.output;
  ChildResult elf = runProgram(ReadElf, {"--file-header", "--symbols", dir.file("kernel.co")});
  ASSERT_EQ(elf.exitCode, 0) << elf.output;
  // fileCheck returns its complaint as text, so an empty string means that the patterns were
  // found, in this order.
  EXPECT_EQ(fileCheck(elf.output, R"(
CHECK: Type: DYN (Shared object file)
CHECK: Machine: EM_AMDGPU
CHECK: Flags: {{.*}}, gfx942
CHECK: FUNC {{.*}} xelrt_sqrt
)"),
            "");
}

// The chip comes from the options' CPU as it is: an empty one reaches MLIR
// as an empty chip name, which has no ISA version.
TEST_F(AMDGPUDeviceLibraries, AnEmptyCPUIsAnEmptyChip) {
  REQUIRE_PRIVATE_MOUNTS();
  useInstallation(FakeROCm::get().complete());
  auto module = kernelModule();
  ASSERT_TRUE(module);
  // The link helper would pass the compiler's own CPU, so this test edits a copy of the options
  // and calls the back end directly. The compiler itself remains one for gfx942.
  TargetBackendOptions options = compiler->options();
  options.cpu.clear();
  Result<void> linked = compiler->backend().linkDeviceLibraries(location(), *module, options);
  ASSERT_TRUE(linked) << linked.errorText() << "\n" << reported;
  EXPECT_EQ(
      llvm::cast<llvm::ConstantInt>(module->getNamedGlobal("__oclc_ISA_version")->getInitializer())->getZExtValue(),
      0u);
}

// The counterpart of the full link: the same kernel becomes an object without linkDeviceLibraries,
// so its calls stay undefined and --no-undefined makes ld.lld fail. No installation is read, hence
// no mount and no skip.
TEST_F(AMDGPUDeviceLibraries, WithoutLinkingTheLinkerFindsTheLibraryCallUndefined) {
  auto module = kernelModule();
  ASSERT_TRUE(module);
  TempDirectory dir;
  emitObject(*module, dir.file("kernel.o"));
  ChildResult lld = linkCodeObject(dir.file("kernel.o"), dir.file("kernel.co"));
  EXPECT_NE(lld.exitCode, 0);
  EXPECT_NE(lld.output.find("undefined symbol: __ocml_sqrt_f32"), std::string::npos) << lld.output;
}

// The order matters: the sanitizer passes run first because they create the references to the
// runtime, and the link then imports what the module refers to. Linked before the passes, the
// module would hold no such references yet.
TEST_F(AMDGPUDeviceLibraries, TheAddressSanitizerBringsItsRuntime) {
  REQUIRE_PRIVATE_MOUNTS();
  useInstallation(FakeROCm::get().complete());
  auto module = kernelModule();
  ASSERT_TRUE(module);
  TargetBackendOptions options = compiler->options();
  options.sanitizers = SanitizeAddress;
  llvm::ModulePassManager passes;
  compiler->backend().addSanitizerPasses(passes, options);
  // Declared from the innermost to the outermost, so that they are destroyed in the opposite
  // order; the managers hold proxies that refer to one another.
  llvm::LoopAnalysisManager loops;
  llvm::FunctionAnalysisManager functions;
  llvm::CGSCCAnalysisManager sccs;
  llvm::ModuleAnalysisManager modules;
  llvm::PassBuilder builder(const_cast<llvm::TargetMachine *>(&compiler->targetMachine()));
  builder.registerModuleAnalyses(modules);
  builder.registerCGSCCAnalyses(sccs);
  builder.registerFunctionAnalyses(functions);
  builder.registerLoopAnalyses(loops);
  // Without the proxies, a module pass could not ask for function or loop analyses. This has to
  // happen before the passes run.
  builder.crossRegisterProxies(loops, functions, sccs, modules);
  passes.run(*module, modules);
  ASSERT_TRUE(module->getFunction("__asan_report_load4")) << "the instrumentation reports through the runtime";

  Result<void> linked = link(*module, SanitizeAddress);
  ASSERT_TRUE(linked) << linked.errorText() << "\n" << reported;
  EXPECT_FALSE(llvm::verifyModule(*module, &llvm::errs()));
  // The kernel loads and stores one float of 4 bytes, hence load4 and store4. The passes left only
  // a reference to the runtime, which isInternal rejects, so success here means that the bodies
  // came from the library.
  for (const char *used : {"__asan_report_load4", "__asan_report_store4", "__asan_init", "__ocml_sqrt_f32"})
    EXPECT_TRUE(isInternal(*module, used)) << used;
  EXPECT_FALSE(module->getNamedValue("__asan_poison_region")) << "only what the module refers to is imported";

  TempDirectory dir;
  emitObject(*module, dir.file("kernel.o"));
  ChildResult lld = linkCodeObject(dir.file("kernel.o"), dir.file("kernel.co"));
  EXPECT_EQ(lld.exitCode, 0) << lld.output;
}

TEST_F(AMDGPUDeviceLibraries, BrokenInstallationsFail) {
  REQUIRE_PRIVATE_MOUNTS();
  const FakeROCm &trees = FakeROCm::get();
  struct Case {
    const char *name;
    std::string tree; // empty: no /opt/rocm at all
    uint8_t sanitizers;
    const char *diagnostic;
  } cases[] = {
      {"no installation", "", 0, "/opt/rocm/amdgcn/bitcode does not exist or is not a directory"},
      {"no installation, sanitizer", "", SanitizeAddress, "does not exist or is not a directory"},
      {"no bitcode folder", trees.noBitcodeFolder(), 0, "does not exist or is not a directory"},
      {"ockl missing", trees.withoutOckl(), 0, "/opt/rocm/amdgcn/bitcode/ockl.bc does not exist or is not a file"},
      {"ocml is not bitcode", trees.ocmlNotBitcode(), 0, "/opt/rocm/amdgcn/bitcode/ocml.bc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    useInstallation(c.tree);
    // The handler appends for as long as the test lives. Without clearing, a message from an
    // earlier case could satisfy the search below, as several cases expect the same words.
    reported.clear();
    auto module = kernelModule();
    ASSERT_TRUE(module);
    Result<void> linked = link(*module, c.sanitizers);
    ASSERT_FALSE(linked);
    // The returned text is the same in each case; what tells the cases apart is the diagnostic
    // searched for below.
    EXPECT_STREQ(linked.errorText(), LinkFailure);
    EXPECT_EQ(linked.tag() & 3, 0) << "a static text";
    EXPECT_NE(reported.find(c.diagnostic), std::string::npos) << reported;
  }
}

// Without declarations that need a library and without the sanitizer,
// nothing is read: the call succeeds with no installation at all.
TEST_F(AMDGPUDeviceLibraries, NothingNeededReadsNothing) {
  // No skip here: where mounts are refused the test still runs, since the link should not look at
  // /opt/rocm. Where they are allowed, the missing installation makes a stray read fail.
  if (privateMountsRefusal().empty())
    useInstallation("");
  auto module = kernelModule(R"(
define amdgpu_kernel void @xelrt_zero(ptr addrspace(1) %p) {
  store float 0.0, ptr addrspace(1) %p
  ret void
}
)");
  ASSERT_TRUE(module);
  Result<void> linked = link(*module);
  ASSERT_TRUE(linked) << linked.errorText() << "\n" << reported;
  EXPECT_EQ(reported, "");
  EXPECT_FALSE(module->getNamedGlobal("__oclc_ABI_version")) << "no control variables without libraries";
}

// MLIR's pre-link step adds the code-object version flag whatever the module
// holds; an older entry is replaced, never doubled (two entries of one key
// make the module invalid).
TEST_F(AMDGPUDeviceLibraries, OneCodeObjectVersionFlagOfTheTargetVersion) {
  // The rows are no flag, an older version, the right version already, and an older version under
  // another merge behaviour (2, Warning, where the others have 1, Error). The last one shows that
  // the entry is replaced by its key, whatever its behaviour.
  for (const char *existing : {"", "!0 = !{i32 1, !\"amdhsa_code_object_version\", i32 500}",
                               "!0 = !{i32 1, !\"amdhsa_code_object_version\", i32 600}",
                               "!0 = !{i32 2, !\"amdhsa_code_object_version\", i32 400}"}) {
    SCOPED_TRACE(existing);
    std::string text = "define amdgpu_kernel void @k() { ret void }\n";
    if (*existing)
      text += std::string("!llvm.module.flags = !{!0, !1}\n") + existing + "\n!1 = !{i32 7, !\"wchar_size\", i32 4}\n";
    auto module = kernelModule(text);
    ASSERT_TRUE(module);
    Result<void> linked = link(*module);
    ASSERT_TRUE(linked) << linked.errorText();
    unsigned flags = 0;
    // Counted by hand because getModuleFlag stops at the first match and would hide a second
    // entry. Operand 1 of a flag is its key, between the behaviour and the value. In the row
    // without flags, the list exists only because the link added one.
    for (const llvm::MDNode *flag : module->getModuleFlagsMetadata()->operands())
      if (llvm::cast<llvm::MDString>(flag->getOperand(1))->getString() == "amdhsa_code_object_version")
        ++flags;
    EXPECT_EQ(flags, 1u);
    auto *version =
        llvm::mdconst::extract_or_null<llvm::ConstantInt>(module->getModuleFlag("amdhsa_code_object_version"));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->getZExtValue(), 600u);
    if (*existing)
      EXPECT_TRUE(module->getModuleFlag("wchar_size")) << "other flags stay";
    std::string problems;
    llvm::raw_string_ostream out(problems);
    EXPECT_FALSE(llvm::verifyModule(*module, &out)) << problems;
  }
}

// Compilations on threads of their own, each with its own contexts, link at
// the same time.
TEST(AMDGPUDeviceLibrariesInParallel, EachThreadLinksItsOwnModule) {
  REQUIRE_PRIVATE_MOUNTS();
  ASSERT_EQ(FakeROCm::get().error(), "");
  // Mounted once before the threads start, because they share the mount namespace of the process
  // and a change under one would be seen by the rest.
  ASSERT_EQ(mountAt("/opt/rocm", FakeROCm::get().complete()), "");
  constexpr int Threads = 4;
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  std::string failures[Threads];
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&failures, t] {
      Result<std::unique_ptr<TestCompiler>> compiler = TestCompiler::create(AMDGCN, "gfx942");
      if (!compiler) {
        failures[t] = compiler.errorText();
        return;
      }
      // Each round parses a new module, because linking changes it. The loop ends at the first
      // failure, which keeps that message from being overwritten.
      for (int round = 0; round < 5 && failures[t].empty(); ++round) {
        llvm::SMDiagnostic error;
        std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(KernelModule, error, (*compiler)->context());
        module->setTargetTriple((*compiler)->targetMachine().getTargetTriple());
        module->setDataLayout((*compiler)->targetMachine().createDataLayout());
        mlir::Location location = mlir::UnknownLoc::get(&(*compiler)->mlirContext());
        Result<void> linked = (*compiler)->backend().linkDeviceLibraries(location, *module, (*compiler)->options());
        if (!linked)
          failures[t] = linked.errorText();
        else if (llvm::verifyModule(*module) || !isInternal(*module, "__ocml_sqrt_f32"))
          failures[t] = "the linked module is wrong";
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  for (int t = 0; t < Threads; ++t)
    EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(AMDGPUBackend, LinkerArgumentsAndSanitizers) {
  TargetBackend *amdgpu = selectBackend(AMDGCN);
  ASSERT_TRUE(amdgpu);
  llvm::SmallVector<llvm::StringRef, 4> arguments = {"-shared", "--gc-sections"};
  amdgpu->addLinkerArguments(arguments);
  // The second call shows that arguments are simply appended: the caller's own two stay in front,
  // and --no-undefined appears twice.
  amdgpu->addLinkerArguments(arguments);
  EXPECT_EQ(arguments,
            (llvm::SmallVector<llvm::StringRef, 4>{"-shared", "--gc-sections", "--no-undefined", "--no-undefined"}));
  TargetBackendOptions options;
  // The thread sanitizer adds no pass for this target, so the manager stays empty, unlike with
  // SanitizeAddress above.
  options.sanitizers = SanitizeThread;
  llvm::ModulePassManager passes;
  amdgpu->addSanitizerPasses(passes, options);
  EXPECT_TRUE(passes.isEmpty());
}

} // namespace

// The outcome of entering the namespace is not examined here. The tests ask privateMountsRefusal()
// themselves and skip if they need the installation.
int main(int argc, char **argv) {
  // Before anything starts a thread: a process with threads cannot enter a
  // user namespace.
  enterPrivateMountNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

//===- test/metal/MetalBackendTest.cpp - The Metal back end against a stand-in toolchain ===//
//
// emitObject runs a stand-in for Apple's toolchain (test/metal/
// FakeMetalToolchain.cpp) through the back end's test-only override, in a
// private temporary directory that must be empty after every outcome.
//
//===----------------------------------------------------------------------===//
#include "PassTestSupport.h"

#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/SaveTemps.h"
#include "PLIX/backends/TargetBackend.h"
#include "PLIX/backends/metal/MetalBackend.h"
#include "PLIX/backends/metal/MetalRewriteDebugInfoPass.h"
#include "PLIX/backends/metal/MetalToolchain.h"
#include "PLIX/backends/metal/MetalVerifierPass.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

#include "mlir/IR/MLIRContext.h"

#include "llvm/IR/LLVMContext.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace llvm;
using namespace Q;
using namespace Q::PLIX;
using namespace Q::PLIX::testing;

namespace {

constexpr const char *Kernels = R"(
target datalayout = "e-p:64:64:64-i32:32:32-i64:64:64-f32:32:32-n8:16:32"
target triple = "air64-apple-macosx15.0.0"
declare i32 @air.thread_position_in_threadgroup.x()
declare void @air.wg.barrier(i32, i32) convergent
@tile = external addrspace(3) global [64 x float]
define internal i32 @lane() {
  %t = call i32 @air.thread_position_in_threadgroup.x()
  ret i32 %t
}
define void @vector_add(ptr %a, ptr %b, ptr %out, i32 %n) "metal.kernel" "target-features"="+air2_7,+metal3_2" {
  %i = call i32 @lane()
  %i64 = zext i32 %i to i64
  %pa = getelementptr float, ptr %a, i64 %i64
  %pb = getelementptr float, ptr %b, i64 %i64
  %va = load float, ptr %pa
  %vb = load float, ptr %pb
  %s = fadd float %va, %vb
  %t = getelementptr [64 x float], ptr addrspace(3) @tile, i64 0, i64 %i64
  store float %s, ptr addrspace(3) %t
  call void @air.wg.barrier(i32 2, i32 1)
  %w = load float, ptr addrspace(3) %t
  %po = getelementptr float, ptr %out, i64 %i64
  store float %w, ptr %po
  ret void
}
)";

/// A body the AIR writer has no record for.
constexpr const char *Unwritable = R"(
target triple = "air64-apple-macosx15.0.0"
define void @kernel(i32 %x) "metal.kernel" {
  %y = freeze i32 %x
  ret void
}
)";

// Holds the driver's environment lock exclusively, since setenv can move the environment while
// another thread reads or copies it. Tests change variables through this function and
// unsetVariable rather than by calling setenv directly.
void setVariable(const char *name, const std::string &value) {
  std::unique_lock<std::shared_mutex> lock(Q::Driver::environmentLock());
  ::setenv(name, value.c_str(), 1);
}

void unsetVariable(const char *name) {
  std::unique_lock<std::shared_mutex> lock(Q::Driver::environmentLock());
  ::unsetenv(name);
}

// A file that cannot be opened gives an empty string, not an error, so a caller that depends on
// the file being there has to check its size or existence itself.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns bare file names, without the directory. An error ends the walk and the names gathered so
// far are returned.
std::vector<std::string> entries(const std::string &directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (sys::fs::directory_iterator it(directory, error), end; it != end && !error; it.increment(error))
    names.push_back(sys::path::filename(it->path()).str());
  return names;
}

/// Runs a tool with an argument vector; its exit status, with what it
/// printed on standard error after a failure.
std::pair<int, std::string> runTool(StringRef program, ArrayRef<StringRef> arguments) {
  SmallString<128> errorPath;
  if (sys::fs::createTemporaryFile("metal-tool", "txt", errorPath))
    return {-1, "cannot create the error file"};
  // The entries stand for standard input, output and error, in that order. nullopt leaves a stream
  // as inherited, so only standard error goes to the file.
  std::optional<StringRef> redirects[] = {std::nullopt, std::nullopt, StringRef(errorPath)};
  std::string message;
  // The tool gets 60 seconds and no memory limit. ExecuteAndWait returns -1 when the program
  // cannot be started and -2 when it crashes or runs out of time, with the reason in message; that
  // is why message is joined with the file's text below.
  int status = sys::ExecuteAndWait(program, arguments, std::nullopt, redirects, 60, 0, &message);
  auto text = MemoryBuffer::getFile(errorPath);
  sys::fs::remove(errorPath);
  return {status, message + (text ? (*text)->getBuffer().str() : "")};
}

// The back end is found by its slot in the registry, so a change in the registry's order would
// make these tests run against another target.
const TargetBackend &metalBackend() { return *getTargetBackendRegistry()[1]; }

/// The module as the back end's seven passes leave it for emitObject.
std::unique_ptr<llvm::Module> parsePipelined(LLVMContext &context, StringRef text) {
  std::unique_ptr<llvm::Module> module = parseModule(context, text);
  PassAnalyses analyses;
  ModulePassManager passes;
  metalBackend().addModulePasses(passes);
  passes.run(*module, analyses.modules);
  return module;
}

const char *FakeVariables[] = {"FAKE_METAL_ARGUMENTS", "FAKE_METAL_COPY_AIR", "FAKE_METAL_OUTPUT",
                               "FAKE_METAL_STDERR",    "FAKE_METAL_SLEEP_MS", "FAKE_METAL_SLEEP_WHEN",
                               "FAKE_METAL_CRASH",     "FAKE_METAL_EXIT"};

class MetalEmission : public ::testing::Test {
protected:
  void SetUp() override {
    SmallString<128> base;
    ASSERT_FALSE(sys::fs::createUniqueDirectory("metal-emission", base));
    Root = base.str().str();
    Temporary = Root + "/tmp";
    Work = Root + "/work";
    ASSERT_FALSE(sys::fs::create_directory(Temporary));
    ASSERT_FALSE(sys::fs::create_directory(Work));
    const char *old = std::getenv("TMPDIR");
    // An unset TMPDIR is remembered as nullopt, apart from an empty one, so that TearDown can
    // unset it again instead of setting it to an empty string.
    OldTemporary = old ? std::optional<std::string>(old) : std::nullopt;
    setVariable("TMPDIR", Temporary);
    for (const char *name : FakeVariables)
      unsetVariable(name);
    setVariable("FAKE_METAL_ARGUMENTS", Work + "/arguments");
    setVariable("FAKE_METAL_COPY_AIR", Work + "/input.air");
    // Held in an optional so that TearDown can end the override at a fixed point and a test can
    // swap in another time limit with emplace, which destroys the old override before it makes the
    // new one.
    Override.emplace(XELRT_FAKE_METAL_TOOLCHAIN, std::chrono::seconds(20));
  }

  void TearDown() override {
    Override.reset();
    for (const char *name : FakeVariables)
      unsetVariable(name);
    if (OldTemporary)
      setVariable("TMPDIR", *OldTemporary);
    else
      unsetVariable("TMPDIR");
    // This has to come before Root is removed, which would delete the evidence. It runs after
    // failed tests too, so the error paths are held to the same rule.
    EXPECT_TRUE(entries(Temporary).empty()) << "temporary files left behind";
    sys::fs::remove_directories(Root);
  }

  // Runs the text through the pass pipeline and then through emission. Both option fields are set
  // on each call and the previous module is replaced, so a test can emit several times without one
  // call's settings reaching the next.
  Result<BinaryBufferRef> emit(StringRef text, unsigned optLevel = 2, std::string saveTemps = "") {
    Module = parsePipelined(Context, text);
    Options.optLevel = optLevel;
    Options.saveTempsPrefix = std::move(saveTemps);
    CodeGenRequest request(&Options, nullptr, mlir::UnknownLoc::get(&MLIR));
    return metalBackend().emitObject(*Module, request);
  }

  std::vector<std::string> recordedArguments() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(Work + "/arguments"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // Built from pointer and size, because a library is binary data and may hold zero bytes.
  static std::string text(const BinaryBufferRef &buffer) {
    return std::string(static_cast<const char *>(buffer->data()), buffer->size());
  }

  // Declared before Module on purpose: members are destroyed in reverse order, and a module has to
  // go before the context that owns its types.
  LLVMContext Context;
  mlir::MLIRContext MLIR;
  std::unique_ptr<llvm::Module> Module;
  TargetBackendOptions Options;
  std::string Root, Temporary, Work;
  std::optional<std::string> OldTemporary;
  std::optional<ScopedMetalToolchainOverride> Override;
};

TEST_F(MetalEmission, RunsTheCompilerWithItsArgumentsAndReturnsItsBytes) {
  setVariable("FAKE_METAL_OUTPUT", "metallib bytes");
  Result<BinaryBufferRef> library = emit(Kernels, 2);
  ASSERT_TRUE(library) << library.errorText();
  EXPECT_EQ(text(*library), "metallib bytes");
  std::vector<std::string> arguments = recordedArguments();
  ASSERT_EQ(arguments.size(), 8u);
  EXPECT_EQ(arguments[0], "/usr/bin/xcrun");
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.begin() + 5),
            (std::vector<std::string>{"-sdk", "macosx", "metal", "-O2"}));
  // The input lies in TMPDIR, so the check in TearDown also proves that it was removed after the
  // run.
  EXPECT_EQ(sys::path::parent_path(arguments[5]), Temporary);
  EXPECT_TRUE(StringRef(sys::path::filename(arguments[5])).starts_with("kernel-"));
  // The double dot is the shape that LLVM's createTemporaryFile gives to the prefix "kernel" and
  // the suffix ".air": it adds a dash, random characters and a dot of its own before the suffix.
  EXPECT_TRUE(StringRef(arguments[5]).ends_with("..air"));
  EXPECT_EQ(arguments[6], "-o");
  EXPECT_TRUE(StringRef(arguments[7]).ends_with("..metallib"));
  // The compiler saw the module as written (Darwin-wrapped bitcode).
  EXPECT_EQ(readFile(Work + "/input.air").substr(20, 4), "BC\xC0\xDE");
}

// The AIR pass's kernels through the seven-pass pipeline and emitObject:
// the compiler receives Darwin-wrapped typed-pointer bitcode that LLVM 22's
// analyser and LLVM 14's reader and verifier accept, with the kernels'
// typed signatures and their records.
TEST_F(MetalEmission, PipelineKernelsReachTheCompilerAsAIR) {
  setVariable("FAKE_METAL_OUTPUT", "x");
  SMDiagnostic diagnostic;
  Module = parseIRFile(XELRT_METAL_TESTS "/air-pass-kernels.ll", diagnostic, Context);
  ASSERT_TRUE(Module) << diagnostic.getMessage().str();
  PassAnalyses analyses;
  ModulePassManager passes;
  ASSERT_TRUE(metalBackend().addModulePasses(passes));
  passes.run(*Module, analyses.modules);
  // Verified before emission, so that a failure further down points at the AIR writer and not at
  // the passes.
  ASSERT_EQ(verifierFindings(*Module), "");
  CodeGenRequest request(&Options, nullptr, mlir::UnknownLoc::get(&MLIR));
  Result<BinaryBufferRef> library = metalBackend().emitObject(*Module, request);
  ASSERT_TRUE(library) << library.errorText();
  EXPECT_EQ(text(*library), "x");

  std::string air = readFile(Work + "/input.air");
  // substr throws when it starts past the end. The 20 header bytes and the 4 bytes of bitcode
  // magic must be there before they are compared.
  ASSERT_GT(air.size(), 24u);
  EXPECT_EQ(air.substr(0, 4), std::string("\xDE\xC0\x17\x0B", 4));
  EXPECT_EQ(air.substr(20, 4), "BC\xC0\xDE");
  std::string analyzer = std::string(XELRT_LLVM_TOOLS_DIR) + "/llvm-bcanalyzer";
  auto [analyzed, analyzerErrors] = runTool(analyzer, {analyzer, Work + "/input.air"});
  EXPECT_EQ(analyzed, 0) << analyzerErrors;
  // LLVM 14 still models typed pointers, so its verifier checks pointee types that LLVM 22 no
  // longer represents. -mtriple replaces the module's air64 triple for this run.
  auto [verified, verifierErrors] =
      runTool("/usr/bin/opt-14",
              {"opt-14", "-mtriple=x86_64-apple-macosx", "-passes=verify", "-disable-output", Work + "/input.air"});
  EXPECT_EQ(verified, 0) << verifierErrors;
  std::string listing = Work + "/input.ll";
  auto [disassembled, disassemblerErrors] =
      runTool("/usr/bin/llvm-dis-14", {"llvm-dis-14", Work + "/input.air", "-o", listing});
  ASSERT_EQ(disassembled, 0) << disassemblerErrors;
  std::string printed = readFile(listing);
  // Typed device pointers in the kernel's signature, not opaque ones.
  size_t kernel = printed.find("define void @vector_add(");
  ASSERT_NE(kernel, std::string::npos) << printed;
  // Cuts out the define line alone, up to its newline, so that pointers in the body or in other
  // functions cannot satisfy or break the two checks on the signature.
  std::string signature = printed.substr(kernel, printed.find('\n', kernel) - kernel);
  EXPECT_NE(signature.find(" addrspace(1)* \"air-buffer-no-alias\""), std::string::npos) << signature;
  EXPECT_EQ(signature.find("ptr addrspace"), std::string::npos) << signature;
  EXPECT_NE(printed.find("!air.kernel = !{"), std::string::npos) << printed;
}

TEST_F(MetalEmission, AModuleTheWriterRefusesIsAnErrorAndRunsNoCompiler) {
  setVariable("FAKE_METAL_OUTPUT", "x");
  // As written: the pipeline would rewrite the instruction away.
  Module = parseModule(Context, Unwritable);
  CodeGenRequest request(&Options, nullptr, mlir::UnknownLoc::get(&MLIR));
  Result<BinaryBufferRef> library = metalBackend().emitObject(*Module, request);
  ASSERT_FALSE(library);
  EXPECT_TRUE(StringRef(library.errorText()).starts_with("Failed to write AIR file: ")) << library.errorText();
  EXPECT_NE(std::string(library.errorText()).find("'freeze'"), std::string::npos) << library.errorText();
  EXPECT_FALSE(sys::fs::exists(Work + "/arguments"));
}

TEST_F(MetalEmission, SaveTempsKeepsTheAIRAndTheLibraryUnderTheirDigests) {
  setVariable("FAKE_METAL_OUTPUT", "library");
  std::string prefix = Work + "/saved";
  Result<BinaryBufferRef> library = emit(Kernels, 0, prefix);
  ASSERT_TRUE(library) << library.errorText();
  std::string air = readFile(Work + "/input.air");
  auto bytes = [](const std::string &text) {
    return ArrayRef<uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  };
  EXPECT_EQ(readFile(getSaveTempsFileName(prefix, ".air", bytes(air))), air);
  EXPECT_EQ(readFile(getSaveTempsFileName(prefix, ".metallib", bytes("library"))), "library");
}

TEST_F(MetalEmission, AnUnwritableSaveTempsPrefixFailsBeforeTheCompilerRuns) {
  // The directories in this prefix do not exist, so saving the AIR fails. That happens ahead of
  // the compiler run, hence no argument file.
  Result<BinaryBufferRef> library = emit(Kernels, 0, Work + "/missing/dir/saved");
  ASSERT_FALSE(library);
  EXPECT_STREQ(library.errorText(), "failed to save air to saveTempsPrefix");
  EXPECT_FALSE(sys::fs::exists(Work + "/arguments"));
}

TEST_F(MetalEmission, TheCustomAIROptionReplacesTheInputAndWarns) {
  auto &options = cl::getRegisteredOptions();
  ASSERT_TRUE(options.count("plix-object-compiler-use-custom-air"));
  // The registry hands out base-class pointers, so this cast has to name the exact type the option
  // was defined with; LLVM does not check it.
  auto *option = static_cast<cl::opt<std::string> *>(options["plix-object-compiler-use-custom-air"]);
  std::string custom = Work + "/custom.air";
  {
    std::ofstream(custom) << "custom";
  }
  *option = custom;
  setVariable("FAKE_METAL_OUTPUT", "lib");
  ::testing::internal::CaptureStderr();
  Result<BinaryBufferRef> library = emit(Kernels);
  std::string printed = ::testing::internal::GetCapturedStderr();
  *option = "";
  // The option is process-wide. It was cleared before this first assertion that can leave the test
  // after emission, so a failure here does not steer later tests.
  ASSERT_TRUE(library) << library.errorText();
  EXPECT_EQ(printed, "WARNING: Using custom AIR file: " + custom + "\n");
  EXPECT_EQ(recordedArguments()[5], custom);
  EXPECT_EQ(readFile(Work + "/input.air"), "custom");
  // The cleanup after emission covers the back end's own temporary files and must spare an input
  // that the user named.
  EXPECT_TRUE(sys::fs::exists(custom));
}

TEST_F(MetalEmission, EachStandardErrorMarkerHasItsOwnMessage) {
  // Appended to the kernels, this makes the module declare Metal 4.0. Only the row about that
  // version uses it; the other rows compile the kernels unchanged.
  const std::string metal4 = R"(
!air.language_version = !{!0}
!0 = !{!"Metal", i32 4, i32 0, i32 0}
)";
  struct Case {
    const char *Log;
    std::string Extra;
    std::string Message;
  } cases[] = {
      {"error: x is using language version 4.0", "",
       "Please make sure Xcode version is at least 16.0 and macOS is at least 15.0.\nIf after update you still see "
       "compilation error, please submit a bug report."},
      {"air version set to 2.8", metal4,
       "Targeting Metal 4.0 requires Xcode with Metal 4.0 support and macOS 26.0 or later.\nIf after update you "
       "still see compilation error, please submit a bug report."},
      {"xcrun: error: unable to find utility \"metallib\", not a developer tool", "",
       "Please make sure Xcode is installed and setup correctly\nxcrun: error: unable to find utility \"metallib\", "
       "not a developer tool"},
      {"error: something else", "", "Metal Compiler failed to compile metallib. Please submit a bug report."},
  };
  // The exit code stays 1 for all rows, so the differences between the messages come from the log
  // and, in one row, the module's language version. The last row's log matches no marker and gets
  // the general message.
  setVariable("FAKE_METAL_EXIT", "1");
  for (const Case &c : cases) {
    setVariable("FAKE_METAL_STDERR", c.Log);
    Result<BinaryBufferRef> library = emit(std::string(Kernels) + c.Extra);
    ASSERT_FALSE(library) << c.Log;
    EXPECT_EQ(std::string(library.errorText()), c.Message) << c.Log;
  }
}

TEST_F(MetalEmission, FailuresWithoutALogNameTheExitCodeAndTheCause) {
  setVariable("FAKE_METAL_EXIT", "3");
  Result<BinaryBufferRef> quiet = emit(Kernels);
  ASSERT_FALSE(quiet);
  EXPECT_STREQ(quiet.errorText(), "xcrun metallib compilation failed with code 3: ");

  unsetVariable("FAKE_METAL_EXIT");
  setVariable("FAKE_METAL_CRASH", "1");
  Result<BinaryBufferRef> crashed = emit(Kernels);
  ASSERT_FALSE(crashed);
  // A process ended by a signal has no exit code of its own, so the failure is reported as -2 and
  // the signal, 11 for SIGSEGV, appears in the text. The code -1 further down stands for a program
  // that could not be started.
  EXPECT_NE(std::string(crashed.errorText()).find("xcrun metallib compilation failed with code -2: "),
            std::string::npos)
      << crashed.errorText();
  EXPECT_NE(std::string(crashed.errorText()).find("signal 11"), std::string::npos) << crashed.errorText();

  unsetVariable("FAKE_METAL_CRASH");
  // Nests inside the fixture's override and has to win over it. As a local it ends with the test
  // body, before TearDown resets the outer one.
  ScopedMetalToolchainOverride missing(Work + "/no-such-program", std::chrono::seconds(5));
  Result<BinaryBufferRef> unstarted = emit(Kernels);
  ASSERT_FALSE(unstarted);
  EXPECT_NE(std::string(unstarted.errorText()).find("xcrun metallib compilation failed with code -1: cannot start"),
            std::string::npos)
      << unstarted.errorText();
}

TEST_F(MetalEmission, SuccessWithoutOutputIsAnError) {
  Result<BinaryBufferRef> library = emit(Kernels);
  ASSERT_FALSE(library);
  EXPECT_STREQ(library.errorText(), "Metal compiler exited with success but wrote an empty metallib");
}

TEST_F(MetalEmission, TimeLimitsOfConcurrentCallsStayTheirOwn) {
  // A SIGALRM handler of the host stays in place: the wait uses no alarm.
  struct sigaction installed{}, previous{};
  installed.sa_handler = [](int) {};
  sigemptyset(&installed.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &installed, &previous), 0);

  Override.emplace(XELRT_FAKE_METAL_TOOLCHAIN, std::chrono::milliseconds(1000));
  setVariable("FAKE_METAL_OUTPUT", "ok");
  setVariable("FAKE_METAL_SLEEP_MS", "8000");
  setVariable("FAKE_METAL_SLEEP_WHEN", "-O3");
  // Both runs would write to the same recording files at the same time, so recording is switched
  // off here.
  unsetVariable("FAKE_METAL_ARGUMENTS");
  unsetVariable("FAKE_METAL_COPY_AIR");

  std::string slowError;
  std::chrono::steady_clock::duration slowTook{}, quickTook{};
  bool quickOk = false;
  // The modules are made first: the calls under test are the emissions, and
  // the pass pipelines share a file-system object whose count is kept inside
  // libLLVM, where the thread sanitizer cannot see it.
  LLVMContext slowContext, quickContext;
  std::unique_ptr<llvm::Module> slowModule = parsePipelined(slowContext, Kernels);
  std::unique_ptr<llvm::Module> quickModule = parsePipelined(quickContext, Kernels);
  // Each thread has its own MLIR context, options and LLVM module. What the two calls share is the
  // back end, the override and the environment, which is what the test is about.
  std::thread slow([&] {
    mlir::MLIRContext mlir;
    llvm::Module *module = slowModule.get();
    TargetBackendOptions options;
    options.optLevel = 3;
    CodeGenRequest request(&options, nullptr, mlir::UnknownLoc::get(&mlir));
    auto start = std::chrono::steady_clock::now();
    Result<BinaryBufferRef> library = metalBackend().emitObject(*module, request);
    slowTook = std::chrono::steady_clock::now() - start;
    // Copied into a string of the test, because the result and its text end with the thread's
    // function.
    slowError = library ? "" : library.errorText();
  });
  std::thread quick([&] {
    mlir::MLIRContext mlir;
    llvm::Module *module = quickModule.get();
    TargetBackendOptions options;
    CodeGenRequest request(&options, nullptr, mlir::UnknownLoc::get(&mlir));
    auto start = std::chrono::steady_clock::now();
    Result<BinaryBufferRef> library = metalBackend().emitObject(*module, request);
    quickTook = std::chrono::steady_clock::now() - start;
    quickOk = bool(library);
  });
  // The joins order the threads' writes before the reads below, so the plain variables need no
  // lock or atomic.
  slow.join();
  quick.join();

  EXPECT_TRUE(quickOk);
  // Less than the 1000 ms limit: had the quick call waited for the slow one to be stopped, it
  // would have taken longer than this.
  EXPECT_LT(quickTook, std::chrono::milliseconds(900));
  EXPECT_NE(std::string(slowError).find("xcrun metallib compilation failed with code -2: "), std::string::npos)
      << slowError;
  EXPECT_NE(std::string(slowError).find("time limit"), std::string::npos) << slowError;
  EXPECT_GE(slowTook, std::chrono::milliseconds(1000));
  // Half of the 8000 ms sleep, so a call that waited for its child to finish by itself would fail
  // here, while a loaded machine still has 3000 ms to spare after the limit.
  EXPECT_LT(slowTook, std::chrono::milliseconds(4000));
  struct sigaction now{};
  // Puts the host's handler back and, in the same call, fetches the one in force until now, which
  // must still be the test's own.
  ASSERT_EQ(::sigaction(SIGALRM, &previous, &now), 0);
  EXPECT_EQ(now.sa_handler, installed.sa_handler);
}

// googletest runs suites whose names end in DeathTest ahead of the others, so the child is made
// before other tests have started threads.
class MetalEmissionDeathTest : public MetalEmission {
protected:
  /// In a child: writes AIR beyond a file-size limit smaller than any AIR
  /// file and exits 0 when the stream's error came back as the result and
  /// no file stayed behind.
  [[noreturn]] void writeBeyondTheFileSizeLimit() {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond 64 bytes returns an error instead of ending the
    // process. The second value lowers the hard limit as well, which an ordinary process cannot
    // raise again, so this may run only in a child.
    struct rlimit limit = {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Result<BinaryBufferRef> library = emit(Kernels, 2, "");
    bool failed = !library && StringRef(library.errorText()).starts_with("Failed to write AIR file: ");
    // _Exit skips destructors and TearDown, so the search for leftover files has to happen here.
    // The parent learns nothing but the exit status.
    std::_Exit(failed && entries(Temporary).empty() ? 0 : 1);
  }
};

TEST_F(MetalEmissionDeathTest, AFailedAIRWriteIsAnErrorAndLeavesNoFile) {
  EXPECT_EXIT(writeBeyondTheFileSizeLimit(), ::testing::ExitedWithCode(0), "");
}

TEST(MetalBackend, OptionsAndModulePreparation) {
  const TargetBackend &metal = *getTargetBackendRegistry()[1];
  TargetBackendOptions options;
  options.optLevel = 3;
  options.features = "+air2_8";
  options.cpu = "apple-m3";
  // Only the architecture part of the triple changes: air64-apple-macosx26.0.0 becomes
  // arm64-apple-macosx26.0.0, and a bare "air" becomes "arm64". The features are dropped, while
  // the CPU and the optimization level pass through.
  TargetBackendOptions result = metal.getCodeGenOptions(options, "air64-apple-macosx26.0.0");
  EXPECT_EQ(result.triple, "arm64-apple-macosx26.0.0");
  EXPECT_EQ(result.features, "");
  EXPECT_EQ(result.cpu, "apple-m3");
  EXPECT_EQ(result.optLevel, 3u);
  EXPECT_EQ(metal.getCodeGenOptions(options, "air").triple, "arm64");

  BinaryBufferRef object = BinaryBufferRef::adopt(new BinaryBufferOStream());
  Result<BinaryBufferRef> archive = metal.createArchive({object});
  ASSERT_TRUE(archive);
  // A single object is its own archive: the same buffer comes back, compared by address, not a
  // copy of it.
  EXPECT_EQ(archive->get(), object.get());
  for (size_t count : {0, 2}) {
    std::vector<BinaryBufferRef> objects(count, object);
    Result<BinaryBufferRef> refused = metal.createArchive(objects);
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.errorText(), "metal backend expects a single object to archive");
  }
}

TEST(MetalBackend, AssemblyIsTextualIRThatLLVMReadsBack) {
  LLVMContext context;
  mlir::MLIRContext mlir;
  std::unique_ptr<Module> module = parseModule(context, Kernels);
  TargetBackendOptions options;
  CodeGenRequest request(&options, nullptr, mlir::UnknownLoc::get(&mlir));
  Result<BinaryBufferRef> assembly = getTargetBackendRegistry()[1]->emitAssembly(*module, request);
  ASSERT_TRUE(assembly);
  SmallString<128> path;
  int fd;
  // The file is created with an open descriptor. The stream in the block below takes it over, and
  // the end of that block flushes and closes it, so llvm-as finds the whole text.
  ASSERT_FALSE(sys::fs::createTemporaryFile("metal-assembly", "ll", fd, path));
  {
    raw_fd_ostream out(fd, /*shouldClose=*/true);
    out.write(static_cast<const char *>((*assembly)->data()), (*assembly)->size());
  }
  std::string assembler = std::string(XELRT_LLVM_TOOLS_DIR) + "/llvm-as";
  std::string error;
  int code =
      sys::ExecuteAndWait(assembler, {assembler, path.str(), "-o", "/dev/null"}, std::nullopt, {}, 30, 0, &error);
  sys::fs::remove(path);
  EXPECT_EQ(code, 0) << error;
}

TEST(MetalBackend, TheSevenPassPipelineTurnsKernelsIntoVerifiedAIR) {
  LLVMContext context;
  std::unique_ptr<Module> module = parseModule(context, Kernels);
  PassAnalyses analyses;
  ModulePassManager passes;
  ASSERT_TRUE(getTargetBackendRegistry()[1]->addModulePasses(passes));
  std::string printed;
  raw_string_ostream names(printed);
  passes.printPipeline(names, [](StringRef name) { return name; });
  // The verifier stands at both ends: first over the incoming module, last over what the other
  // passes made of it. Adding or moving a pass in the back end means changing this string.
  EXPECT_EQ(printed, "Q::PLIX::MetalVerifierPass,MetalModuleRewritePass,function(Q::PLIX::InstructionRewritePass),"
                     "Q::PLIX::MetalAIRPass,PointerRewriter,Q::PLIX::MetalRewriteDebugInfoPass,"
                     "Q::PLIX::MetalVerifierPass");
  passes.run(*module, analyses.modules);
  EXPECT_EQ(verifierFindings(*module), "");
  EXPECT_EQ(module->getTargetTriple().str(), "air64-apple-macosx15.0.0");
  ASSERT_NE(module->getNamedMetadata("air.kernel"), nullptr);
  EXPECT_EQ(module->getNamedMetadata("air.kernel")->getNumOperands(), 1u);
  // The kernel's first parameter was written as a generic ptr and has become a pointer in address
  // space 1.
  EXPECT_EQ(module->getFunction("vector_add")->getArg(0)->getType()->getPointerAddressSpace(), 1u);
}

TEST(MetalBackend, PipelineNamesAreWholeNames) {
  PassBuilder builder;
  getTargetBackendRegistry()[1]->registerPassBuilderCallbacks(builder);
  ModulePassManager passes;
  // errorToBool is true for an error and also consumes it, which LLVM's Error type demands. The
  // pipelines are parsed but never run, so no analyses are registered.
  for (const char *name : {"plix-metal-verifier", "plix-metal-air", "plix-pointer-rewriter", "plix-metal-rewrite-di",
                           "function(plix-instruction-rewrite)"})
    EXPECT_FALSE(errorToBool(builder.parsePassPipeline(passes, name))) << name;
  // A function pass is no module pass, and a prefix is no name.
  for (const char *name : {"plix-metal", "module(plix-instruction-rewrite)", "plix-metal-verifie"})
    EXPECT_TRUE(errorToBool(builder.parsePassPipeline(passes, name))) << name;
}

TEST(MetalRewriteDebugInfoPass, RemovesDebugInformationAndKeepsAIRMetadata) {
  LLVMContext context;
  std::unique_ptr<Module> plain = parseModule(context, "@data = addrspace(1) global i32 7\n"
                                                       "declare void @kernel(ptr addrspace(1))\n");
  ModuleAnalysisManager analyses;
  // A module without debug information is left as it is, so the pass has to report everything as
  // preserved.
  EXPECT_TRUE(MetalRewriteDebugInfoPass().run(*plain, analyses).areAllPreserved());

  std::unique_ptr<Module> module = parseModule(context, R"(
define void @f() !dbg !4 {
  ret void, !dbg !6
}
!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!2}
!air.version = !{!3}
!0 = distinct !DICompileUnit(language: DW_LANG_C, file: !1, emissionKind: FullDebug)
!1 = !DIFile(filename: "k.metal", directory: "/")
!2 = !{i32 2, !"Debug Info Version", i32 3}
!3 = !{i32 2, i32 7, i32 0}
!4 = distinct !DISubprogram(name: "f", scope: !1, file: !1, line: 1, type: !5, unit: !0, spFlags: DISPFlagDefinition)
!5 = !DISubroutineType(types: !{})
!6 = !DILocation(line: 2, scope: !4)
)");
  EXPECT_FALSE(MetalRewriteDebugInfoPass().run(*module, analyses).areAllPreserved());
  EXPECT_EQ(module->getNamedMetadata("llvm.dbg.cu"), nullptr);
  // Locations attached to instructions have to go along with the compile unit, since they refer to
  // its subprogram.
  EXPECT_FALSE(module->getFunction("f")->getEntryBlock().getTerminator()->getDebugLoc());
  // air.version is named metadata just like llvm.dbg.cu, so removal has to choose by content and
  // not clear all named metadata.
  EXPECT_NE(module->getNamedMetadata("air.version"), nullptr);
  EXPECT_EQ(verifierFindings(*module), "");
}

TEST(MetalVerifierDeathTest, WideFloatingPointEndsTheProcessAfterItsDetailLines) {
  LLVMContext context;
  // The double hides in three places: the return type of a mere declaration, a stored value, and a
  // vector inside an array inside a structure argument. The function fine shows that i128, half
  // and bfloat are accepted.
  std::unique_ptr<Module> module = parseModule(context, R"(
declare double @wide()
define void @stores(ptr %p) {
  store double 1.0, ptr %p
  ret void
}
define void @param({float, [4 x <2 x double>]} %s) {
  ret void
}
define void @fine(i128 %a, half %h, bfloat %b, ptr %p) {
  ret void
}
)");
  ModuleAnalysisManager analyses;
  // The process ends only after all three functions have been reported, in module order, each with
  // a detail line and then a line with its name. The text is a regular expression, hence the
  // escaped plus sign.
  EXPECT_DEATH(MetalVerifierPass().run(*module, analyses),
               "function's return type 'double' is not supported\n"
               "Function 'wide' has Metal-unsupported instructions\n"
               "instruction '  store double 1.000000e\\+00, ptr %p, align 8' uses unsupported type 'double'\n"
               "Function 'stores' has Metal-unsupported instructions\n"
               "argument 's' has unsupported type 'double'\n"
               "Function 'param' has Metal-unsupported instructions\n"
               ".*Failed to verify LLVM IR for Metal");
}

} // namespace

//===- test/driver/cuda/PtxCompilationTest.cpp - PTX to cubin on both roads -===//
//
// The library road runs the fake libNVPTX.so, which drives the real ptxas;
// the external road runs ptxas (or a failing stand-in) itself. Cubins are
// checked with llvm-readelf. Each suite is one process scenario.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDACompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerTypes.h"
#include "runtime/BinaryBuffer.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/support/GPUTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

// Checks how PTX text becomes a cubin, and which arguments, error texts and leftovers come with
// it. The fixture points TMPDIR at a fresh folder, makes an sm_90a device and, after the test
// body, requires the folder to be empty. Environment variables steer a compile to the external
// ptxas, while the fake's failNext and configure make the library road fail at a chosen step.
// Environment and fake machine belong to the whole process, so what one test sets stays until it
// is undone or the process ends.
constexpr const char *Readelf = "/usr/lib/llvm-22/bin/llvm-readelf";

// Two folders keep the accounts apart: the compiler's temporary files go to tmp, and what a test
// writes itself goes to scratch. A test that wrote into tmp would fail TearDown through its own
// files.
class PtxCompilation : public ::testing::Test {
protected:
  void SetUp() override {
    // Every temporary file of a compilation lands here and must be gone.
    ::setenv("TMPDIR", tmp.path.c_str(), 1);
    Result<std::unique_ptr<CompilationDevice>> created = CompilationDevice::create("cuda", "sm_90a");
    // A failed ASSERT in SetUp makes gtest skip the test body, so tests may use device without a
    // null check.
    ASSERT_TRUE(created.ok()) << created.errorText();
    device = created.takeValue();
  }
  void TearDown() override { EXPECT_TRUE(tmp.entries().empty()) << "a temporary file was left behind"; }

  // The defaults, no debug and level 3, are the pair that CompilerArguments expects to become
  // --opt-level=4.
  Result<BinaryBufferRef> compile(const std::string &ptx, llvm::StringRef debug = "", int level = 3) {
    return device->compileFunction(ptx.data(), ptx.size(), debug, level, "");
  }

  /// The cubin is an ELF file whose symbol table holds the kernel.
  void expectCubinWithKernel(const BinaryBufferRef &cubin) {
    // The size is checked first because memcmp reads four bytes. A failed ASSERT leaves this
    // helper only; the calling test goes on.
    ASSERT_GT(cubin->size(), 4u);
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the E of ELF would become part of the escape.
    EXPECT_EQ(std::memcmp(cubin->data(),
                          "\x7f"
                          "ELF",
                          4),
              0);
    // The string is built from pointer and length, since a cubin holds zero bytes that would cut a
    // C string short.
    std::string file = scratch.write("kernel.cubin", std::string(cubin->data(), cubin->size()));
    int status = 0;
    std::string symbols = Testing::runProgram({Readelf, "--symbols", file}, status);
    EXPECT_EQ(status, 0) << symbols;
    EXPECT_NE(symbols.find("xelrt_sample_kernel"), std::string::npos) << symbols;
  }

  // Members are destroyed in reverse order, so the device goes before the folders it may have
  // worked in.
  Testing::ScratchFolder tmp, scratch;
  std::unique_ptr<CompilationDevice> device;
};

// Calls the static argument builder alone, so no device or compiler is needed. Levels 3 and -1
// both give 4, while 0, 1, 2 and 7 pass unchanged. Debug "full" adds -g and forces level 0 even
// though 3 was asked for; "Full" is not recognised, as the match is case-sensitive, so its level 1
// stands. A non-empty gpu replaces sm_90a.
TEST(CompilerArguments, FollowTheDebugAndOptimisationLevels) {
  using Args = llvm::SmallVector<std::string, 3>;
  struct Case {
    const char *debug;
    int level;
    const char *gpu;
    Args expected;
  } cases[] = {
      {"", 3, "", {"--gpu-name=sm_90a", "--opt-level=4"}},
      {"none", -1, "", {"--gpu-name=sm_90a", "--opt-level=4"}},
      {"", 0, "", {"--gpu-name=sm_90a", "--opt-level=0"}},
      {"", 7, "", {"--gpu-name=sm_90a", "--opt-level=7"}},
      {"line-tables", 2, "", {"--gpu-name=sm_90a", "--generate-line-info", "--opt-level=2"}},
      {"full", 3, "sm_100a", {"--gpu-name=sm_100a", "-g", "--opt-level=0"}},
      {"Full", 1, "", {"--gpu-name=sm_90a", "--opt-level=1"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CUDACompilationDevice::compilerArguments("sm_90a", c.debug, c.level, c.gpu), c.expected)
        << c.debug << " " << c.level;
}

// The fake compiler library, driving the real ptxas.
TEST_F(PtxCompilation, LibraryRoadMakesACubin) {
  Result<BinaryBufferRef> cubin = compile(Testing::SamplePtx);
  ASSERT_TRUE(cubin.ok()) << cubin.errorText();
  expectCubinWithKernel(*cubin);
  // The cubin is still held here, so it must not keep a compiler handle alive.
  EXPECT_EQ(Fake::liveHandles("nvptx-compiler"), 0);
  Result<int32_t> version = device->getApiVersion();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, 13000);
}

// Each row makes one library entry fail and expects that entry's own text. The handle exists once
// nvPTXCompilerCreate has succeeded, so the two rows after it are the ones that show an error
// return releasing it.
TEST_F(PtxCompilation, LibraryRoadFailuresReleaseTheHandle) {
  struct Case {
    const char *entry;
    const char *expected;
  } cases[] = {
      {"nvPTXCompilerGetVersion", "Failed to get NVPTX compiler version"},
      {"nvPTXCompilerCreate", "Failed to create NVPTX compiler"},
      {"nvPTXCompilerGetCompiledProgramSize", "Failed to get compiled program size"},
      {"nvPTXCompilerGetCompiledProgram", "Failed to get compiled program"},
  };
  for (const Case &c : cases) {
    Fake::failNext(c.entry, NVPTXCOMPILE_ERROR_INTERNAL);
    Result<BinaryBufferRef> cubin = compile(Testing::SamplePtx);
    ASSERT_FALSE(cubin.ok()) << c.entry;
    EXPECT_STREQ(cubin.errorText(), c.expected);
    EXPECT_EQ(Fake::liveHandles("nvptx-compiler"), 0) << c.entry;
  }

  // Here the compiler itself rejects the input. Its log comes before the fixed last line, so the
  // test checks the ending and a mention of ptxas instead of the whole text.
  Result<BinaryBufferRef> broken = compile("this is not PTX");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(llvm::StringRef(broken.errorText()).ends_with("\nCompilation to CUBIN failed")) << broken.errorText();
  EXPECT_NE(llvm::StringRef(broken.errorText()).find("ptxas"), llvm::StringRef::npos) << broken.errorText();

  // A failure while fetching the log of a failed compile: the text must say that the log is lost.
  Fake::failNext("nvPTXCompilerGetErrorLog", NVPTXCOMPILE_ERROR_INTERNAL);
  EXPECT_STREQ(compile("this is not PTX").errorText(), "Compilation failed and could not retrieve error log");

  // An empty program is an error, never an empty cubin.
  Fake::Machine machine = Fake::machine();
  // The settings are changed in a local copy; configure hands them to the fake.
  machine.nvptxEmptyProgram = true;
  Fake::configure(machine);
  Result<BinaryBufferRef> empty = compile(Testing::SamplePtx);
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(llvm::StringRef(empty.errorText()).find("empty program"), llvm::StringRef::npos);
  EXPECT_EQ(Fake::liveHandles("nvptx-compiler"), 0);

  // WERROR with an empty info log still succeeds.
  machine.nvptxEmptyProgram = false;
  // The empty-program setting is taken back first, or the next compile would fail for that reason.
  Fake::configure(machine);
  ::setenv("VORLANT_NVPTX_COMPILER_WERROR", "", 1);
  EXPECT_TRUE(compile(Testing::SamplePtx).ok());
  ::unsetenv("VORLANT_NVPTX_COMPILER_WERROR");
}

// The process runs with TAVRIK_CUDA_DEBUG set.
TEST_F(PtxCompilation, LibraryRoadIsTraced) {
  Testing::StderrCapture capture;
  ASSERT_TRUE(compile(Testing::SamplePtx).ok());
  std::string text = capture.text();
  for (const char *entry :
       {"nvPTXCompilerGetVersion", "nvPTXCompilerCreate", "nvPTXCompilerCompile", "nvPTXCompilerGetCompiledProgramSize",
        "nvPTXCompilerGetCompiledProgram", "nvPTXCompilerGetInfoLogSize", "nvPTXCompilerDestroy"}) {
    // Both lines are searched as one string, so the result line must directly follow the call
    // line: "[NVPTX] nvPTXCompilerCreate", then "[NVPTX] nvPTXCompilerCreate -> 0". A trace line
    // of another entry between them would fail the check.
    std::string call = std::string("[NVPTX] ") + entry + "\n";
    std::string done = std::string("[NVPTX] ") + entry + " -> 0\n";
    EXPECT_NE(text.find(call + done), std::string::npos) << entry << " in:\n" << text;
  }
}

// VORLANT_NVPTX_LIBRARY_PATH names a missing file: no other place is tried.
TEST_F(PtxCompilation, WrongLibraryPathIsFinal) {
  const char *expected = "Failed to open library \"libNVPTX.so\". Set VORLANT_NVPTX_LIBRARY_PATH to its location, "
                         "or VORLANT_NVPTX_COMPILER_PATH to an external ptxas binary.";
  EXPECT_STREQ(compile(Testing::SamplePtx).errorText(), expected);
  // The second request comes after a failed load and must still give the full explanation, not a
  // shorter follow-up error.
  EXPECT_STREQ(device->getApiVersion().errorText(), expected);
}

// The external road with the real ptxas.
TEST_F(PtxCompilation, ExternalRoadMakesACubin) {
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", "/usr/local/cuda/bin/ptxas", 1);
  Result<BinaryBufferRef> cubin = compile(Testing::SamplePtx, "line-tables", 2);
  ASSERT_TRUE(cubin.ok()) << cubin.errorText();
  expectCubinWithKernel(*cubin);
  // A good cubin alone would not tell the two roads apart; the count shows that the fake library
  // compiled nothing.
  EXPECT_EQ(Fake::callCount("nvPTXCompilerCompile"), 0u);
}

// Each row writes a small program into scratch, names it as the compiler and checks how its end is
// reported: by exit code, by its output, by signal, by time limit or by the cubin it failed to
// write.
TEST_F(PtxCompilation, FailingExternalCompilers) {
  struct Case {
    const char *name;
    const char *script; // null: the file is not executable
    const char *expectedPrefix;
  } cases[] = {
      {"silent-255", "#!/bin/sh\nexit 255\n", "ptxas compilation failed with exit code 255"},
      {"diagnostics", "#!/bin/sh\necho 'ptxas fatal: bad input' >&2\nexit 1\n",
       "ptxas compilation failed. Log:\nptxas fatal: bad input"},
      {"no-output", "#!/bin/sh\nexit 0\n", "ptxas compilation failed: ptxas exited with code 0 but wrote no CUBIN"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "ptxas compilation failed: ptxas was terminated by signal 9"},
      {"hanging", "#!/bin/sh\nexec sleep 30\n",
       "ptxas compilation failed: it did not finish within 1 seconds (the limit VORLANT_NVPTX_COMPILER_TIMEOUT sets)"},
      // What the compiler is given: a private folder, its own PTX file, no standard input.
      {"inspecting",
       "#!/bin/sh\necho \"folder $(stat -c %a \"$(dirname \"$1\")\") ptx $(stat -c %a \"$1\") input "
       "$(readlink /proc/self/fd/0) $2 $4\"\nexit 1\n",
       "ptxas compilation failed. Log:\nfolder 700 ptx 600 input /dev/null -o --gpu-name=sm_90a"},
      {"not-executable", nullptr, "VORLANT_NVPTX_COMPILER_PATH points to '"},
  };
  ::setenv("VORLANT_NVPTX_COMPILER_TIMEOUT", "1", 1);
  // The one-second limit holds for all rows; the hanging script would otherwise sleep for 30
  // seconds.
  for (const Case &c : cases) {
    // Mode 0700 makes a script runnable. The null row gets 0600, so the file exists but cannot be
    // executed.
    std::string path = c.script ? scratch.write(c.name, c.script, 0700) : scratch.write(c.name, "#!/bin/sh\n", 0600);
    ::setenv("VORLANT_NVPTX_COMPILER_PATH", path.c_str(), 1);
    Result<BinaryBufferRef> cubin = compile(Testing::SamplePtx);
    ASSERT_FALSE(cubin.ok()) << c.name;
    EXPECT_TRUE(llvm::StringRef(cubin.errorText()).starts_with(c.expectedPrefix))
        << c.name << ": " << cubin.errorText();
    // Checked for each row as well as in TearDown, so that a leftover file is tied to the script
    // that caused it.
    EXPECT_TRUE(tmp.entries().empty()) << c.name;
  }
  // The variable still names the last row's file, so the full text, path included, can be compared
  // here.
  EXPECT_STREQ(
      compile(Testing::SamplePtx).errorText(),
      ("VORLANT_NVPTX_COMPILER_PATH points to '" + scratch.path + "/not-executable' which is not executable").c_str());
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", "", 1);
  // A variable set to nothing counts as set: it gives an error about '' and does not fall back to
  // the library.
  EXPECT_STREQ(compile(Testing::SamplePtx).errorText(),
               "VORLANT_NVPTX_COMPILER_PATH points to '' which does not exist or is not a file");
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", scratch.path.c_str(), 1);
  // A folder exists but is no file, so it must be refused with the same ending.
  EXPECT_TRUE(llvm::StringRef(compile(Testing::SamplePtx).errorText()).ends_with("does not exist or is not a file"));
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", "/usr/local/cuda/bin/ptxas", 1);
  ::setenv("VORLANT_NVPTX_COMPILER_TIMEOUT", "soon", 1);
  // The compiler path is valid again, which leaves the unreadable limit as the one thing to
  // complain about.
  EXPECT_STREQ(compile(Testing::SamplePtx).errorText(),
               "VORLANT_NVPTX_COMPILER_TIMEOUT must be a positive number of seconds, got 'soon'");
  ::unsetenv("VORLANT_NVPTX_COMPILER_TIMEOUT");
  ::unsetenv("VORLANT_NVPTX_COMPILER_PATH");
}

// A file that cannot be opened gives an empty string; processEnded reads that as a process that is
// gone.
std::string readText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Whether \p pid has ended (gone, or a zombie left for its new parent),
/// waiting up to two seconds for a kill to land.
bool processEnded(pid_t pid) {
  // 200 rounds of 10 ms make the two seconds.
  for (int round = 0; round < 200; ++round) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold a closing one, so the last one is
    // taken. In "71 (sleep) Z 1" the three characters from there are ") Z", a zombie.
    size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0))
      return true;
    ::usleep(10000);
  }
  return false;
}

// The time limit ends a wrapper script together with what it started.
TEST_F(PtxCompilation, ATimedOutWrapperEndsWithItsChildren) {
  std::string pidFile = scratch.path + "/child.pid";
  // The script starts a background sleep, records its process id and waits, so both are running
  // when the limit strikes. Killing the shell alone would leave the sleep behind.
  std::string wrapper = scratch.write("wrapper", "#!/bin/sh\nsleep 30 &\necho $! > " + pidFile + "\nwait\n", 0700);
  ::setenv("VORLANT_NVPTX_COMPILER_TIMEOUT", "1", 1);
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", wrapper.c_str(), 1);
  Result<BinaryBufferRef> cubin = compile(Testing::SamplePtx);
  ::unsetenv("VORLANT_NVPTX_COMPILER_TIMEOUT");
  ::unsetenv("VORLANT_NVPTX_COMPILER_PATH");
  ASSERT_FALSE(cubin.ok());
  EXPECT_TRUE(llvm::StringRef(cubin.errorText()).starts_with("ptxas compilation failed: it did not finish within 1"))
      << cubin.errorText();
  pid_t child = std::atoi(readText(pidFile).c_str());
  // A missing pid file reads as 0, and kill with 0 would signal the test's own process group, so
  // the test stops here first.
  ASSERT_GT(child, 0);
  // EXPECT rather than ASSERT, so that the kill below still runs after a failure.
  EXPECT_TRUE(processEnded(child)) << "the wrapper's child " << child << " is still running";
  ::kill(child, SIGKILL); // whatever the outcome, nothing is left running
}

// An exit handler registered before any table runs after the library's own
// handlers and still calls through the tables.
void callTablesAtExit() {
  // Test assertions are of no use this late, so a failure shows as the exit code: 3 for the CUDA
  // table, 4 for NVML, 5 for the compiler library. _exit ends the process at once without running
  // further handlers.
  Result<const CudaDriverApi *> cuda = getCudaDriverApi();
  int version = 0;
  if (!cuda || (*cuda)->cuDriverGetVersion(&version) != CUDA_SUCCESS || version != 13000)
    ::_exit(3);
  Result<const NvmlApi *> nvml = getNvmlApi();
  unsigned count = 0;
  // NVML is shut down by now: its status says so, and nothing crashes.
  if (!nvml || (*nvml)->nvmlDeviceGetCount_v2(&count) != NVML_ERROR_UNINITIALIZED)
    ::_exit(4);
  std::unique_ptr<CompilationDevice> compiler = CUDACompilationDevice::create("sm_90a");
  if (!compiler->getApiVersion().ok())
    ::_exit(5);
}

TEST(ExitHandlers, CallThroughTheTablesAtExit) {
  // Exit handlers run in reverse order of registration, so this one must be registered before the
  // first table is loaded. The calls below then load each table the handler uses again.
  std::atexit(callTablesAtExit);
  ASSERT_TRUE(getCudaDriverApi().ok());
  ASSERT_TRUE(getNvmlApi().ok());
  std::unique_ptr<CompilationDevice> compiler = CUDACompilationDevice::create("sm_90a");
  ASSERT_TRUE(compiler->getApiVersion().ok());
  ASSERT_TRUE(compiler->getDriverVersion().ok());
}

} // namespace

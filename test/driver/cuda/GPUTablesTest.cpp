//===- test/driver/cuda/GPUTablesTest.cpp - CUDA, NVML and PTX compiler tables -===//
//
// Each suite is one process scenario (see CMakeLists.txt): the tables are
// loaded once per process, so a suite's environment decides what they find.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "test/driver/cuda/GPUTestSupport.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <gtest/gtest.h>

#include "llvm/Support/raw_ostream.h"

#include <dlfcn.h>

#include <cstdlib>
#include <thread>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

// LD_LIBRARY_PATH names the fakes; the process started with
// CUDA_DEVICE_ORDER=FASTEST_FIRST and CUDA_VISIBLE_DEVICES unset.
TEST(FakeMachine, TablesLoadOnceAndStayTheSame) {
  // The process began with FASTEST_FIRST, so this value shows that loading overrides the user's
  // setting. PCI order is also the order NVML uses, which keeps device indices the same in both
  // libraries.
  EXPECT_STREQ(std::getenv("CUDA_DEVICE_ORDER"), "PCI_BUS_ID"); // set when the library was loaded
  Result<const CudaDriverApi *> cuda = getCudaDriverApi();
  ASSERT_TRUE(cuda.ok()) << cuda.errorText();
  Result<const CudaDriverApi *> again = getCudaDriverApi();
  ASSERT_TRUE(again.ok());
  // The pointers are compared, not the contents: a second request must hand back the same table.
  EXPECT_EQ(*cuda, *again);
  EXPECT_EQ(Fake::callCount("cuInit"), 1u);
  // This entry may be null in a loaded table, as MissingCudaBatchCopy shows, so its presence is
  // checked here.
  EXPECT_EQ((*cuda)->entries.cuMemcpyBatchAsync != nullptr, true);

  int version = 0;
  EXPECT_EQ((*cuda)->cuDriverGetVersion(&version), CUDA_SUCCESS);
  // CUDA encodes versions as major * 1000 + minor * 10, so 13000 is 13.0.
  EXPECT_EQ(version, 13000);

  Result<const NvmlApi *> nvml = getNvmlApi();
  ASSERT_TRUE(nvml.ok()) << nvml.errorText();
  EXPECT_EQ(Fake::callCount("nvmlInit_v2"), 1u);
  // The session stays open after loading, so later NVML calls need no new nvmlInit_v2.
  EXPECT_EQ(Fake::liveHandles("nvml-session"), 1);
  Result<std::string> driver = getNvmlDriverVersion(**nvml);
  ASSERT_TRUE(driver.ok());
  EXPECT_EQ(*driver, "580.65.06");
}

TEST(FakeMachine, CallErrorsNameTheDriversTexts) {
  // The three cases cover the layout of the message: name and description for a known status, the
  // detail after a dash when there is one, and the bare number when the driver does not know the
  // status, as with 4242.
  struct Case {
    CUresult status;
    const char *detail;
    const char *expected;
  } cases[] = {
      {CUDA_ERROR_OUT_OF_MEMORY, "", "CUDA call failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
      {CUDA_ERROR_INVALID_VALUE, "while mapping",
       "CUDA call failed: CUDA_ERROR_INVALID_VALUE (invalid argument) - while mapping"},
      {static_cast<CUresult>(4242), "", "CUDA call failed: 4242"},
  };
  for (const Case &c : cases) {
    ErrorText error = makeCudaCallError(__LINE__, "chunkAlloc", c.status, c.detail);
    // Only the beginning is compared, so whatever follows the expected text does not matter here.
    EXPECT_TRUE(llvm::StringRef(error.message()).starts_with(c.expected)) << error.message();
  }
  std::string text;
  llvm::raw_string_ostream out(text);
  writeErrorText(out, makeCudaCallError(1, "f", CUDA_ERROR_OUT_OF_MEMORY));
  EXPECT_TRUE(llvm::StringRef(out.str()).starts_with("CUDA call failed: CUDA_ERROR_OUT_OF_MEMORY"));
}

TEST(FakeMachine, DriverEntryPointsReachTheFakes) {
  Result<int32_t> count = getCUDADeviceCount();
  ASSERT_TRUE(count.ok()) << count.errorText();
  EXPECT_EQ(*count, 2);
  ::setenv("CUDA_VISIBLE_DEVICES", "1", 1); // read at every call
  // One index is listed, so one device is counted, although the table was loaded while both were
  // visible.
  EXPECT_EQ(*getCUDADeviceCount(), 1);
  ::setenv("CUDA_VISIBLE_DEVICES", "", 1);
  EXPECT_EQ(*getCUDADeviceCount(), 0);
  ::setenv("CUDA_VISIBLE_DEVICES", "0,1,-1", 1);
  // An invalid index ends the list. Devices 0 and 1 stand before the -1, so both still count.
  EXPECT_EQ(*getCUDADeviceCount(), 2);
  ::unsetenv("CUDA_VISIBLE_DEVICES");
  // With the variable removed both GPUs are back, and later tests in this process do not inherit a
  // restriction.
  EXPECT_EQ(Device::numberOfDevices("cuda"), 2);

  Result<std::string> arch = getFirstCUDAArchName();
  ASSERT_TRUE(arch.ok()) << arch.errorText();
  // The name is built from the compute capability 9.0 and has no suffix, unlike the sm_90a passed
  // to CompilationDevice below.
  EXPECT_EQ(*arch, "sm_90");

  Result<RCRef<Device>> device = createCUDADevice(0);
  ASSERT_TRUE(device.ok()) << device.errorText();
  EXPECT_EQ((*device)->name(), "Fake NVIDIA H100 80GB HBM3");
}

TEST(FakeMachine, DriverVersionIsKeptOnce) {
  Result<std::unique_ptr<CompilationDevice>> compiler = CompilationDevice::create("cuda", "sm_90a");
  ASSERT_TRUE(compiler.ok()) << compiler.errorText();
  // Call counts run for the whole process, so the test compares against a starting value instead
  // of expecting an absolute number.
  unsigned before = Fake::callCount("nvmlSystemGetDriverVersion");
  Result<const DriverVersion *> first = (*compiler)->getDriverVersion();
  Result<const DriverVersion *> second = (*compiler)->getDriverVersion();
  ASSERT_TRUE(first.ok() && second.ok());
  // Equal pointers show that the second request returned the stored version and did not parse the
  // text again.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)->major, 580);
  EXPECT_EQ((*first)->minor, 65);
  // The driver text is 580.65.06; parsed as a number, the last part loses its leading zero.
  EXPECT_EQ((*first)->patch, 6);
  // Two requests may cost one NVML query at most. None is also accepted, since the version may
  // have been stored earlier in the process.
  EXPECT_LE(Fake::callCount("nvmlSystemGetDriverVersion"), before + 1);
  Result<int32_t> api = (*compiler)->getApiVersion();
  ASSERT_TRUE(api.ok()) << api.errorText();
  EXPECT_EQ(*api, 13000);
}

// Checks how a capability becomes a name, then how failures on the way are reported. Major and
// minor are written one after the other, so 10 and 0 give sm_100. The machine is configured anew
// for each case, which works because the capability is asked for again at every call and not kept
// with the table.
TEST(FakeMachine, FirstArchNameIsTheFirstCudaDevices) {
  struct Case {
    int major, minor;
    const char *expected;
  } cases[] = {{8, 6, "sm_86"}, {9, 0, "sm_90"}, {10, 0, "sm_100"}};
  for (const Case &c : cases) {
    Fake::Machine machine = Fake::defaultMachine();
    machine.nvidia[0].computeMajor = c.major;
    machine.nvidia[0].computeMinor = c.minor;
    machine.nvidia[1].computeMajor = 7; // only the first CUDA device is asked
    Fake::configure(machine);
    Result<std::string> arch = getFirstCUDAArchName();
    ASSERT_TRUE(arch.ok()) << arch.errorText();
    EXPECT_EQ(*arch, c.expected);
  }
  struct Failure {
    const char *entry;
    const char *message;
  } failures[] = {{"nvmlDeviceGetHandleByIndex", "NVML: Unable to get device index"},
                  {"nvmlDeviceGetCudaComputeCapability", "NVML: Unable to get compute capability"}};
  for (const Failure &f : failures) {
    // The injected failure must be used up by the next call: the second case has to get past the
    // handle lookup that failed in the first one.
    Fake::failNext(f.entry, NVML_ERROR_UNKNOWN);
    Result<std::string> arch = getFirstCUDAArchName();
    ASSERT_FALSE(arch.ok());
    EXPECT_TRUE(llvm::StringRef(arch.errorText()).starts_with(f.message)) << arch.errorText();
  }

  Result<const NvmlApi *> nvml = getNvmlApi();
  ASSERT_TRUE(nvml.ok());
  Fake::failNext("nvmlSystemGetDriverVersion", NVML_ERROR_NOT_SUPPORTED);
  // The status appears as NVML's own text and not as a number, unlike the initialization error in
  // InitFailures.
  EXPECT_STREQ(getNvmlDriverVersion(**nvml).errorText(), "Failed to get driver version: Not Supported");
  Fake::Machine machine = Fake::defaultMachine();
  // A version without dots has just a major part; minor and patch must then be 0.
  machine.driverVersion = "550";
  Fake::configure(machine);
  Result<std::string> text = getNvmlDriverVersion(**nvml);
  ASSERT_TRUE(text.ok());
  DriverVersion version(*text);
  EXPECT_EQ(version.major, 550);
  EXPECT_EQ(version.minor, 0);
  EXPECT_EQ(version.patch, 0);
  // The configured machine is shared by the whole process, so the default is put back for tests
  // that run later.
  Fake::configure(Fake::defaultMachine());
}

// Eight threads ask for every table at once: one load each, one table.
TEST(RacingThreads, LoadEachTableOnce) {
  constexpr int Threads = 8;
  // Each thread writes its own row, so the array needs no lock. The rows are read after the joins,
  // when the writes are complete.
  const void *seen[Threads][3] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&seen, t] {
      Result<const CudaDriverApi *> cuda = getCudaDriverApi();
      Result<const NvmlApi *> nvml = getNvmlApi();
      Result<const NvptxCompilerApi *> nvptx = getNvptxCompilerApi();
      // A failed load is stored as null, which the check after the joins reports. That keeps the
      // comparison on the main thread.
      seen[t][0] = cuda ? *cuda : nullptr;
      seen[t][1] = nvml ? *nvml : nullptr;
      seen[t][2] = nvptx ? *nvptx : nullptr;
      // Calling an entry at once shows that a thread never receives a table whose pointers are not
      // filled in yet.
      if (cuda) {
        const char *name = nullptr;
        (*cuda)->cuGetErrorName(CUDA_ERROR_INVALID_VALUE, &name);
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  for (int t = 0; t < Threads; ++t)
    for (int table = 0; table < 3; ++table) {
      EXPECT_NE(seen[t][table], nullptr);
      // Every row is compared with that of thread 0, so one thread holding a table of its own is
      // enough to fail.
      EXPECT_EQ(seen[t][table], seen[0][table]);
    }
  EXPECT_EQ(Fake::callCount("cuInit"), 1u);
  EXPECT_EQ(Fake::callCount("nvmlInit_v2"), 1u);
}

// TAVRIK_CUDA_DEBUG is set to the empty value.
TEST(Traced, EveryFamilyWritesItsLines) {
  // Capturing starts before the first request, because the nvmlInit_v2 lines are written while the
  // table is being loaded.
  Testing::StderrCapture capture;
  Result<const CudaDriverApi *> cuda = getCudaDriverApi();
  ASSERT_TRUE(cuda.ok());
  // The fake machine has two GPUs, so index 0 succeeds and index 7 gives the failing status that
  // the trace must also show.
  CUdevice device = -1;
  (*cuda)->cuDeviceGet(&device, 0);
  (*cuda)->cuDeviceGet(&device, 7); // fails with 101
  Result<const NvmlApi *> nvml = getNvmlApi();
  ASSERT_TRUE(nvml.ok());
  ASSERT_TRUE(getNvmlDriverVersion(**nvml).ok());
  (*nvml)->nvmlErrorString(NVML_ERROR_NOT_SUPPORTED);
  Result<const NvptxCompilerApi *> nvptx = getNvptxCompilerApi();
  ASSERT_TRUE(nvptx.ok());
  unsigned major, minor;
  (*nvptx)->nvPTXCompilerGetVersion(&major, &minor);
  ::unsetenv("TAVRIK_CUDA_DEBUG");          // read once: later calls still trace
  (*cuda)->cuDevicePrimaryCtxRelease_v2(0); // never retained: fails with 201
  std::string text = capture.text();
  // A string with several lines also checks that they follow each other directly: the entry line
  // first, its result line next. Entries that return a status end with its number, while
  // nvmlErrorString returns text and ends with that text.
  for (const char *line : {"[CUDA] cuDeviceGet\n", "[CUDA] cuDeviceGet -> 0\n", "[CUDA] cuDeviceGet -> 101\n",
                           "[NVML] nvmlInit_v2\n[NVML] nvmlInit_v2 -> 0\n",
                           "[NVML] GetDriverVersion\n[NVML] nvmlSystemGetDriverVersion\n"
                           "[NVML] nvmlSystemGetDriverVersion -> 0\n",
                           "[NVML] nvmlErrorString\n[NVML] nvmlErrorString -> Not Supported\n",
                           "[NVPTX] nvPTXCompilerGetVersion\n[NVPTX] nvPTXCompilerGetVersion -> 0\n",
                           "[CUDA] cuDevicePrimaryCtxRelease_v2\n[CUDA] cuDevicePrimaryCtxRelease_v2 -> 201\n"})
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
  EXPECT_EQ(text.find("[CUDA] cuInit"), std::string::npos); // the loader's cuInit is not traced
}

// TAVRIK_CUDA_DEBUG is unset: nothing is written, and setting it later
// changes nothing.
TEST(Untraced, NothingIsWritten) {
  // The capture covers loading as well as the calls, so a line written by either of them fails the
  // test.
  Testing::StderrCapture capture;
  Result<const CudaDriverApi *> cuda = getCudaDriverApi();
  ASSERT_TRUE(cuda.ok());
  ASSERT_TRUE(getNvmlApi().ok());
  int version = 0;
  (*cuda)->cuDriverGetVersion(&version);
  ::setenv("TAVRIK_CUDA_DEBUG", "1", 1);
  (*cuda)->cuDriverGetVersion(&version);
  // NVML is called after the variable was set, so this also catches a library that reads the
  // setting late.
  ASSERT_TRUE(getNvmlDriverVersion(**getNvmlApi()).ok());
  EXPECT_EQ(capture.text(), "");
}

// No vendor library on the search path.
TEST(NoLibraries, EveryRequestGetsTheLoadError) {
  // The second round shows that a failed load answers later requests with the same text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_STREQ(getCudaDriverApi().errorText(), "Failed to open library \"libcuda.so.1\"");
    EXPECT_STREQ(getNvmlApi().errorText(), "Failed to open library \"libnvidia-ml.so.1\"");
    EXPECT_STREQ(getNvptxCompilerApi().errorText(),
                 "Failed to open library \"libNVPTX.so\". Set VORLANT_NVPTX_LIBRARY_PATH to its location, or "
                 "VORLANT_NVPTX_COMPILER_PATH to an external ptxas binary.");
  }
  // The architecture query goes through NVML, so it passes on the error of that library and not
  // the one of libcuda.so.1.
  Result<std::string> arch = getFirstCUDAArchName();
  ASSERT_FALSE(arch.ok());
  EXPECT_TRUE(llvm::StringRef(arch.errorText()).starts_with("Failed to open library \"libnvidia-ml.so.1\""))
      << arch.errorText();
  // Names and descriptions come from the driver. Without it the message falls back to the number,
  // and CUDA_ERROR_OUT_OF_MEMORY is 2.
  ErrorText error = makeCudaCallError(1, "f", CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_TRUE(llvm::StringRef(error.message()).starts_with("CUDA call failed: 2")) << error.message();
}

// Failures injected before the first load.
TEST(InitFailures, KeepTheirTextForTheProcess) {
  // Both failures must be in place before the first request, since the outcome of that request is
  // kept for the process.
  Fake::failAlways("cuInit", CUDA_ERROR_NO_DEVICE);
  Fake::failAlways("nvmlInit_v2", NVML_ERROR_DRIVER_NOT_LOADED);
  EXPECT_STREQ(getCudaDriverApi().errorText(), "Call to cuInit failed with 100");
  EXPECT_STREQ(getNvmlApi().errorText(), "Failed to initialize NVML: 9");
  // The cause is removed here, yet the next two requests must repeat the old error instead of
  // trying again.
  Fake::clearFailures();
  EXPECT_STREQ(getCudaDriverApi().errorText(), "Call to cuInit failed with 100");
  EXPECT_STREQ(getNvmlApi().errorText(), "Failed to initialize NVML: 9");
  // One call each after two requests confirms that the second answer came from the stored result.
  EXPECT_EQ(Fake::callCount("cuInit"), 1u);
  EXPECT_EQ(Fake::callCount("nvmlInit_v2"), 1u);
  // The failed nvmlInit_v2 is still followed by one nvmlShutdown. It is counted while the process
  // runs, so an exit handler has no part in it.
  EXPECT_EQ(Fake::callCount("nvmlShutdown"), 1u);
}

// Variants without one entry point (LD_LIBRARY_PATH puts the variant first).
TEST(MissingCudaIm2col, FailsNamingTheEntry) {
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_STREQ(getCudaDriverApi().errorText(),
                 "Failed to find symbol \"cuTensorMapEncodeIm2col\" in \"libcuda.so.1\"");
  // A required name is missing, so loading stops before cuInit and the driver is left
  // uninitialized.
  EXPECT_EQ(Fake::callCount("cuInit"), 0u);
}

TEST(MissingCudaBatchCopy, LoadsWithoutIt) {
  Result<const CudaDriverApi *> cuda = getCudaDriverApi();
  ASSERT_TRUE(cuda.ok()) << cuda.errorText();
  // The batch copy is optional: its pointer stays null and loading goes on. Code that uses it must
  // test the pointer first.
  EXPECT_EQ((*cuda)->entries.cuMemcpyBatchAsync, nullptr);
  // A neighbouring entry is still resolved, so one missing optional name does not disturb the
  // others.
  EXPECT_NE((*cuda)->entries.cuFuncGetParamInfo, nullptr);
}

TEST(MissingNvmlProcesses, FailsNamingTheEntry) {
  EXPECT_STREQ(getNvmlApi().errorText(),
               "Failed to find symbol \"nvmlDeviceGetComputeRunningProcesses_v3\" in \"libnvidia-ml.so.1\"");
  // As with the CUDA table, names are resolved before initialization, so no session was opened
  // that would need a shutdown.
  EXPECT_EQ(Fake::callCount("nvmlInit_v2"), 0u);
}

TEST(MissingNvptxInfoLog, FailsNamingTheEntry) {
  EXPECT_STREQ(getNvptxCompilerApi().errorText(),
               "Failed to find symbol \"nvPTXCompilerGetInfoLog\" in \"libNVPTX.so\"");
}

// libcuda.so.1 is the toolkit's stub: every name resolves, cuInit fails.
TEST(RealStub, ResolvesEveryNameAndFailsInit) {
  // The stub is opened directly because a failed getCudaDriverApi gives no table through which its
  // names could be checked.
  void *stub = ::dlopen("libcuda.so.1", RTLD_NOW);
  ASSERT_NE(stub, nullptr) << ::dlerror();
  int resolved = 0;
// The included list expands this macro once per entry. Only Name is used here: it is turned into a
// string for dlsym, and the other arguments are dropped.
#define CUDA_DRIVER_ENTRY(Kind, Name, Parameters, Arguments)                                                           \
  EXPECT_NE(::dlsym(stub, #Name), nullptr) << #Name;                                                                   \
  ++resolved;
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverEntries.def"
  // The total guards against a list that expands to nothing, which would pass unnoticed. It has to
  // change whenever an entry is added to or removed from the list.
  EXPECT_EQ(resolved, 110);
  // Status 34 is CUDA's code for a stub library. Reaching cuInit at all means that the loader
  // found its required names.
  EXPECT_STREQ(getCudaDriverApi().errorText(), "Call to cuInit failed with 34");
}

} // namespace

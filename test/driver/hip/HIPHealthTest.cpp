//===- test/driver/hip/HIPHealthTest.cpp - The HIP health check -===//
//
// The check runs the fake amd-smi of the build tree (on PATH in these
// scenarios), which the environment tells what to say and where to log its
// runs. Each suite is one process scenario (see CMakeLists.txt).
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUToolProcess.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h"
#include "test/driver/cuda/GPUTestSupport.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

bool contains(const char *text, const std::string &part) { return std::string(text).find(part) != std::string::npos; }

/// Machine GPUs G0, G1, ... at buses 1, 2, ... Devices live for the process:
/// the suites of one process share one machine and use ordinals of their own.
void configureGpus(int count = 7) {
  Fake::Machine machine;
  for (int i = 0; i < count; ++i) {
    Fake::Gpu gpu;
    gpu.name = "G" + std::to_string(i);
    gpu.isa = "gfx942";
    gpu.pciBus = static_cast<unsigned>(i + 1);
    gpu.totalMemory = gpu.freeMemory = 64ull << 30;
    machine.amd.push_back(gpu);
  }
  Fake::configure(machine);
}

/// The runs the fake amd-smi logged, one line each.
std::vector<std::string> toolRuns(const std::string &log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

/// The process id a logged run names.
pid_t pidOf(const std::string &run) {
  size_t at = run.find("pid=");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(run.c_str() + at + 4));
}

void setVariable(const char *name, const char *value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

TEST(HipHealth, TheFirstThrottleLineDecides) {
  Q::Testing::ScratchFolder folder;
  std::string log = folder.path + "/amd-smi.log";
  ::setenv("XELRT_FAKE_AMD_SMI_LOG", log.c_str(), 1);
  configureGpus();
  // A descriptor without close-on-exec, as a careless host leaves one open.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  setVariable("XELRT_FAKE_AMD_SMI_THROTTLE", "PROCHOT HBM_THERMAL");
  Result<HIPDevice *> hot = HIPDevice::create(0);
  ASSERT_FALSE(hot);
  EXPECT_TRUE(llvm::StringRef(hot.errorText())
                  .starts_with("GPU 0 (G0) is hardware-throttled: [PROCHOT] [HBM Thermal]. Set "
                               "VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true to bypass."))
      << hot.errorText();
  std::vector<std::string> runs = toolRuns(log);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(llvm::StringRef(runs[0]).starts_with("metric --gpu 0 | pid=")) << runs[0];
  EXPECT_TRUE(llvm::StringRef(runs[0]).ends_with(" | stdin=/dev/null | fds=0 1 2"))
      << "no descriptor of the host reaches the tool: " << runs[0];
  Result<HIPDevice *> again = HIPDevice::create(0);
  EXPECT_TRUE(again) << "a refused device is returned unchecked later";
  EXPECT_EQ(toolRuns(log).size(), 1u);

  setVariable("XELRT_FAKE_AMD_SMI_THROTTLE", "SOCKET_THERMAL,VR_THERMAL");
  Result<HIPDevice *> third = HIPDevice::create(3);
  ASSERT_FALSE(third);
  EXPECT_TRUE(contains(third.errorText(), "GPU 3 (G3) is hardware-throttled: [Socket Thermal] [VR Thermal]."))
      << third.errorText();
  EXPECT_TRUE(llvm::StringRef(toolRuns(log).back()).starts_with("metric --gpu 3 | ")) << toolRuns(log).back();

  // Only the first throttle line counts; the tool then meets a closed pipe.
  setVariable("XELRT_FAKE_AMD_SMI_THROTTLE", "NONE");
  setVariable("XELRT_FAKE_AMD_SMI_BEHAVIOUR", "chatter");
  Result<HIPDevice *> chatty = HIPDevice::create(1);
  EXPECT_TRUE(chatty) << chatty.errorText();
  EXPECT_EQ(::kill(pidOf(toolRuns(log).back()), 0), -1) << "the tool was waited for";

  // A failing tool, and one without a throttle line, judge nothing.
  setVariable("XELRT_FAKE_AMD_SMI_THROTTLE", "PROCHOT");
  setVariable("XELRT_FAKE_AMD_SMI_BEHAVIOUR", "fail");
  EXPECT_TRUE(HIPDevice::create(2));
  setVariable("XELRT_FAKE_AMD_SMI_THROTTLE", nullptr);
  setVariable("XELRT_FAKE_AMD_SMI_BEHAVIOUR", nullptr);
  EXPECT_TRUE(HIPDevice::create(4));
  EXPECT_EQ(toolRuns(log).size(), 5u);
  ::close(leaked);
}

TEST(HipHealth, AToolThatNeverEndsIsStopped) {
  Q::Testing::ScratchFolder folder;
  std::string log = folder.path + "/amd-smi.log";
  ::setenv("XELRT_FAKE_AMD_SMI_LOG", log.c_str(), 1);
  configureGpus();
  setVariable("XELRT_FAKE_AMD_SMI_THROTTLE", "PROCHOT");
  setVariable("XELRT_FAKE_AMD_SMI_BEHAVIOUR", "hang");
  Result<HIPDevice *> silent = HIPDevice::create(5);
  EXPECT_TRUE(silent) << "a tool that says nothing judges nothing: " << silent.errorText();
  ASSERT_EQ(toolRuns(log).size(), 1u);
  pid_t hung = pidOf(toolRuns(log)[0]);
  EXPECT_EQ(::kill(hung, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the hanging tool was stopped and reaped";

  // What a tool said before it overran is judged.
  setVariable("XELRT_FAKE_AMD_SMI_BEHAVIOUR", "linger");
  Result<HIPDevice *> lingering = HIPDevice::create(6);
  ASSERT_FALSE(lingering);
  EXPECT_TRUE(contains(lingering.errorText(), "GPU 6 (G6) is hardware-throttled: [PROCHOT]")) << lingering.errorText();
  EXPECT_EQ(::kill(pidOf(toolRuns(log).back()), 0), -1);
}

TEST(HipHealthTool, FoundInTheRocmFolderThenOnAbsolutePathEntries) {
  std::string bin = XELRT_FAKE_GPU_BIN_DIR;
  ::setenv("PATH", ("bin:" + bin + ":/usr/bin").c_str(), 1);
  EXPECT_EQ(findGPUTool("amd-smi", "/nonexistent"), bin + "/amd-smi");
  EXPECT_EQ(findGPUTool("amd-smi", bin), bin + "/amd-smi");
  ASSERT_EQ(::chdir((bin + "/..").c_str()), 0);
  ::setenv("PATH", "bin::.", 1);
  EXPECT_EQ(findGPUTool("amd-smi", "/nonexistent"), "") << "the working directory is never searched";
  ::setenv("PATH", "", 1);
  EXPECT_EQ(findGPUTool("amd-smi", "/nonexistent"), "");
  ::unsetenv("PATH");
  EXPECT_EQ(findGPUTool("amd-smi", "/nonexistent"), "");
  // A tool that cannot be started gives nothing.
  GPUToolRun run = runGPUTool({"/nonexistent/amd-smi"}, std::chrono::milliseconds(1000), 100);
  EXPECT_FALSE(run.started);
  EXPECT_TRUE(run.output.empty());
}

// PATH holds no amd-smi in this scenario.
TEST(HipHealthWithoutTool, PassesUnjudged) {
  configureGpus();
  ::setenv("XELRT_FAKE_AMD_SMI_THROTTLE", "PROCHOT", 1);
  EXPECT_TRUE(HIPDevice::create(0));
}

// VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true is set by the scenario.
TEST(HipHealthDisabled, NoToolRuns) {
  Q::Testing::ScratchFolder folder;
  std::string log = folder.path + "/amd-smi.log";
  ::setenv("XELRT_FAKE_AMD_SMI_LOG", log.c_str(), 1);
  ::setenv("XELRT_FAKE_AMD_SMI_THROTTLE", "PROCHOT", 1);
  configureGpus();
  EXPECT_TRUE(HIPDevice::create(0));
  EXPECT_TRUE(toolRuns(log).empty());
}

} // namespace

//===- test/driver/cuda/FakeMachineToolTest.cpp - A tool against the fake machine -===//
//
// xelrt-info cannot call the fake machine's core: it is run through
// scripts/fake-gpus.sh with the machine described by a configuration file,
// and its calls are read back from the call log file.
//
//===----------------------------------------------------------------------===//
#include "test/driver/gpu-common/FakeMachineTool.h"
#include "test/support/GPUTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Runs the device listing tool as a separate process against a fake machine and compares its
// printed output with the machine that was described. A test writes a configuration into a scratch
// folder, passes its path through the environment, checks the exit status and then searches the
// text. readWhole loads the call log afterwards, which shows which driver entries the tool reached
// and in what order. The last test runs the launcher script alone, without a command.
std::string readWhole(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FakeMachineTool, XelrtInfoListsTheConfiguredGpus) {
  Q::Testing::ScratchFolder folder;
  // Underscores in the name become spaces in the listing, because spaces separate the fields here.
  // The memory size is 45 * 1024^3 bytes, which prints as 45GB.
  std::string config = folder.write("machine.conf", "# one NVIDIA GPU, no AMD GPU\n"
                                                    "nvidia name=Fake_A40 cc=8.6 pci=0000:41:00.0 memory=48318382080\n"
                                                    "driver-version=575.51.03\n");
  std::string log = folder.path + "/calls.log";
  int status = 0;
  std::string out = Q::Testing::listDevicesOnFakeMachine(
      status, {"XELRT_FAKE_GPU_CONFIG=" + config, "XELRT_FAKE_GPU_CALL_LOG=" + log});
  // The exit status is asserted before the text is searched, so a crashed run reports its output
  // once and stops there.
  ASSERT_TRUE(Q::Testing::exitedWith(status, 0)) << out;
  EXPECT_NE(out.find("cuda[0]  name: Fake A40  arch: sm_86  memory: 45GB total, 45GB free  driver: 575.51.03\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("cuda[1]"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to open library"), std::string::npos) << out;
  // With no AMD GPU configured, hipInit fails with 100. The tool reports that as an absence of
  // devices and still exits with 0.
  EXPECT_NE(out.find("hip: no devices (Call to hipInit failed with error code: 100"), std::string::npos) << out;

  std::string calls = readWhole(log);
  // Each name is searched with its line break, so a longer entry that merely begins the same way
  // does not match.
  for (const char *entry : {"nvmlInit_v2\n", "nvmlDeviceGetCount_v2\n", "cuInit\n", "hipInit\n", "nvmlShutdown\n"})
    EXPECT_NE(calls.find(entry), std::string::npos) << entry << " in:\n" << calls;
  // NVML is shut down once, by the library's exit handler, after the rest.
  EXPECT_EQ(calls.rfind("nvmlShutdown\n") + std::string("nvmlShutdown\n").size(), calls.size()) << calls;
}

TEST(FakeMachineTool, XelrtInfoListsBothGpusOfTheDefaultMachine) {
  int status = 0;
  std::string out = Q::Testing::listDevicesOnFakeMachine(status);
  ASSERT_TRUE(Q::Testing::exitedWith(status, 0)) << out;
  // No configuration is passed, so these lines fix the default machine: two equal GPUs, told apart
  // by their index alone. Changing those defaults breaks this test.
  for (const char *line :
       {"cuda[0]  name: Fake NVIDIA H100 80GB HBM3  arch: sm_90a  memory: 80GB total, 79GB free  driver: 580.65.06\n",
        "cuda[1]  name: Fake NVIDIA H100 80GB HBM3  arch: sm_90a  memory: 80GB total, 79GB free  driver: 580.65.06\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
}

TEST(FakeMachineTool, VisibleDevicesPickTheGpu) {
  Q::Testing::ScratchFolder folder;
  // Neither GPU states a memory size or driver version, so the listing shows the defaults, 80GB
  // and 580.65.06.
  std::string config = folder.write("machine.conf", "nvidia name=Fake_A100 cc=8.0 pci=0000:17:00.0\n"
                                                    "nvidia name=Fake_L40S cc=8.9 pci=0000:65:00.0\n");
  int status = 0;
  std::string out =
      Q::Testing::listDevicesOnFakeMachine(status, {"XELRT_FAKE_GPU_CONFIG=" + config, "CUDA_VISIBLE_DEVICES=1"});
  ASSERT_TRUE(Q::Testing::exitedWith(status, 0)) << out;
  // The visible GPU is renumbered from zero: configured GPU 1, with capability 8.9, is listed as
  // cuda[0] with arch sm_89.
  EXPECT_NE(out.find("cuda[0]  name: Fake L40S  arch: sm_89  memory: 80GB total, 80GB free  driver: 580.65.06\n"),
            std::string::npos)
      << out;
  // The hidden GPU must be gone, not moved to a second place.
  EXPECT_EQ(out.find("cuda[1]"), std::string::npos) << out;
}

TEST(FakeMachineTool, TheScriptRefusesNoCommand) {
  int status = 0;
  std::string out = Q::Testing::runProgram({XELRT_FAKE_GPUS_SCRIPT}, status);
  // Status 2 sets a usage error apart from the 0 of a successful run.
  EXPECT_TRUE(Q::Testing::exitedWith(status, 2)) << out;
  EXPECT_NE(out.find("usage: scripts/fake-gpus.sh COMMAND"), std::string::npos) << out;
}

} // namespace

//===- test/driver/hip/HIPToolTest.cpp - xelrt-info on the fake HIP machine -===//
#include "test/driver/gpu-common/FakeMachineTool.h"
#include "test/support/GPUTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Runs the device listing against a fake machine and judges it by exit status and printed lines.
// The first test uses the default machine, the second passes its own machine file and throttle
// reason through the environment.
TEST(HipFakeMachineTool, XelrtInfoListsTheAmdGpu) {
  int status = 0;
  std::string out = Q::Testing::listDevicesOnFakeMachine(status);
  ASSERT_TRUE(Q::Testing::exitedWith(status, 0)) << out;
  EXPECT_NE(out.find("hip[0]  name: AMD: gfx942  arch: gfx942  memory: 192GB total, 191GB free  driver: 0.0.0\n"),
            std::string::npos)
      << out;
  // Indices start at 0, so a line for index 1 would mean a second device.
  EXPECT_EQ(out.find("hip[1]"), std::string::npos) << out;
}

TEST(HipFakeMachineTool, AThrottledGpuIsListedWithItsRefusal) {
  Q::Testing::ScratchFolder folder;
  // The underscore in the first name is printed as a space; the second GPU has no name and is
  // listed as "AMD: " plus its arch.
  std::string config = folder.write("machine.conf", "amd name=Fake_MI210 arch=gfx90a:sramecc+:xnack- pci=0000:0c:00.0\n"
                                                    "amd arch=gfx942 pci=0000:85:00.0\n");
  // The script puts the fake amd-smi first on PATH.
  int status = 0;
  std::string out = Q::Testing::listDevicesOnFakeMachine(
      status, {"XELRT_FAKE_GPU_CONFIG=" + config, "XELRT_FAKE_AMD_SMI_THROTTLE=PROCHOT"});
  // A refused device does not fail the listing: the status is still 0 and the refusal takes the
  // device's line.
  ASSERT_TRUE(Q::Testing::exitedWith(status, 0)) << out;
  EXPECT_NE(out.find("hip[0]: GPU 0 (Fake MI210) is hardware-throttled: [PROCHOT]. Set "
                     "VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true to bypass.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("hip[1]: GPU 1 (AMD: gfx942) is hardware-throttled"), std::string::npos) << out;
}

} // namespace

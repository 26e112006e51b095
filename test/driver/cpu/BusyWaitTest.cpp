//===- test/driver/cpu/BusyWaitTest.cpp - An idle spin of any configured length -===//
//
// Runs with VORLANT_THREAD_BUSY_WAIT_US set to the largest value it parses
// (see CMakeLists.txt): idle workers spin until the deadline, which must not
// overflow the clock, and a context still runs its work and ends.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDeviceContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

using namespace Q;
using namespace Q::Driver;

namespace {

TEST(BusyWait, TheLargestSettingStillRunsWorkAndEnds) {
  EXPECT_EQ(makeCPUDeviceOptions().busyWaitMicros, std::numeric_limits<int64_t>::max());
  Result<RCRef<CpuDevice>> device = CpuDevice::get(0);
  ASSERT_TRUE(device.ok());
  for (int round = 0; round < 3; ++round) {
    RCRef<DeviceContext> context = (*device)->createContext().takeValue();
    char source[16] = "spinning", target[16] = {};
    ASSERT_TRUE(context->enqueueCopyToDevice(reinterpret_cast<uint64_t>(target), source, sizeof source).ok());
    ASSERT_TRUE(context->synchronize().ok());
    EXPECT_STREQ(target, "spinning");
  } // each context's runtime device stops its spinning workers
}

} // namespace

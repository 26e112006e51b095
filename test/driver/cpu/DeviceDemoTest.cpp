//===- test/driver/cpu/DeviceDemoTest.cpp - The demo's device section --------------===//
//
// xelrt-demo's main calls runDeviceDemo; here it runs on its own and its
// output is checked against values computed independently.
//
//===----------------------------------------------------------------------===//
#include "tools/xelrt-demo/DeviceDemo.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(DeviceDemo, RunsOnTheCpuContextAndReadsBack) {
  std::string text;
  llvm::raw_string_ostream out(text);
  EXPECT_EQ(runDeviceDemo(out), 0) << text;
  out.flush();
  // (2x)^2 for 0..7, then (2 * 1.5)^2 = 9 for the filled half.
  std::ostringstream expected;
  expected << "  output:";
  for (int i = 0; i < 16; ++i)
    expected << " " << (i < 8 ? 4 * i * i : 9);
  expected << "\n";
  EXPECT_NE(text.find(expected.str()), std::string::npos) << text;
  EXPECT_NE(text.find("as computed on the host; event complete"), std::string::npos) << text;
}

} // namespace

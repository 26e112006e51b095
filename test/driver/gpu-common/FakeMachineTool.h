//===- test/driver/gpu-common/FakeMachineTool.h - xelrt-info on the fake machine -*- C++ -*-===//
//
// xelrt-info cannot call the fake machine's core: the tests run it through
// scripts/fake-gpus.sh, with the machine described by a configuration file
// when the default one does not serve. The including test program defines
// XELRT_FAKE_GPUS_SCRIPT, XELRT_INFO_PATH and XELRT_BUILD_DIR.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_DRIVER_GPU_COMMON_FAKEMACHINETOOL_H
#define XELRT_TEST_DRIVER_GPU_COMMON_FAKEMACHINETOOL_H

#include "test/support/GPUTestSupport.h"

#include <sys/wait.h>

#include <string>
#include <vector>

namespace Q::Testing {

/// What "xelrt-info devices" writes on the fake machine, with \p environment
/// added to the build folder's; its exit status in \p status.
inline std::string listDevicesOnFakeMachine(int &status, std::vector<std::string> environment = {}) {
  environment.insert(environment.begin(), "XELRT_BUILD_DIR=" XELRT_BUILD_DIR);
  return runProgram({XELRT_FAKE_GPUS_SCRIPT, XELRT_INFO_PATH, "devices"}, status, environment);
}

/// Whether a child's wait \p status is an exit with \p code.
inline bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

} // namespace Q::Testing

#endif

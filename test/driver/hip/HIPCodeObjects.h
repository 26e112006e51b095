//===- test/driver/hip/HIPCodeObjects.h - AMDGPU code objects built by tests -*- C++ -*-===//
//
// A small kernel compiled and linked for gfx942 at test time with clang-22
// and Debian's lld-22 (XELRT_CLANG_22 and XELRT_LLD_22 name them), and the
// body the fake runtime runs for it.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_DRIVER_HIP_HIPCODEOBJECTS_H
#define XELRT_TEST_DRIVER_HIP_HIPCODEOBJECTS_H

#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/support/GPUTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace Q::Testing {

/// Compiles and links \p source for gfx942; the code object's bytes.
inline std::string buildCodeObject(const ScratchFolder &folder, const std::string &source) {
  std::string input = folder.write("kernels.c", source);
  std::string object = folder.path + "/kernels.o", linked = folder.path + "/kernels.hsaco";
  int status = 0;
  std::string out = runProgram(
      {XELRT_CLANG_22, "-nogpulib", "-target", "amdgcn-amd-amdhsa", "-mcpu=gfx942", "-O2", "-c", input, "-o", object},
      status);
  EXPECT_EQ(status, 0) << out;
  out = runProgram({XELRT_LLD_22, "-shared", object, "-o", linked}, status);
  EXPECT_EQ(status, 0) << out;
  std::ifstream in(linked, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

/// xelrt_add_one(int *data, int n) adds one to the first n of 64 per block;
/// xelrt_table is a 64-byte global.
inline constexpr const char *AddOneKernelSource = R"(
__attribute__((amdgpu_kernel)) void xelrt_add_one(int *data, int n) {
  int i = __builtin_amdgcn_workitem_id_x() + __builtin_amdgcn_workgroup_id_x() * 64;
  if (i < n)
    data[i] += 1;
}
__attribute__((visibility("default"))) int xelrt_table[16];
)";

/// The body the fake runs for xelrt_add_one: every thread of the grid.
inline void addOne(const FakeGpu::KernelLaunch &launch) {
  int *data = *static_cast<int *const *>(launch.arguments[0]);
  int n = *static_cast<const int *>(launch.arguments[1]);
  for (unsigned i = 0; i < launch.grid[0] * launch.block[0]; ++i)
    if (static_cast<int>(i) < n)
      data[i] += 1;
}

} // namespace Q::Testing

#endif

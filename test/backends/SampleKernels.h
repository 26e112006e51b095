//===- test/backends/SampleKernels.h - Kernels the back ends compile -*- C++ -*-===//
#ifndef XELRT_TEST_BACKENDS_SAMPLEKERNELS_H
#define XELRT_TEST_BACKENDS_SAMPLEKERNELS_H

namespace Q::PLIX::testing {

// A kernel, two helpers and declarations, out of order; the kernel's
// float arithmetic shows the denormal mode in the PTX.
inline constexpr const char *NVPTXSaxpyKernel = R"(
declare i32 @llvm.nvvm.read.ptx.sreg.tid.x()
define internal float @scale(float %x, float %s) {
  %m = fmul float %x, %s
  ret float %m
}
declare float @llvm.fma.f32(float, float, float)
define ptx_kernel void @xelrt_saxpy(ptr addrspace(1) %y, ptr addrspace(1) %x, float %a) {
  %tid = call i32 @llvm.nvvm.read.ptx.sreg.tid.x()
  %i = zext i32 %tid to i64
  %px = getelementptr float, ptr addrspace(1) %x, i64 %i
  %py = getelementptr float, ptr addrspace(1) %y, i64 %i
  %vx = load float, ptr addrspace(1) %px
  %vy = load float, ptr addrspace(1) %py
  %ax = call float @scale(float %vx, float %a)
  %r = call float @offset(float %ax, float %vy)
  store float %r, ptr addrspace(1) %py
  ret void
}
define internal float @offset(float %x, float %y) {
  %s = fadd float %x, %y
  ret float %s
}
)";

} // namespace Q::PLIX::testing

#endif

//===- tools/xelrt-demo/AddendKernelPtx.h - The demo's kernel in PTX -*- C++ -*-===//
//
// The one PTX text of the kernel the demo runs on a CUDA GPU; the CUDA
// kernel tests load the same text under a name of their own.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TOOLS_XELRT_DEMO_ADDENDKERNELPTX_H
#define XELRT_TOOLS_XELRT_DEMO_ADDENDKERNELPTX_H

#include <string>

namespace Q::Demo {

/// PTX for sm_75 and later of the kernel \p entry(data, n): adds the module's
/// 32-bit constant "addend" to each of the first n words at data (a device
/// pointer), one thread a word (AMDGPUCodeObject.cpp builds the same kernel
/// for AMD GPUs).
inline std::string addendKernelPtx(const std::string &entry) {
  return R"(.version 8.0
.target sm_75
.address_size 64

.visible .const .align 4 .b32 addend[1];

.visible .entry )" +
         entry + R"((
  .param .u64 )" +
         entry + R"(_param_0,
  .param .u32 )" +
         entry + R"(_param_1
)
{
  .reg .pred %p<2>;
  .reg .b32 %r<6>;
  .reg .b64 %rd<5>;
  ld.param.u64 %rd1, [)" +
         entry + R"(_param_0];
  ld.param.u32 %r1, [)" +
         entry + R"(_param_1];
  mov.u32 %r2, %tid.x;
  setp.ge.u32 %p1, %r2, %r1;
  @%p1 bra DONE;
  cvta.to.global.u64 %rd2, %rd1;
  mul.wide.u32 %rd3, %r2, 4;
  add.s64 %rd4, %rd2, %rd3;
  ld.global.u32 %r3, [%rd4];
  ld.const.u32 %r4, [addend];
  add.s32 %r5, %r3, %r4;
  st.global.u32 [%rd4], %r5;
DONE:
  ret;
}
)";
}

} // namespace Q::Demo

#endif

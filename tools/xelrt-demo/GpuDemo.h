//===- tools/xelrt-demo/GpuDemo.h - A kernel on a CUDA or HIP GPU -*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_DEMO_GPUDEMO_H
#define XELRT_TOOLS_XELRT_DEMO_GPUDEMO_H

#include "llvm/ADT/StringRef.h"

namespace llvm {
class raw_ostream;
} // namespace llvm

/// Plays a host on the first GPU of \p api ("cuda" or "hip"), when there is
/// one: makes the kernel xelrt_demo_add for the GPU's architecture (a PTX
/// kernel compiled to a cubin by the CUDA compilation device; for HIP, an
/// AMDGPU code object from the library's AMDGPU back end, linked by LLVM 22's
/// ld.lld), loads it, copies [1, 2, 3, 4] in, sets the kernel's global
/// "addend" to 1, launches it, and reads [2, 3, 4, 5] back, printing each
/// step. Without such a GPU (or, for HIP, without the linker) it says why in
/// one line and returns 0; else 0 when the result is what the kernel
/// computes, else 1.
int runGpuDemo(llvm::raw_ostream &out, llvm::StringRef api);

#endif

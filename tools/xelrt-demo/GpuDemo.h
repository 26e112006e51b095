//===- tools/xelrt-demo/GpuDemo.h - A kernel on a CUDA GPU -*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_DEMO_GPUDEMO_H
#define XELRT_TOOLS_XELRT_DEMO_GPUDEMO_H

namespace llvm {
class raw_ostream;
} // namespace llvm

/// Plays a host on the first CUDA GPU, when there is one: compiles a small
/// PTX kernel to a cubin for the GPU, loads it, copies [1, 2, 3, 4] in, sets
/// the kernel's constant to 1, launches it, and reads [2, 3, 4, 5] back,
/// printing each step. Without a CUDA GPU it says so and returns 0; else 0
/// when the result is what the kernel computes, else 1.
int runGpuDemo(llvm::raw_ostream &out);

#endif

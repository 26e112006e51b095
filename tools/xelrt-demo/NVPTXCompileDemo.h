//===- tools/xelrt-demo/NVPTXCompileDemo.h - A kernel to a cubin -*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_DEMO_NVPTXCOMPILEDEMO_H
#define XELRT_TOOLS_XELRT_DEMO_NVPTXCOMPILEDEMO_H

#include <string>

namespace llvm {
class raw_ostream;
} // namespace llvm

/// The ptxas the demo uses: VORLANT_NVPTX_COMPILER_PATH when set, else the
/// CUDA toolkit's, else one on PATH; empty when there is none.
std::string findPtxas();

/// Plays a kernel compiler for an NVIDIA GPU: builds a small kernel, has the
/// NVPTX back end turn it into a cubin with \p ptxas (the CUDA compilation
/// device runs it), and prints the cubin's size and architecture. With no
/// \p ptxas it says why it skipped. Returns the exit code (0 when skipped).
int runNVPTXCompileDemo(llvm::raw_ostream &out, const std::string &ptxas);

#endif

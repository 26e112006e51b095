//===- tools/xelrt-demo/HostCompileDemo.h - Compile for the host -*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_DEMO_HOSTCOMPILEDEMO_H
#define XELRT_TOOLS_XELRT_DEMO_HOSTCOMPILEDEMO_H

namespace llvm {
class raw_ostream;
} // namespace llvm

/// Plays a kernel compiler: builds a small LLVM function, has the host back
/// end turn it into an object, links the object with a C caller using the
/// system C compiler, runs the program and prints what it printed. Returns
/// the exit code.
int runHostCompileDemo(llvm::raw_ostream &out);

#endif

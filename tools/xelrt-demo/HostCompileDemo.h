//===- tools/xelrt-demo/HostCompileDemo.h - Compile for the host -*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_DEMO_HOSTCOMPILEDEMO_H
#define XELRT_TOOLS_XELRT_DEMO_HOSTCOMPILEDEMO_H

#include "runtime/BinaryBuffer.h"
#include "runtime/Result.h"

#include "llvm/Support/CodeGen.h"

namespace llvm {
class Module;
class TargetMachine;
class raw_ostream;
} // namespace llvm

/// The demos' code generator: LLVM's legacy code-generation pipeline of
/// \p machine, writing \p module into \p out.
Q::Result<void> emitWithTargetMachine(llvm::TargetMachine &machine, llvm::Module &module, Q::BinaryBufferOStream &out,
                                      llvm::CodeGenFileType fileType);

/// Plays a kernel compiler: builds a small LLVM function, has the host back
/// end turn it into an object, links the object with a C caller using the
/// system C compiler, runs the program and prints what it printed. Returns
/// the exit code.
int runHostCompileDemo(llvm::raw_ostream &out);

#endif

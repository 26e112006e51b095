//===- tools/xelrt-info/TargetsCommand.h - xelrt-info targets ---*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_INFO_TARGETSCOMMAND_H
#define XELRT_TOOLS_XELRT_INFO_TARGETSCOMMAND_H

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

namespace llvm {
class raw_ostream;
} // namespace llvm

/// "xelrt-info targets": the registered back ends ("backend: NAME", registry
/// order), the traits ("traits: NAME" with what each accepts and its
/// architectures, registry order), then the compiler plug-in libraries
/// loaded. Takes no arguments; returns the exit code.
int runTargetsCommand(llvm::ArrayRef<llvm::StringRef> args, llvm::raw_ostream &out);

#endif

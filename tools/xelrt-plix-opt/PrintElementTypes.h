//===- tools/xelrt-plix-opt/PrintElementTypes.h - Inference as text -*- C++ -*-===//
#ifndef XELRT_TOOLS_PLIX_OPT_PRINTELEMENTTYPES_H
#define XELRT_TOOLS_PLIX_OPT_PRINTELEMENTTYPES_H

namespace llvm {
class Module;
class raw_ostream;
} // namespace llvm

/// Prints the pointer element-type inference of \p module, one line per entry
/// in module order: globals ("@g: T"), then per function the function
/// ("@f: T"), its arguments, its instructions and the constants its
/// instructions use, each at its first position ("@f %x: T",
/// "@f ptr null: T").
void printPointerElementTypes(llvm::Module &module, llvm::raw_ostream &out);

#endif

//===- tools/xelrt-pop-opt/Passes.h - The driver's passes --------*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_POP_OPT_PASSES_H
#define XELRT_TOOLS_XELRT_POP_OPT_PASSES_H

namespace Q::PLIX::tools {

/// xelrt-lower-pop: the target lowerings applied as the kernel compiler does.
void registerLowerPOPPass();
/// xelrt-test-build-elements and xelrt-materialize-elements: constants
/// rebuilt as raw-byte element attributes, and those turned into builtin
/// dense attributes that MLIR's own tools read.
void registerElementsPasses();

} // namespace Q::PLIX::tools

#endif

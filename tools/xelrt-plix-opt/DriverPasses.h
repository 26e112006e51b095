//===- tools/xelrt-plix-opt/DriverPasses.h - Names only the driver knows -*- C++ -*-===//
#ifndef XELRT_TOOLS_PLIX_OPT_DRIVERPASSES_H
#define XELRT_TOOLS_PLIX_OPT_DRIVERPASSES_H

namespace llvm {
class PassBuilder;
} // namespace llvm

/// Gives the library's passes that have no textual name of their own a name
/// for the driver's pipelines ("plix-metal-module-rewrite", and each AIR
/// conversion step on its own). Register after the back ends, so that their
/// names win.
void registerDriverPasses(llvm::PassBuilder &builder);

#endif

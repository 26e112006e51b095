//===- PLIX/backends/metal/DeviceCastFolding.h - Drop device-to-generic casts -*- C++ -*-===//
//
// AIR addresses device memory directly: casts of device pointers (address
// space 1) to generic ones (0) are folded into the loads, stores and element
// addresses behind them; casts within one address space are dropped.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_DEVICECASTFOLDING_H
#define XELRT_PLIX_BACKENDS_METAL_DEVICECASTFOLDING_H

#include "runtime/Export.h"

#include "llvm/IR/Module.h"

namespace Q::PLIX {

XELRT_API void foldDeviceAddressSpaceCasts(llvm::Module &module);

} // namespace Q::PLIX

#endif

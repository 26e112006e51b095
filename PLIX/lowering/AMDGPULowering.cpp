//===- PLIX/lowering/AMDGPULowering.cpp - AMD GPUs -----------------------===//
#include "PLIX/lowering/AMDGPULowering.h"

#include "PLIX/backends/TargetTraits.h"

namespace Q::PLIX {

// Ties the AMD GPU lowering to the shared AMD target traits and marks it as a GPU lowering, not
// the default.
const TargetTraits *AMDGPULowering::getTargetTraits() const { return getAMDGPUTargetTraits(); }

bool AMDGPULowering::isGPU() const { return true; }

bool AMDGPULowering::isDefaultLowering() const { return false; }

} // namespace Q::PLIX

//===- PLIX/lowering/metal/MetalLowering.cpp - Apple GPUs ----------------===//
#include "PLIX/lowering/metal/MetalLowering.h"

#include "PLIX/backends/TargetTraits.h"

namespace Q::PLIX {

const TargetTraits *MetalLowering::getTargetTraits() const { return getMetalTargetTraits(); }

bool MetalLowering::isGPU() const { return true; }

bool MetalLowering::isDefaultLowering() const { return false; }

} // namespace Q::PLIX

//===- PLIX/lowering/NVPTXLowering.cpp - NVIDIA GPUs ---------------------===//
#include "PLIX/lowering/NVPTXLowering.h"

#include "PLIX/backends/TargetTraits.h"

namespace Q::PLIX {

// Ties the NVIDIA GPU lowering to the shared NVPTX target traits and marks it as a GPU lowering,
// not the default.
const TargetTraits *NVPTXLowering::getTargetTraits() const { return getNVPTXTargetTraits(); }

bool NVPTXLowering::isGPU() const { return true; }

bool NVPTXLowering::isDefaultLowering() const { return false; }

} // namespace Q::PLIX

//===- PLIX/lowering/metal/MetalLowering.h - Apple GPUs ------- -*- C++ -*-===//
//
// The target lowering for Apple GPUs. For now it answers for its target's
// traits and as a GPU lowering; its patterns and hooks keep the defaults.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_METAL_METALLOWERING_H
#define XELRT_PLIX_LOWERING_METAL_METALLOWERING_H

#include "PLIX/lowering/TargetLowering.h"

namespace Q::PLIX {

class XELRT_API MetalLowering final : public TargetLowering {
public:
  const TargetTraits *getTargetTraits() const override;
  bool isGPU() const override;
  bool isDefaultLowering() const override;
};

} // namespace Q::PLIX

#endif

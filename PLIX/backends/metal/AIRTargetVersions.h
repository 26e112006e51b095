//===- PLIX/backends/metal/AIRTargetVersions.h - Metal and AIR versions -*- C++ -*-===//
//
// The Metal language, AIR and SDK versions a module is converted for; read
// from the kernels' "target-features" by the AIR module pass.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_AIRTARGETVERSIONS_H
#define XELRT_PLIX_BACKENDS_METAL_AIRTARGETVERSIONS_H

#include <cstdint>
#include <string>

namespace Q::PLIX {

struct AIRTargetVersions {
  uint32_t MetalMajor = 3, MetalMinor = 2, MetalPatch = 0;
  uint32_t AIRMajor = 2, AIRMinor = 7, AIRPatch = 0;
  std::string SDKVersion = "15.0.0";
};

} // namespace Q::PLIX

#endif

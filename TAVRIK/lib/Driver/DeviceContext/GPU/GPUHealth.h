//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUHealth.h - GPU health -*- C++ -*-===//
//
// A CUDA or HIP device checks the GPU's health when it is created: the GPU
// back ends gather throttling reasons and uncorrectable ECC errors, and this
// decides whether the GPU is fit to use and words the refusal.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPUHEALTH_H
#define XELRT_TAVRIK_DRIVER_GPUHEALTH_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>

namespace Q::Driver {

/// Throttle-reason bits judged, in the order they are reported (our own
/// assignment; the back ends map their libraries' reasons onto it).
enum GPUThrottleReason : uint16_t {
  ThrottleHWSlowdown = 0x8,
  ThrottleHWThermalSlowdown = 0x40,
  ThrottleHWPowerBrake = 0x80,
  ThrottleProcHot = 0x100,
  ThrottleSocketThermal = 0x200,
  ThrottleVRThermal = 0x400,
  ThrottleHBMThermal = 0x800,
};
/// Every judged bit; others are ignored.
constexpr uint16_t GPUThrottleMask = 0xfc8;

struct GPUHealthStatus {
  int32_t index = 0;
  llvm::StringRef name;
  uint16_t throttleReasons = 0;
  bool throttleReasonsValid = false;
  uint64_t uncorrectableEccErrors = 0;
  bool uncorrectableEccErrorsValid = false;
};

/// Success for a healthy GPU; a hardware throttle, else uncorrectable ECC
/// errors, refuse it with a text that tells how to bypass the check.
XELRT_API Result<void> evaluateGPUHealth(const GPUHealthStatus &status);

} // namespace Q::Driver

#endif

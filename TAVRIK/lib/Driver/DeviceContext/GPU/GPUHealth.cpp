//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUHealth.cpp - GPU health ----------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUHealth.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/raw_ostream.h"

namespace Q::Driver {

namespace {

struct ThrottleLabel {
  uint16_t bit;
  const char *label;
};

// Row order is the order of labels in the message. The seven bits together make up GPUThrottleMask
// (0x8 + 0xfc0 = 0xfc8), so a refusal names at least one reason; a bit added to the mask alone
// could refuse a GPU with nothing after the colon.
constexpr ThrottleLabel ThrottleLabels[] = {
    {ThrottleHWSlowdown, "HW Slowdown"},       {ThrottleHWThermalSlowdown, "HW Thermal Slowdown"},
    {ThrottleHWPowerBrake, "HW Power Brake"},  {ThrottleProcHot, "PROCHOT"},
    {ThrottleSocketThermal, "Socket Thermal"}, {ThrottleVRThermal, "VR Thermal"},
    {ThrottleHBMThermal, "HBM Thermal"},
};

constexpr const char *Bypass = "Set VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true to bypass.";

} // namespace

Result<void> evaluateGPUHealth(const GPUHealthStatus &status) {
  llvm::SmallString<256> message;
  llvm::raw_svector_ostream out(message);
  // The mask drops unjudged bits: 0x4 passes, while 0x48 is refused as " [HW Slowdown] [HW Thermal
  // Slowdown]".
  if (status.throttleReasonsValid && (status.throttleReasons & GPUThrottleMask)) {
    out << "GPU " << status.index << " (" << status.name << ") is hardware-throttled:";
    for (const ThrottleLabel &entry : ThrottleLabels)
      if (status.throttleReasons & entry.bit)
        out << " [" << entry.label << "]";
    out << ". " << Bypass;
    return XELRT_DRIVER_ERROR(DeviceContextSource, "evaluateGPUHealth", message);
  }
  // Reached only without a judged throttle, so a GPU with both troubles reports just the throttle.
  // A count not marked valid is ignored, never held against the GPU.
  if (status.uncorrectableEccErrorsValid && status.uncorrectableEccErrors != 0) {
    out << "GPU " << status.index << " (" << status.name << ") has " << status.uncorrectableEccErrors
        << " uncorrectable ECC error(s). " << Bypass;
    return XELRT_DRIVER_ERROR(DeviceContextSource, "evaluateGPUHealth", message);
  }
  return Result<void>::success();
}

} // namespace Q::Driver

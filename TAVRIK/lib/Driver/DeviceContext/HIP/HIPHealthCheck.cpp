//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPHealthCheck.cpp - AMD GPU health -===//
//
// The HIP device's health check asks the amd-smi tool for the GPU's metrics
// and judges the first throttle-status line. The tool is the ROCm
// installation's, else the first on PATH; it runs as a child the library
// keeps in hand (no shell, no descriptors of ours, a time limit), since the
// check runs while device creation is locked. A tool that is missing, fails
// or says nothing leaves the GPU unjudged.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUHealth.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUToolProcess.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h"

namespace Q::Driver {

namespace {

constexpr const char *RocmToolFolder = "/opt/rocm/bin";
/// amd-smi answers for one GPU in about a second; a tool that hangs must not
/// hold device creation for long.
constexpr std::chrono::milliseconds AmdSmiTimeLimit(5000);
/// Far more than the metrics of one GPU.
constexpr size_t AmdSmiOutputLimit = 256 * 1024;
/// The longest throttle line judged, as the line was read in 512 bytes.
constexpr size_t ThrottleLineLimit = 511;

struct ThrottleToken {
  const char *text;
  uint16_t bit;
};
constexpr ThrottleToken ThrottleTokens[] = {
    {"PROCHOT", ThrottleProcHot},
    {"SOCKET_THERMAL", ThrottleSocketThermal},
    {"VR_THERMAL", ThrottleVRThermal},
    {"HBM_THERMAL", ThrottleHBMThermal},
};

/// The first line of \p output naming THROTTLE_STATUS, with its line break,
/// at most ThrottleLineLimit characters; empty when there is none.
llvm::StringRef firstThrottleLine(llvm::StringRef output) {
  size_t at = output.find("THROTTLE_STATUS");
  if (at == llvm::StringRef::npos)
    return llvm::StringRef();
  size_t start = output.rfind('\n', at);
  start = start == llvm::StringRef::npos ? 0 : start + 1;
  size_t end = output.find('\n', at);
  end = end == llvm::StringRef::npos ? output.size() : end + 1;
  return output.slice(start, end).take_front(ThrottleLineLimit);
}

} // namespace

Result<void> HIPDevice::checkHealth() {
  if (getDeviceContextFlag("disable-healthcheck", false))
    return Result<void>::success();
  GPUHealthStatus status;
  status.index = id();
  status.name = name();

  std::string tool = findGPUTool("amd-smi", RocmToolFolder);
  if (!tool.empty()) {
    GPUToolRun run = runGPUTool({tool, "metric", "--gpu", std::to_string(id())}, AmdSmiTimeLimit, AmdSmiOutputLimit);
    // What a tool said before it overran is judged as well.
    llvm::StringRef line = firstThrottleLine(run.output);
    if (!line.empty()) {
      status.throttleReasonsValid = true;
      for (const ThrottleToken &token : ThrottleTokens)
        if (line.contains(token.text))
          status.throttleReasons |= token.bit;
    }
  }
  return evaluateGPUHealth(status);
}

} // namespace Q::Driver

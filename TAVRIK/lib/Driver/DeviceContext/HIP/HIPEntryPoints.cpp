//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPEntryPoints.cpp - HIP entries -===//
//
// This build has no HIP device code: every entry fails as it does on a
// machine without the HIP runtime.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPUEntryPoints.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"

namespace Q::Driver {

namespace {
constexpr const char *NoHipRuntime =
    "Failed to open library \"libamdhip64.so\": libamdhip64.so: cannot open shared object file: No such file or "
    "directory";
} // namespace

Result<RCRef<Device>> createHIPDevice(int32_t) { return Result<RCRef<Device>>::error(NoHipRuntime); }

Result<int32_t> getHIPDeviceCount() { return Result<int32_t>::error(NoHipRuntime); }

Result<std::string> getHIPArchName(int32_t) { return Result<std::string>::error(NoHipRuntime); }

} // namespace Q::Driver

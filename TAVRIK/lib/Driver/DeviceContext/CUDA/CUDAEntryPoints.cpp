//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDAEntryPoints.cpp - CUDA entries -===//
//
// This build has no CUDA device code: every entry fails as it does on a
// machine without the CUDA driver and the PTX compiler library.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPUEntryPoints.h"

#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"

namespace Q::Driver {

namespace {
constexpr const char *NoCudaDriver = "Failed to open library \"libcuda.so.1\"";
constexpr const char *NoPtxCompiler =
    "Failed to open library \"libNVPTX.so\". Set VORLANT_NVPTX_LIBRARY_PATH to its location, or "
    "VORLANT_NVPTX_COMPILER_PATH to an external ptxas binary.";
} // namespace

Result<RCRef<Device>> createCUDADevice(int32_t) { return Result<RCRef<Device>>::error(NoCudaDriver); }

Result<int32_t> getCUDADeviceCount() { return Result<int32_t>::error(NoCudaDriver); }

Result<std::string> getFirstCUDAArchName() { return Result<std::string>::error(NoCudaDriver); }

Result<std::unique_ptr<CompilationDevice>> createCUDACompilationDevice(llvm::StringRef) {
  return Result<std::unique_ptr<CompilationDevice>>::error(NoPtxCompiler);
}

} // namespace Q::Driver

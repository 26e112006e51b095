//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h - GPU back-end entries -*- C++ -*-===//
//
// The calls the shared driver code makes into the CUDA and HIP back ends.
// Each back end defines them in its own folder (CUDA/CUDAEntryPoints.cpp,
// HIP/HIPEntryPoints.cpp); where a back end has no device code they fail as a
// machine without the vendor library does, never succeeding silently.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPUENTRYPOINTS_H
#define XELRT_TAVRIK_DRIVER_GPUENTRYPOINTS_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Q::Driver {

class CompilationDevice;
class Device;

// CUDA.
/// The CUDA device of ordinal \p id (one reference for the caller).
XELRT_API Result<RCRef<Device>> createCUDADevice(int32_t id);
XELRT_API Result<int32_t> getCUDADeviceCount();
/// The architecture of the first CUDA device ("sm_90").
XELRT_API Result<std::string> getFirstCUDAArchName();
/// The PTX compilation device for \p arch.
XELRT_API Result<std::unique_ptr<CompilationDevice>> createCUDACompilationDevice(llvm::StringRef arch);

// HIP.
XELRT_API Result<RCRef<Device>> createHIPDevice(int32_t id);
XELRT_API Result<int32_t> getHIPDeviceCount();
/// The architecture of the GPU of HIP ordinal \p ordinal ("gfx942").
XELRT_API Result<std::string> getHIPArchName(int32_t ordinal);

} // namespace Q::Driver

#endif

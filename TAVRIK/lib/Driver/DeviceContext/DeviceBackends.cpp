//===- TAVRIK/lib/Driver/DeviceContext/DeviceBackends.cpp - The device factory's table -===//
//
// The one file of the core that includes back-end folders: a row per back
// end, and the small adapters that give each back end's factories the
// shape of a row.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBackends.h"

#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "TAVRIK/lib/Driver/DeviceContext/Virtual/VirtualDeviceContext.h"

#include <cstdio>

namespace Q::Driver {

namespace {

Result<RCRef<Device>> createCpuDevice(int32_t id) {
  Result<RCRef<CpuDevice>> cpu = CpuDevice::get(id);
  if (!cpu)
    return cpu.takeError();
  return RCRef<Device>(cpu.takeValue());
}

Result<int32_t> getCpuDeviceCount() {
  Result<RCRef<CpuDevice>> cpu = CpuDevice::get(0);
  if (!cpu)
    return cpu.takeError();
  return (*cpu)->deviceCount();
}

Result<std::unique_ptr<CompilationDevice>> createCUDACompilationDeviceForVirtualMode(llvm::StringRef arch) {
  Result<std::unique_ptr<CompilationDevice>> device = createCUDACompilationDevice(arch);
  if (!device)
    return makeErrorMessage("Failed to create CUDA compilation device for virtual mode: " +
                            llvm::Twine(device.errorText()));
  return device;
}

Result<RCRef<Device>> createHIPDeviceWithUnbufferedOutput(int32_t id) {
  Result<RCRef<Device>> device = createHIPDevice(id);
  // HIP's runtime prints from its own threads; unbuffered output keeps the
  // host's lines and those in order.
  if (device)
    std::setbuf(stdout, nullptr);
  return device;
}

Result<std::string> getFirstHIPArchName() { return getHIPArchName(0); }

Result<std::unique_ptr<CompilationDevice>> refuseMetalCompilationDevice(llvm::StringRef) {
  return Result<std::unique_ptr<CompilationDevice>>::error(
      "Metal virtual device mode not yet implemented. Only CUDA is currently supported in compile-only mode.");
}

/// The rows; "gpu" searches the GPU rows in this order.
const DeviceBackend Backends[] = {
    {
        /*api=*/"cuda",
        /*searchedAsGpu=*/true,
        /*gpuInformationLabel=*/"CUDA information: ",
        /*pluginsFirst=*/false,
        /*deviceCount=*/getCUDADeviceCount,
        /*createDevice=*/createCUDADevice,
        /*createCompilationDevice=*/createCUDACompilationDeviceForVirtualMode,
        /*vendor=*/"nvidia",
        /*firstArchitecture=*/getFirstCUDAArchName,
        /*holdsHostMemory=*/false,
        /*budgetsHostMemory=*/true,
    },
    {
        /*api=*/"hip",
        /*searchedAsGpu=*/true,
        /*gpuInformationLabel=*/"HIP information:  ",
        /*pluginsFirst=*/false,
        /*deviceCount=*/getHIPDeviceCount,
        /*createDevice=*/createHIPDeviceWithUnbufferedOutput,
        /*createCompilationDevice=*/createHIPCompilationDevice,
        /*vendor=*/"amdgpu",
        /*firstArchitecture=*/getFirstHIPArchName,
        /*holdsHostMemory=*/false,
        /*budgetsHostMemory=*/true,
    },
    // No Metal devices yet, no compile-only ones and no host memory budget;
    // "gpu" still names it in the text of a search that found nothing.
    {
        /*api=*/"metal",
        /*searchedAsGpu=*/true,
        /*gpuInformationLabel=*/"Metal information: ",
        /*pluginsFirst=*/false,
        /*deviceCount=*/nullptr,
        /*createDevice=*/nullptr,
        /*createCompilationDevice=*/refuseMetalCompilationDevice,
        /*vendor=*/"",
        /*firstArchitecture=*/nullptr,
        /*holdsHostMemory=*/false,
        /*budgetsHostMemory=*/false,
    },
    // A device plug-in may serve "cpu" in place of the host.
    {
        /*api=*/"cpu",
        /*searchedAsGpu=*/false,
        /*gpuInformationLabel=*/"",
        /*pluginsFirst=*/true,
        /*deviceCount=*/getCpuDeviceCount,
        /*createDevice=*/createCpuDevice,
        /*createCompilationDevice=*/nullptr,
        /*vendor=*/"",
        /*firstArchitecture=*/nullptr,
        /*holdsHostMemory=*/true,
        /*budgetsHostMemory=*/true,
    },
};

} // namespace

llvm::ArrayRef<DeviceBackend> deviceBackends() { return Backends; }

const DeviceBackend *findDeviceBackend(llvm::StringRef api) {
  for (const DeviceBackend &backend : Backends)
    if (backend.api == api)
      return &backend;
  return nullptr;
}

bool backendHoldsHostMemory(llvm::StringRef api) {
  const DeviceBackend *backend = findDeviceBackend(api);
  return backend && backend->holdsHostMemory;
}

RCRef<Device> makeVirtualDevice(int32_t id, llvm::StringRef name, std::unique_ptr<CompilationDevice> compiler) {
  return RCRef<Device>::adopt(new VirtualDevice(id, name, std::move(compiler)));
}

} // namespace Q::Driver

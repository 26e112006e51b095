//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDACompilationDevice.h - PTX to cubin -*- C++ -*-===//
//
// The compilation device for API "cuda": turns PTX into a cubin for one
// NVIDIA architecture without a GPU, through the PTX compiler library or,
// when VORLANT_NVPTX_COMPILER_PATH is set, an external ptxas.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDACOMPILATIONDEVICE_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDACOMPILATIONDEVICE_H

#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"

#include "llvm/ADT/SmallVector.h"

namespace Q::Driver {

class XELRT_API CUDACompilationDevice final : public CompilationDevice {
public:
  explicit CUDACompilationDevice(llvm::StringRef arch) : CompilationDevice("cuda", arch) {}
  static std::unique_ptr<CompilationDevice> create(llvm::StringRef arch);

  Result<int32_t> getApiVersion() override;
  Result<const DriverVersion *> getDriverVersion() override;
  Result<const char *> archName() override;
  Result<BinaryBufferRef> compileFunction(const char *source, size_t sourceSize, llvm::StringRef debugLevel,
                                          int32_t optimizationLevel, llvm::StringRef gpuName) override;

  /// The compiler arguments: the GPU name (\p gpuName, else \p arch), the
  /// debug argument of "line-tables" or "full", and the optimisation level
  /// (0 under "full"; 3 and negative levels become 4).
  static llvm::SmallVector<std::string, 3> compilerArguments(llvm::StringRef arch, llvm::StringRef debugLevel,
                                                             int32_t optimizationLevel, llvm::StringRef gpuName);
};

} // namespace Q::Driver

#endif

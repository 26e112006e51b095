//===- TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerTypes.h - PTX compiler types -*- C++ -*-===//
//
// Declared from the vendor's public API documentation; laid out as the
// vendor library expects on x86_64 and aarch64.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_NVPTXCOMPILERTYPES_H
#define XELRT_TAVRIK_DRIVER_CUDA_NVPTXCOMPILERTYPES_H

#include <cstddef>
#include <cstdint>

namespace Q::Driver {

enum nvPTXCompileResult : unsigned {
  NVPTXCOMPILE_SUCCESS = 0,
  NVPTXCOMPILE_ERROR_INVALID_COMPILER_HANDLE = 1,
  NVPTXCOMPILE_ERROR_INVALID_INPUT = 2,
  NVPTXCOMPILE_ERROR_COMPILATION_FAILURE = 3,
  NVPTXCOMPILE_ERROR_INTERNAL = 4,
  NVPTXCOMPILE_ERROR_OUT_OF_MEMORY = 5,
};

struct nvPTXCompiler;
using nvPTXCompilerHandle = nvPTXCompiler *;

} // namespace Q::Driver

#endif

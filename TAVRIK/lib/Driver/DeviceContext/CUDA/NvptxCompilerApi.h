//===- TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerApi.h - PTX compiler table -*- C++ -*-===//
//
// The PTX compiler library's entry points, resolved once per process from
// the "libNVPTX.so" that VORLANT_NVPTX_LIBRARY_PATH, the derived path of
// "vexa-zarvo.nvptx_path", this library's own folder or the loader's search
// finds. The types are declared from the library's public documentation.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_NVPTXCOMPILERAPI_H
#define XELRT_TAVRIK_DRIVER_CUDA_NVPTXCOMPILERAPI_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerTypes.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

#include <cstddef>

namespace Q::Driver {

struct XELRT_API NvptxCompilerApi {
  struct Entries {
#define NVPTX_COMPILER_ENTRY(Name, Parameters, Arguments) nvPTXCompileResult(*Name) Parameters = nullptr;
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerEntries.def"
  } entries;

#define NVPTX_COMPILER_ENTRY(Name, Parameters, Arguments)                                                              \
  nvPTXCompileResult Name Parameters const {                                                                           \
    XELRT_GPU_TRACED_CALL(GPUTraceFamily::NVPTX, #Name, entries.Name Arguments);                                       \
  }
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerEntries.def"
};

/// The process's PTX compiler table: loaded by the first call, then the same
/// table, or a copy of the first failure's text, for every later one.
XELRT_API Result<const NvptxCompilerApi *> getNvptxCompilerApi();

} // namespace Q::Driver

#endif

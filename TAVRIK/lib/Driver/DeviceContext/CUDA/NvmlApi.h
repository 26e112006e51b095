//===- TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlApi.h - NVML table -*- C++ -*-===//
//
// The NVIDIA management library's entry points, resolved once per process
// from "libnvidia-ml.so.1" and initialised once; NVML is shut down at exit,
// but the table stays valid (calls then fail as NVML does when uninitialised).
// The types are declared from NVML's public documentation.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_NVMLAPI_H
#define XELRT_TAVRIK_DRIVER_CUDA_NVMLAPI_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlTypes.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

namespace Q::Driver {

struct DriverVersion;

struct XELRT_API NvmlApi {
  struct Entries {
#define NVML_ENTRY(Kind, ReturnType, Name, Parameters, Arguments) ReturnType(*Name) Parameters = nullptr;
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlEntries.def"
  } entries;

#define XELRT_NVML_WRAPPER_Traced(ReturnType, Name, Parameters, Arguments)                                             \
  ReturnType Name Parameters const { XELRT_GPU_TRACED_CALL(GPUTraceFamily::NVML, #Name, entries.Name Arguments); }
#define XELRT_NVML_WRAPPER_Uncalled(ReturnType, Name, Parameters, Arguments)
#define NVML_ENTRY(Kind, ReturnType, Name, Parameters, Arguments)                                                      \
  XELRT_NVML_WRAPPER_##Kind(ReturnType, Name, Parameters, Arguments)
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlEntries.def"
#undef XELRT_NVML_WRAPPER_Traced
#undef XELRT_NVML_WRAPPER_Uncalled
};

/// The process's NVML table: loaded and initialised by the first call, then
/// the same table, or a copy of the first failure's text, for every later one.
XELRT_API Result<const NvmlApi *> getNvmlApi();

/// The installed driver's version text ("550.54.15").
XELRT_API Result<std::string> getNvmlDriverVersion(const NvmlApi &api);

/// A driver version fetched through NVML once and kept for the process: each
/// caller that needs one owns such a cache.
class XELRT_API CachedNvmlDriverVersion {
public:
  CachedNvmlDriverVersion();
  /// The same record on every call, or a copy of the kept error text.
  Result<const DriverVersion *> get() const;

private:
  const DriverVersion *version = nullptr;
  std::string errorText;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h - HIP runtime table -*- C++ -*-===//
//
// The HIP runtime's entry points, resolved once per process from
// "libamdhip64.so", with the few HSA runtime entries of
// "libhsa-runtime64.so" beside them when that library is present. HIP calls
// go straight through the table; they are not traced. The types are declared
// from the runtimes' public documentation.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPRUNTIMEAPI_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPRUNTIMEAPI_H

#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"

#include <cstddef>
#include <cstdint>

namespace Q::Driver {

struct XELRT_API HipRuntimeApi {
#define HIP_RUNTIME_ENTRY(Name, Parameters) hipError_t(*Name) Parameters = nullptr;
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeEntries.def"
  // Null when the HSA runtime or the entry is missing.
#define HSA_ENTRY(Name, Parameters) hsa_status_t(*Name) Parameters = nullptr;
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HSAEntries.def"
};

/// The process's HIP runtime table: loaded and initialised by the first
/// call, then the same table, or a copy of the first failure's text.
XELRT_API Result<const HipRuntimeApi *> getHipRuntimeApi();

/// The source path the errors of HIP calls name.
inline constexpr const char *HIPDeviceContextSource = "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext";

/// A failed HIP call as a driver error: "HIP call failed: " with the
/// runtime's name and description of \p status (or the number).
XELRT_API ErrorText makeHipCallError(int32_t line, const char *function, hipError_t status);

} // namespace Q::Driver

/// makeHipCallError at the line of the call, so every HIP call error names
/// the implementation's own line.
#define XELRT_HIP_CALL_ERROR(function, status) ::Q::Driver::makeHipCallError(__LINE__, function, status)

#endif

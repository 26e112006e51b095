//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h - CUDA driver table -*- C++ -*-===//
//
// The CUDA driver's entry points, resolved once per process from
// "libcuda.so.1" into one table shared by every CUDA object. The CUDA code
// calls the driver only through the table's wrappers, which trace each call
// when TAVRIK_CUDA_DEBUG is set.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADRIVERAPI_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADRIVERAPI_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

namespace llvm {
class raw_ostream;
}

namespace Q::Driver {

/// The source path the errors of CUDA calls name.
inline constexpr const char *CUDADeviceContextSource = "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext";

struct XELRT_API CudaDriverApi {
  /// The resolved entries, in resolution order; only cuMemcpyBatchAsync may be
  /// null. Calling these directly skips the trace.
  struct Entries {
#define CUDA_DRIVER_ENTRY(Kind, Name, Parameters, Arguments) CUresult(*Name) Parameters = nullptr;
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverEntries.def"
  } entries;

  // One traced wrapper per entry the library calls. The untraced call is all
  // that is inlined into the hot paths; the tracing lives out of line.
#define XELRT_CUDA_WRAPPER_Traced(Name, Parameters, Arguments)                                                         \
  LLVM_ATTRIBUTE_ALWAYS_INLINE CUresult Name Parameters const {                                                        \
    if (LLVM_LIKELY(!isGPUTraceEnabled(GPUTraceFamily::CUDA)))                                                         \
      return entries.Name Arguments;                                                                                   \
    return Name##Traced Arguments;                                                                                     \
  }                                                                                                                    \
  [[gnu::cold, gnu::noinline]] CUresult Name##Traced Parameters const {                                                \
    GPUTracedCall traced(GPUTraceFamily::CUDA, #Name);                                                                 \
    return traced.finish(entries.Name Arguments);                                                                      \
  }
#define XELRT_CUDA_WRAPPER_Optional XELRT_CUDA_WRAPPER_Traced
#define XELRT_CUDA_WRAPPER_Init(Name, Parameters, Arguments)
#define XELRT_CUDA_WRAPPER_Uncalled(Name, Parameters, Arguments)
#define CUDA_DRIVER_ENTRY(Kind, Name, Parameters, Arguments) XELRT_CUDA_WRAPPER_##Kind(Name, Parameters, Arguments)
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverEntries.def"
#undef XELRT_CUDA_WRAPPER_Traced
#undef XELRT_CUDA_WRAPPER_Optional
#undef XELRT_CUDA_WRAPPER_Init
#undef XELRT_CUDA_WRAPPER_Uncalled
};

/// The process's CUDA driver table: loaded by the first call (which opens
/// "libcuda.so.1" and initialises the driver), then the same table, or a copy
/// of the first failure's text, for every later call.
XELRT_API Result<const CudaDriverApi *> getCudaDriverApi();

/// A failed CUDA call as a driver error: "CUDA call failed: " with the
/// driver's name and description of \p status (or the number), and
/// " - <detail>" when \p detail is not empty.
/// Cold: only failures build it, so the callers' fast paths stay short.
[[gnu::cold]] XELRT_API ErrorText makeCudaCallError(int32_t line, const char *function, CUresult status,
                                                    llvm::StringRef detail = "");

/// makeCudaCallError for the line of the call site:
/// XELRT_CUDA_CALL_ERROR(function, status) or (function, status, detail).
#define XELRT_CUDA_CALL_ERROR(function, ...) ::Q::Driver::makeCudaCallError(__LINE__, function, __VA_ARGS__)

/// Returns the call error of \p call's status (a CUresult) from the
/// enclosing function when the call fails.
#define XELRT_CUDA_CHECK(function, call)                                                                               \
  do {                                                                                                                 \
    if (::Q::Driver::CUresult callStatus = (call); callStatus != ::Q::Driver::CUDA_SUCCESS)                            \
      return XELRT_CUDA_CALL_ERROR(function, callStatus);                                                              \
  } while (false)

/// Writes the text of \p error (nothing when it has none).
XELRT_API llvm::raw_ostream &writeErrorText(llvm::raw_ostream &out, const ErrorText &error);

/// For destructors, which cannot return an error: writes \p error and a line
/// break to standard error and ends the process.
[[noreturn]] XELRT_API void failInDestructor(ErrorText error);

} // namespace Q::Driver

#endif

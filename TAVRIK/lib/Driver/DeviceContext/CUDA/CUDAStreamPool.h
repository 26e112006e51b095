//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDAStreamPool.h - Shared CUDA streams -*- C++ -*-===//
//
// The native streams a first CUDA context and every context made from it by
// getStream share. Entry 0 is the first context's own stream; streams are
// only appended, and all are synchronised and destroyed, in order, when the
// last context holding the pool lets it go.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDASTREAMPOOL_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDASTREAMPOOL_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace Q::Driver {

class XELRT_API CUDAStreamPool : public RefCounted {
public:
  /// A pool of one stream, \p first, which it owns from now on.
  CUDAStreamPool(const CudaDriverApi &api, CUcontext context, CUstream first);
  /// Synchronises and destroys every stream in list order, with the pool's
  /// context current; a failure there is written to standard error and ends
  /// the process (there is nobody to return it to).
  ~CUDAStreamPool();

  /// Appends \p stream (owned from now on); its index.
  uint32_t addStream(CUstream stream);
  uint32_t size();
  /// Stream \p index; the caller has checked it against size().
  CUstream at(uint32_t index);

private:
  const CudaDriverApi &api;
  CUcontext context;
  std::mutex mutex;
  std::vector<CUstream> streams; // guarded by mutex
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPStreamPool.h - Shared HIP streams -*- C++ -*-===//
//
// The HIP streams a first HIP context and the contexts getStream makes from
// it share. HIP has no context object, so the pool keeps the device ordinal
// it binds when it destroys its streams.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPSTREAMPOOL_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPSTREAMPOOL_H

#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUStreamPool.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"

namespace Q::Driver {

class XELRT_API HIPStreamPool final : public GPUStreamPool<hipStream_t> {
public:
  /// A pool of one stream, \p first, which it owns from now on.
  HIPStreamPool(const HipRuntimeApi &api, int ordinal, hipStream_t first)
      : GPUStreamPool(first), api(api), ordinal(ordinal) {}
  /// Synchronises and destroys every stream in list order with the pool's
  /// device bound; a failure there is written to standard error and ends the
  /// process.
  ~HIPStreamPool();

private:
  const HipRuntimeApi &api;
  int ordinal;
};

} // namespace Q::Driver

#endif

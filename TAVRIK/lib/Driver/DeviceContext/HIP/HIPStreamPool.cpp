//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPStreamPool.cpp - Shared HIP streams -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPStreamPool.h"

#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUFatalError.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h"

namespace Q::Driver {

HIPStreamPool::~HIPStreamPool() {
  ScopedHIPDevice bound(api, ordinal); // a failure to bind shows in the calls below
  for (hipStream_t stream : allStreams()) {
    hipError_t status = api.hipStreamSynchronize(stream);
    if (status == hipSuccess)
      status = api.hipStreamDestroy(stream);
    if (status != hipSuccess)
      abortWithGPUError(XELRT_HIP_CALL_ERROR("~HIPStreamPool", status));
  }
}

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraph.cpp - HIP graphs -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraph.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUFatalError.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h"

namespace Q::Driver {

// Carries a captured HIP graph through its life: instantiate turns the native graph into an
// executable one and gives up the native one, replay launches the executable graph on the stream
// kept from the capture, and the destructor releases whatever is left. The two handles are the
// state, and a null handle means there is nothing to destroy. instantiate must succeed before
// replay can, and it succeeds once per object.
HIPDevice &HIPDeviceGraph::hipDevice() const { return static_cast<HIPDevice &>(context().device()); }

HIPDeviceGraph::~HIPDeviceGraph() {
  HIPDevice &owner = hipDevice();
  const HipRuntimeApi &api = owner.runtimeApi();
  ScopedHIPDevice bound(api, owner.hipOrdinal());
  if (bound.status() != hipSuccess)
    abortWithGPUError(XELRT_HIP_CALL_ERROR("~HIPDeviceGraph", bound.status()));
  // The handles are tested separately because each combination can occur: only the native graph
  // before instantiation, only the executable one after it, and both when instantiate could not
  // destroy the native graph.
  if (nativeGraph)
    if (hipError_t status = api.hipGraphDestroy(nativeGraph); status != hipSuccess)
      abortWithGPUError(XELRT_HIP_CALL_ERROR("~HIPDeviceGraph", status));
  if (nativeExec)
    if (hipError_t status = api.hipGraphExecDestroy(nativeExec); status != hipSuccess)
      abortWithGPUError(XELRT_HIP_CALL_ERROR("~HIPDeviceGraph", status));
}

Result<void> HIPDeviceGraph::instantiate() {
  constexpr const char *Function = "instantiate";
  // A second executable graph would leak the first.
  if (nativeExec)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "HIP graph is already instantiated");
  HIPDevice &owner = hipDevice();
  const HipRuntimeApi &api = owner.runtimeApi();
  ScopedHIPDevice bound(api, owner.hipOrdinal());
  if (bound.status() != hipSuccess)
    return XELRT_HIP_CALL_ERROR(Function, bound.status());
  // The result goes into a local first, so a failed instantiation leaves the member null and the
  // native graph in place. The object then still counts as not instantiated, and another attempt
  // is not refused by the check above.
  hipGraphExec_t exec = nullptr;
  if (api.hipGraphInstantiateWithFlags(&exec, nativeGraph, /*hipGraphInstantiateFlagAutoFreeOnLaunch=*/1) != hipSuccess)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "failed to instantiate HIP graph");
  nativeExec = exec;
  // The executable graph stands on its own; a graph the runtime failed to
  // destroy is left to the destructor.
  if (api.hipGraphDestroy(nativeGraph) == hipSuccess)
    nativeGraph = nullptr;
  return Result<void>::success();
}

Result<void> HIPDeviceGraph::replay() {
  constexpr const char *Function = "replay";
  if (!capturedStream)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function,
                              "cannot replay HIP graph: no stream stored during capture");
  // The stream's handle is reinterpreted as a hipStream_t below, which is meaningful only for a
  // stream of this backend, so the backend name is checked before the handle is used.
  if (capturedStream->context().device().api() != "hip")
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function,
                              "cannot replay HIP graph: stored stream is not a HIP stream");
  // The runtime would be handed a null executable graph.
  if (!nativeExec)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "cannot replay HIP graph: it is not instantiated");
  HIPDevice &owner = hipDevice();
  const HipRuntimeApi &api = owner.runtimeApi();
  ScopedHIPDevice bound(api, owner.hipOrdinal());
  if (bound.status() != hipSuccess)
    return XELRT_HIP_CALL_ERROR(Function, bound.status());
  // The launch is asynchronous: success means the runtime accepted it on the stream, and a caller
  // that needs the results has to synchronise afterwards.
  if (hipError_t status = api.hipGraphLaunch(nativeExec, reinterpret_cast<hipStream_t>(capturedStream->nativeHandle()));
      status != hipSuccess)
    return XELRT_HIP_CALL_ERROR(Function, status);
  return Result<void>::success();
}

} // namespace Q::Driver

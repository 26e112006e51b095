//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraph.cpp - CUDA graphs -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraph.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdlib>
#include <mutex>

namespace Q::Driver {

namespace {

/// A profiler injected into the driver may not bear concurrent
/// instantiations; without one they run concurrently.
bool serialiseInstantiation() {
  // The environment is read on the first call only, so setting the variable later has no effect.
  // What counts is whether it is set, not what it holds.
  static const bool injected = std::getenv("CUDA_INJECTION64_PATH") != nullptr;
  return injected;
}

std::mutex &graphInstantiateMutex() {
  // One mutex serves the graphs of every device in the process, and it is built on first use,
  // which the language makes thread-safe.
  static std::mutex mutex;
  return mutex;
}

} // namespace

// The codes are those the driver leaves in result_out. The default keeps a code outside 0 to 4
// printable.
const char *instantiateResultName(unsigned result) {
  switch (result) {
  case 0:
    return "success";
  case 1:
    return "generic error";
  case 2:
    return "invalid structure";
  case 3:
    return "node operation not supported";
  case 4:
    return "multiple contexts not supported";
  default:
    return "unknown result";
  }
}

// The executable starts out null, which marks the graph as not yet instantiated: instantiate and
// replay both decide by that pointer.
CUDADeviceGraph::CUDADeviceGraph(RCRef<DeviceContext> context, RCRef<DeviceStream> stream, CUgraph graph)
    : DeviceGraph(std::move(context), std::move(stream)), graph(graph) {}

CUDADevice &CUDADeviceGraph::cudaDevice() const { return static_cast<CUDADevice &>(context().device()); }

CUDADeviceGraph::~CUDADeviceGraph() {
  constexpr const char *Function = "~CUDADeviceGraph";
  const CudaDriverApi &api = cudaDevice().driverApi();
  ScopedCUDAContext bound(api, cudaDevice().primaryContext());
  if (bound.status() != CUDA_SUCCESS)
    failInDestructor(XELRT_CUDA_CALL_ERROR(Function, bound.status()));
  // The two handles are tested independently, not as alternatives. Usually one is set, but both
  // are when instantiate made the executable and then failed to destroy its source.
  if (graph)
    if (CUresult status = api.cuGraphDestroy(graph); status != CUDA_SUCCESS)
      failInDestructor(XELRT_CUDA_CALL_ERROR(Function, status));
  if (exec)
    if (CUresult status = api.cuGraphExecDestroy(exec); status != CUDA_SUCCESS)
      failInDestructor(XELRT_CUDA_CALL_ERROR(Function, status));
}

Result<void> CUDADeviceGraph::instantiate() {
  constexpr const char *Function = "instantiate";
  // A second executable would replace the first without destroying it.
  if (exec)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "the CUDA graph is already instantiated");
  const CudaDriverApi &api = cudaDevice().driverApi();
  XELRT_CUDA_BIND_SCOPE(bound, api, cudaDevice().primaryContext(), Function);
  // The flag has the driver free memory that the graph allocated and left unfreed before the next
  // launch, so the graph can be replayed repeatedly. The last two fields start empty and receive
  // the failing node and the result code.
  CUDA_GRAPH_INSTANTIATE_PARAMS params{/*AUTO_FREE_ON_LAUNCH=*/1, nullptr, nullptr, 0};
  CUgraphExec made = nullptr;
  CUresult status;
  if (serialiseInstantiation()) {
    // The lock covers just the driver call and is released before the status is examined.
    std::lock_guard<std::mutex> lock(graphInstantiateMutex());
    status = api.cuGraphInstantiateWithParams(&made, graph, &params);
  } else {
    status = api.cuGraphInstantiateWithParams(&made, graph, &params);
  }
  // On this path the source graph is kept and the executable stays null, so the object is as it
  // was before the call. Result 3 at node handle 0x7F10 reads "failed to instantiate CUDA graph:
  // node operation not supported at node 0x0000000000007F10".
  if (status != CUDA_SUCCESS) {
    std::string message = "failed to instantiate CUDA graph";
    llvm::raw_string_ostream out(message);
    if (params.result_out != 0)
      out << ": " << instantiateResultName(params.result_out);
    if (params.hErrNode_out)
      out << " at node 0x" << llvm::format_hex_no_prefix(reinterpret_cast<uint64_t>(params.hErrNode_out), 16, true);
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, message);
  }
  // Held first: a failure to destroy the source graph leaves both to the
  // destructor instead of losing the executable.
  exec = made;
  // CUDA lets the source graph go once the executable exists, as the executable does not depend on
  // it.
  XELRT_CUDA_CHECK(Function, api.cuGraphDestroy(graph));
  // Cleared only after the destroy succeeded; otherwise the destructor would destroy the same
  // handle again.
  graph = nullptr;
  return Result<void>::success();
}

Result<void> CUDADeviceGraph::replay() {
  constexpr const char *Function = "replay";
  // This must come first, since the next check dereferences the stream.
  if (!capturedStream)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function,
                              "cannot replay CUDA graph: no stream stored during capture");
  auto *stream = dynamic_cast<CUDADeviceStream *>(capturedStream.get());
  if (capturedStream->context().device().api() != "cuda" || !stream)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function,
                              "cannot replay CUDA graph: stored stream is not a CUDA stream");
  // The driver would be handed a null executable.
  if (!exec)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function,
                              "cannot replay CUDA graph: it has not been instantiated");
  const CudaDriverApi &api = cudaDevice().driverApi();
  XELRT_CUDA_BIND_SCOPE(bound, api, cudaDevice().primaryContext(), Function);
  // The launch is queued on the stream and returns without waiting, so success means submitted,
  // not finished. Callers that need the results must synchronise the stream.
  XELRT_CUDA_CHECK(Function, api.cuGraphLaunch(exec, stream->native()));
  return Result<void>::success();
}

} // namespace Q::Driver

//===- test/fakes/gpu/FakeCudaState.h - State of the simulated CUDA driver -*- C++ -*-===//
//
// Shared by the files of the fake libcuda.so.1: the visible GPUs, the primary
// contexts and each thread's current one, and the vendor rules every entry
// checks first.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_FAKES_GPU_FAKECUDASTATE_H
#define XELRT_TEST_FAKES_GPU_FAKECUDASTATE_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/fakes/gpu/FakeGpuStreams.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

/// A node of a graph built node by node: the graph it belongs to (its
/// place in the graph's nodes is its place in the graph's work).
struct Q::Driver::CUgraphNode_st {
  CUgraph graph;
};

/// A graph's work and, when it was built node by node, its nodes.
struct Q::Driver::CUgraph_st : Q::Testing::FakeGpu::FakeGraph {
  std::vector<std::unique_ptr<CUgraphNode_st>> nodes;
};

namespace Q::Testing::FakeGpu::Cuda {

using namespace Q::Driver;

constexpr CUresult PeerAccessAlreadyEnabled = static_cast<CUresult>(704);
constexpr CUresult NotPermitted = static_cast<CUresult>(800);

/// The fake driver's lock: every table below is guarded by it.
std::mutex &driverMutex();

bool initialised();
/// The GPUs CUDA_VISIBLE_DEVICES leaves, in CUDA ordinal order (read at cuInit).
int visibleCount();
/// The machine's GPU of a CUDA ordinal; false for an invalid one.
bool gpuOf(CUdevice device, Gpu &gpu);

/// The context the calling thread has current, checked to be alive; null when
/// there is none or it was destroyed.
CUcontext currentContext();
/// The device of a live context, or -1.
CUdevice deviceOfContext(CUcontext context);

/// True when [address, address + size) lies inside one live allocation or
/// mapping.
bool isLiveRange(uintptr_t address, size_t size);

/// True while the calling thread runs a host function: driver calls fail then.
bool &insideHostFunction();

/// Queues \p work behind everything queued on \p stream so far; it runs on
/// the stream's worker thread. A null stream runs it at once on the caller.
/// Fails for a handle that is not a live stream of the current context's
/// device.
/// While the stream captures, \p work joins the captured graph under
/// \p label instead.
CUresult enqueueOnStream(CUstream stream, std::function<void()> work, const char *label = "work");
/// Zeroed device memory of the current context's device (a module's
/// global), and its release.
CUresult allocateDeviceBytes(uintptr_t &address, size_t size);
void releaseDeviceBytes(uintptr_t address);

/// The graphs alive (guarded by driverMutex()).
std::set<CUgraph> &liveGraphs();
/// The work of launching \p function with this shape, checked as a launch
/// is; the arguments are copied now.
CUresult makeLaunchWork(CUfunction function, const unsigned grid[3], const unsigned block[3], unsigned sharedBytes,
                        void **arguments, StreamWork &work);

} // namespace Q::Testing::FakeGpu::Cuda

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

/// Driver entries that need cuInit, no host-function caller, and a current
/// context.
#define FAKE_REQUIRE_INIT()                                                                                            \
  do {                                                                                                                 \
    if (!::Q::Testing::FakeGpu::Cuda::initialised())                                                                   \
      return CUDA_ERROR_NOT_INITIALIZED;                                                                               \
    if (::Q::Testing::FakeGpu::Cuda::insideHostFunction())                                                             \
      return ::Q::Testing::FakeGpu::Cuda::NotPermitted;                                                                \
  } while (false)
#define FAKE_REQUIRE_CONTEXT()                                                                                         \
  FAKE_REQUIRE_INIT();                                                                                                 \
  if (!::Q::Testing::FakeGpu::Cuda::currentContext())                                                                  \
  return CUDA_ERROR_INVALID_CONTEXT

/// Needs cuInit and a valid CUDA ordinal \p device, whose GPU becomes \p gpu.
#define FAKE_REQUIRE_DEVICE(device, gpu)                                                                               \
  FAKE_REQUIRE_INIT();                                                                                                 \
  ::Q::Testing::FakeGpu::Gpu gpu;                                                                                      \
  if (!::Q::Testing::FakeGpu::Cuda::gpuOf(device, gpu))                                                                \
  return CUDA_ERROR_INVALID_DEVICE

#endif

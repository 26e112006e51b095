//===- test/fakes/gpu/FakeHipState.h - State of the simulated HIP runtime -*- C++ -*-===//
//
// Shared by the files of the fake libamdhip64.so: the GPUs HIP_VISIBLE_DEVICES
// leaves, each thread's current device, and the rules every entry checks
// first.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_FAKES_GPU_FAKEHIPSTATE_H
#define XELRT_TEST_FAKES_GPU_FAKEHIPSTATE_H

#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/fakes/gpu/FakeGpuStreams.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Q::Testing::FakeGpu::Hip {

using namespace Q::Driver;

/// The fake runtime's lock: every table of the HIP fake is guarded by it.
std::mutex &runtimeMutex();

bool initialised();
/// The GPUs HIP_VISIBLE_DEVICES leaves (read at hipInit).
int visibleCount();
/// The machine's GPU of a HIP ordinal; false for an invalid one.
bool gpuOf(int device, Gpu &gpu);
/// The calling thread's current device (0 until it sets one).
int currentDevice();

constexpr hipError_t NotPermitted = static_cast<hipError_t>(800);
constexpr hipError_t IllegalState = static_cast<hipError_t>(401);

/// True when [address, address + size) lies inside one live allocation or
/// mapping.
bool isLiveRange(uintptr_t address, size_t size);
/// True when [address, address + size) is host memory the runtime gave out
/// or registered.
bool isHostRange(uintptr_t address, size_t size);

/// True while the calling thread runs a host function: runtime calls fail
/// then, as the runtime forbids them.
bool &insideHostFunction();

/// Work for a stream: its label names it in graph dumps.
using StreamOp = StreamWork;
/// Queues \p op on \p stream (run in order on the stream's worker thread),
/// or adds it to the stream's capture; the null stream runs it at once.
/// Fails for a stream that does not exist.
hipError_t enqueue(hipStream_t stream, StreamOp op);
/// Waits until every stream of \p device has run all its work.
void synchronizeDevice(int device);

/// The work of a copy or a fill, its device ranges checked now.
hipError_t makeCopy(void *destination, const void *source, size_t size, bool deviceSource, bool deviceDestination,
                    StreamOp &op);
hipError_t makeFill(void *destination, uint32_t value, unsigned elementSize, size_t count, StreamOp &op);
/// The work of a kernel launch, its arguments copied now.
hipError_t makeLaunch(hipFunction_t function, const dim3 &grid, const dim3 &block, unsigned sharedBytes,
                      void **arguments, StreamOp &op);
/// Zeroed device memory of the current device (a module's global), and its
/// release.
hipError_t allocateDeviceBytes(size_t size, void **pointer);
hipError_t releaseDeviceBytes(void *pointer);

} // namespace Q::Testing::FakeGpu::Hip

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

/// Runtime entries that need hipInit and may not run in a host function.
#define FAKE_HIP_REQUIRE_INIT()                                                                                        \
  do {                                                                                                                 \
    if (!::Q::Testing::FakeGpu::Hip::initialised())                                                                    \
      return hipErrorNotInitialized;                                                                                   \
    if (::Q::Testing::FakeGpu::Hip::insideHostFunction())                                                              \
      return ::Q::Testing::FakeGpu::Hip::NotPermitted;                                                                 \
  } while (false)

/// Needs hipInit and a valid HIP ordinal \p device, whose GPU becomes \p gpu.
#define FAKE_HIP_REQUIRE_DEVICE(device, gpu)                                                                           \
  FAKE_HIP_REQUIRE_INIT();                                                                                             \
  ::Q::Testing::FakeGpu::Gpu gpu;                                                                                      \
  if (!::Q::Testing::FakeGpu::Hip::gpuOf(device, gpu))                                                                 \
  return hipErrorInvalidDevice

#endif

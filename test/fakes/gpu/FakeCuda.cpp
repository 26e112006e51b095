//===- test/fakes/gpu/FakeCuda.cpp - The simulated CUDA driver -===//
//
// Initialisation, error texts, devices as CUDA_VISIBLE_DEVICES shows them,
// primary contexts and the thread's current context.
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeCudaState.h"
#include "test/fakes/gpu/FakeGpuVirtualMemory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Cuda;

namespace {
// Set at the end of a successful cuInit, after visible has been filled, so a true value means the
// device list is ready. Atomic because initialised() reads it without driverMutex().
std::atomic<bool> isInitialised{false};
// Guarded by driverMutex(). With {2, 0}, ordinal 0 is machine GPU 2 and ordinal 1 is machine GPU
// 0; gpuOf() does the translation.
std::vector<int> visible; // machine index by CUDA ordinal

/// One primary context per physical GPU; the handle is the slot's address.
struct PrimaryContext {
  int retains = 0;
};
// cuInit offers visibleGpuOrder no more GPUs than this, since ordinals index primaries and the
// memory pools with no further bounds check.
constexpr int MaxGpus = 64;
PrimaryContext primaries[MaxGpus];
thread_local CUcontext current = nullptr;
// Ordered pairs of accessing and accessed device: an entry for (0, 1) does not enable (1, 0).
// Guarded by driverMutex().
std::set<std::pair<CUdevice, CUdevice>> peerAccess;

// The slot follows the CUDA ordinal, not the machine index. The result is an opaque value to
// compare; nothing here reads through it.
CUcontext handleOf(int ordinal) { return reinterpret_cast<CUcontext>(&primaries[ordinal]); }

struct StatusText {
  CUresult status;
  const char *name;
  const char *description;
};
constexpr StatusText StatusTexts[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", "device not ready"},
    {PeerAccessAlreadyEnabled, "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED", "peer access is already enabled"},
    {NotPermitted, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};
const StatusText *findStatus(CUresult status) {
  for (const StatusText &text : StatusTexts)
    if (text.status == status)
      return &text;
  return nullptr;
}

} // namespace

namespace Q::Testing::FakeGpu::Cuda {

// Guards visible, primaries and peerAccess. It is not recursive, and visibleCount(), gpuOf() and
// deviceOfContext() lock it themselves, so calling one of them with it held would deadlock.
std::mutex &driverMutex() {
  static std::mutex *mutex = new std::mutex; // called from exit handlers too
  return *mutex;
}

bool initialised() { return isInitialised.load(); }

int visibleCount() {
  std::lock_guard<std::mutex> lock(driverMutex());
  return static_cast<int>(visible.size());
}

bool gpuOf(CUdevice device, Gpu &gpu) {
  int index;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    if (device < 0 || static_cast<size_t>(device) >= visible.size())
      return false;
    index = visible[device];
  }
  // Read after the lock is released. The visible list dates from cuInit while the machine is asked
  // for afresh, so the index is checked once more against the current number of GPUs.
  Machine machine = Fake::machine();
  if (static_cast<size_t>(index) >= machine.nvidia.size())
    return false;
  gpu = machine.nvidia[index];
  return true;
}

// Compares the handle with the address of each visible slot, so an unknown or stale pointer is not
// followed. Gives -1 for a foreign handle and also for a known one whose retain count is zero.
CUdevice deviceOfContext(CUcontext context) {
  std::lock_guard<std::mutex> lock(driverMutex());
  for (size_t ordinal = 0; ordinal < visible.size(); ++ordinal)
    if (handleOf(static_cast<int>(ordinal)) == context)
      return primaries[ordinal].retains > 0 ? static_cast<CUdevice>(ordinal) : -1;
  return -1;
}

// The stored value is kept after a release but reads as null from here on; it counts as current
// again if the same primary context is retained once more.
CUcontext currentContext() { return current && deviceOfContext(current) >= 0 ? current : nullptr; }

bool &insideHostFunction() {
  thread_local bool inside = false;
  return inside;
}

} // namespace Q::Testing::FakeGpu::Cuda

FAKE_EXPORT CUresult cuInit(unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  if (flags != 0)
    return CUDA_ERROR_INVALID_VALUE;
  Fake::Machine machine = Fake::machine();
  if (machine.nvidia.empty())
    return CUDA_ERROR_NO_DEVICE;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    // A repeated cuInit keeps the first list, so ordinals do not shift under devices already in
    // use when CUDA_VISIBLE_DEVICES changes.
    if (!isInitialised)
      visible = Fake::visibleGpuOrder("CUDA_VISIBLE_DEVICES", std::min<size_t>(machine.nvidia.size(), MaxGpus));
  }
  isInitialised = true;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuGetErrorName(CUresult error, const char **text) {
  XELRT_FAKE_ENTER(CUresult);
  const StatusText *known = findStatus(error);
  *text = known ? known->name : nullptr;
  return known ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

FAKE_EXPORT CUresult cuGetErrorString(CUresult error, const char **text) {
  XELRT_FAKE_ENTER(CUresult);
  const StatusText *known = findStatus(error);
  *text = known ? known->description : nullptr;
  return known ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

FAKE_EXPORT CUresult cuDriverGetVersion(int *version) {
  XELRT_FAKE_ENTER(CUresult);
  if (!version)
    return CUDA_ERROR_INVALID_VALUE;
  *version = Fake::machine().cudaVersion; // answered before cuInit, as the driver does
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGetCount(int *count) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  *count = visibleCount();
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  if (ordinal < 0 || ordinal >= visibleCount())
    return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGetAttribute(int *value, CUdevice_attribute attribute, CUdevice device) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_DEVICE(device, gpu);
  if (!value)
    return CUDA_ERROR_INVALID_VALUE;
  switch (static_cast<int>(attribute)) {
  case 14: // texture alignment
    *value = 512;
    break;
  case 16: // multiprocessors
    *value = 132;
    break;
  case 33: // PCI bus
    *value = static_cast<int>(gpu.pciBus);
    break;
  case 34: // PCI device
    *value = static_cast<int>(gpu.pciDevice);
    break;
  case 50: // PCI domain
    *value = static_cast<int>(gpu.pciDomain);
    break;
  case 75:
    *value = gpu.computeMajor;
    break;
  case 76:
    *value = gpu.computeMinor;
    break;
  case 121: // GPUDirect RDMA
    *value = 1;
    break;
  default: // multicast (132) and the rest: not present
    *value = 0;
    break;
  }
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceCanAccessPeer(int *canAccess, CUdevice device, CUdevice peer) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  Fake::Gpu a, b;
  // The two descriptions are filled just to validate the ordinals. Any two different visible
  // devices can reach each other, and a device paired with itself gives 0.
  if (!gpuOf(device, a) || !gpuOf(peer, b))
    return CUDA_ERROR_INVALID_DEVICE;
  *canAccess = device != peer;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGetP2PAttribute(int *value, CUdevice_P2PAttribute, CUdevice source, CUdevice destination) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  Fake::Gpu a, b;
  // Unlike in cuDeviceCanAccessPeer, a device paired with itself is an error here. The attribute
  // asked for is ignored.
  if (!gpuOf(source, a) || !gpuOf(destination, b) || source == destination)
    return CUDA_ERROR_INVALID_DEVICE;
  *value = 1;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext *context, CUdevice device) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_DEVICE(device, gpu);
  bool first;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    // Only the step from 0 to 1 counts as a new handle. Retain, retain, release, release reports
    // one creation at the first call and one destruction at the last; the reports are made after
    // the lock is dropped.
    first = primaries[device].retains++ == 0;
  }
  if (first)
    Fake::handleCreated("cuda-primary-context");
  *context = handleOf(device);
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_DEVICE(device, gpu);
  bool last;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    // Refusing here keeps the count from going below zero, where the next retain would no longer
    // see 0 and would report no creation.
    if (primaries[device].retains == 0)
      return CUDA_ERROR_INVALID_CONTEXT;
    last = --primaries[device].retains == 0;
  }
  if (last)
    Fake::handleDestroyed("cuda-primary-context");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuCtxGetCurrent(CUcontext *context) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  *context = current;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuCtxSetCurrent(CUcontext context) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  // A null context passes and clears the thread's current one; any other must belong to a visible
  // device and be retained at this moment.
  if (context && deviceOfContext(context) < 0)
    return CUDA_ERROR_INVALID_CONTEXT;
  current = context;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuCtxEnablePeerAccess(CUcontext peer, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  CUdevice peerDevice = deviceOfContext(peer);
  CUdevice self = deviceOfContext(currentContext());
  if (peerDevice < 0 || flags != 0 || peerDevice == self)
    return CUDA_ERROR_INVALID_VALUE;
  // Taken after both lookups, which lock the same mutex. The insert tests and records in one step:
  // a second call for the same pair finds it present.
  std::lock_guard<std::mutex> lock(driverMutex());
  if (!peerAccess.insert({self, peerDevice}).second)
    return PeerAccessAlreadyEnabled;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGetMemPool(CUmemoryPool *pool, CUdevice device) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_DEVICE(device, gpu);
  // One byte per device whose address serves as the pool handle, so repeated calls for a device
  // give the same pool and different devices get different ones.
  static char pools[MaxGpus];
  *pool = reinterpret_cast<CUmemoryPool>(&pools[device]);
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemPoolSetAccess(CUmemoryPool pool, const CUmemAccessDesc *access, size_t count) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  // The arguments are checked and nothing is stored; a null access list is accepted when count is
  // 0.
  if (!pool || (count && !access))
    return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

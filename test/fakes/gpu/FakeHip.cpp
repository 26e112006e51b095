//===- test/fakes/gpu/FakeHip.cpp - The simulated HIP runtime -===//
//
// Initialisation, error texts, devices as HIP_VISIBLE_DEVICES shows them,
// their attributes, each thread's current device, and peer access.
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeHipState.h"

#include "test/fakes/gpu/FakeGpuVirtualMemory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Hip;

namespace {
// Answers HIP device calls from the simulated machine's AMD GPUs. hipInit fixes the list of
// visible GPUs; later calls turn a HIP ordinal into a machine index through that list, and gpuOf
// hands back a copy of the GPU's record. Until hipInit has run the list is empty, so no ordinal
// resolves. The list and the peer pairs are shared under runtimeMutex(), the initialised flag is
// atomic, and the current device belongs to each thread.
std::atomic<bool> isInitialised{false};
std::vector<int> visible; // machine index by HIP ordinal
// A HIP ordinal, not a machine index; a thread that never calls hipSetDevice stays on 0.
thread_local int current = 0;
// Ordered pairs of HIP ordinals, the accessing device first, so {0, 1} says nothing about {1, 0}.
// Guarded by runtimeMutex().
std::set<std::pair<int, int>> peerAccess;

struct StatusText {
  hipError_t status;
  const char *name;
  const char *description;
};
constexpr StatusText StatusTexts[] = {
    {hipSuccess, "hipSuccess", "no error"},
    {hipErrorInvalidValue, "hipErrorInvalidValue", "invalid argument"},
    {hipErrorOutOfMemory, "hipErrorOutOfMemory", "out of memory"},
    {hipErrorNotInitialized, "hipErrorNotInitialized", "initialization error"},
    {hipErrorNoDevice, "hipErrorNoDevice", "no ROCm-capable device is detected"},
    {hipErrorInvalidDevice, "hipErrorInvalidDevice", "invalid device ordinal"},
    {hipErrorInvalidContext, "hipErrorInvalidContext", "invalid device context"},
    {hipErrorInvalidHandle, "hipErrorInvalidHandle", "invalid resource handle"},
    {hipErrorNotFound, "hipErrorNotFound", "named symbol not found"},
    {hipErrorNotReady, "hipErrorNotReady", "device not ready"},
    {hipErrorPeerAccessAlreadyEnabled, "hipErrorPeerAccessAlreadyEnabled", "peer access is already enabled"},
    {hipErrorNotSupported, "hipErrorNotSupported", "operation not supported"},
};
const StatusText *findStatus(hipError_t status) {
  for (const StatusText &text : StatusTexts)
    if (text.status == status)
      return &text;
  return nullptr;
}

/// Major and minor of a processor name: gfx942 is 9.4, gfx90a 9.0, gfx1100
/// 11.0 (the last character is the stepping).
std::pair<int, int> capabilityOf(const Fake::Gpu &gpu) {
  // A version set on the GPU wins over its name; a major of 0 means it is derived from the name.
  if (gpu.computeMajor)
    return {gpu.computeMajor, gpu.computeMinor};
  // Drops feature suffixes: "gfx90a:xnack+" becomes "gfx90a".
  std::string processor = gpu.isa.substr(0, gpu.isa.find(':'));
  // Six characters leave at least three after "gfx", so major, minor and stepping each have one
  // and the indexing below stays in range.
  if (processor.size() < 6 || processor.compare(0, 3, "gfx") != 0)
    return {0, 0};
  std::string digits = processor.substr(3);
  // The minor is the last character but one and the major is all before it: gfx1036 leaves "1036",
  // which gives 10 and 3.
  return {std::atoi(digits.substr(0, digits.size() - 2).c_str()), digits[digits.size() - 2] - '0'};
}

/// The fake's answer for a HIP attribute number, or false when it has none.
bool attributeValue(const Fake::Gpu &gpu, int attribute, int &value) {
  // Values set on the machine come first, so a test can override a default below or supply an
  // attribute the switch lacks.
  if (auto it = gpu.hipAttributes.find(attribute); it != gpu.hipAttributes.end()) {
    value = it->second;
    return true;
  }
  auto [major, minor] = capabilityOf(gpu);
  switch (attribute) {
  case 5: // clock rate, kHz
    value = 2100000;
    return true;
  case 23:
    value = major;
    return true;
  case 26: // block dimensions
  case 27:
  case 28:
    value = 1024;
    return true;
  case 29: // grid dimensions
    // The largest 32-bit signed int.
    value = 2147483647;
    return true;
  case 30:
  case 31:
    value = 65536;
    return true;
  case 56: // threads per block
    value = 1024;
    return true;
  case 57: // threads per multiprocessor
    value = 2048;
    return true;
  case 61:
    value = minor;
    return true;
  case 63: // multiprocessors
    value = 304;
    return true;
  case 67:
    value = static_cast<int>(gpu.pciBus);
    return true;
  case 68:
    value = static_cast<int>(gpu.pciDevice);
    return true;
  case 69:
    value = static_cast<int>(gpu.pciDomain);
    return true;
  case 71: // registers per block
  case 72: // registers per multiprocessor
    value = 65536;
    return true;
  case 74: // shared memory per block
    value = 65536;
    return true;
  case 81: // allocation alignment
    value = 256;
    return true;
  case 87: // wavefront size
    value = 64;
    return true;
  default:
    // The value stays unwritten, and hipDeviceGetAttribute reports hipErrorInvalidValue.
    return false;
  }
}
} // namespace

namespace Q::Testing::FakeGpu::Hip {

std::mutex &runtimeMutex() {
  // Allocated and never deleted: a static mutex object would be destroyed during exit, while
  // handlers may still lock it.
  static std::mutex *mutex = new std::mutex; // called from exit handlers too
  return *mutex;
}

bool initialised() { return isInitialised.load(); }

int visibleCount() {
  std::lock_guard<std::mutex> lock(runtimeMutex());
  return static_cast<int>(visible.size());
}

// Resolves in two steps: with HIP_VISIBLE_DEVICES set to "1,0", ordinal 0 yields machine index 1
// and so the second AMD GPU. On failure the output is left untouched.
bool gpuOf(int device, Gpu &gpu) {
  int index;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    if (device < 0 || static_cast<size_t>(device) >= visible.size())
      return false;
    index = visible[device];
  }
  // Fetched after the lock is dropped, so runtimeMutex() is not held across the call.
  Machine machine = Fake::machine();
  // The index dates from hipInit but the machine is read anew each time, so it is checked against
  // the present number of GPUs.
  if (static_cast<size_t>(index) >= machine.amd.size())
    return false;
  gpu = machine.amd[index];
  return true;
}

int currentDevice() { return current; }

} // namespace Q::Testing::FakeGpu::Hip

FAKE_EXPORT hipError_t hipInit(unsigned flags) {
  XELRT_FAKE_ENTER(hipError_t);
  if (flags != 0)
    return hipErrorInvalidValue;
  Fake::Machine machine = Fake::machine();
  if (machine.amd.empty())
    return hipErrorNoDevice;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    // A repeated hipInit keeps the first list, so ordinals already handed out keep their meaning
    // even if the variable has changed.
    if (!isInitialised)
      visible = Fake::visibleGpuOrder("HIP_VISIBLE_DEVICES", machine.amd.size());
  }
  // Raised only after the list is filled, so a thread that sees the flag also finds the devices.
  isInitialised = true;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipDrvGetErrorName(hipError_t error, const char **text) {
  XELRT_FAKE_ENTER(hipError_t);
  // For a code missing from the table the text becomes null and the call fails, here and in
  // hipDrvGetErrorString.
  const StatusText *known = findStatus(error);
  *text = known ? known->name : nullptr;
  return known ? hipSuccess : hipErrorInvalidValue;
}

FAKE_EXPORT hipError_t hipDrvGetErrorString(hipError_t error, const char **text) {
  XELRT_FAKE_ENTER(hipError_t);
  const StatusText *known = findStatus(error);
  *text = known ? known->description : nullptr;
  return known ? hipSuccess : hipErrorInvalidValue;
}

FAKE_EXPORT hipError_t hipDriverGetVersion(int *version) {
  XELRT_FAKE_ENTER(hipError_t);
  if (!version)
    return hipErrorInvalidValue;
  *version = Fake::machine().hipVersion;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipGetDeviceCount(int *count) {
  XELRT_FAKE_ENTER(hipError_t);
  // Tested before the argument, so an uninitialised caller gets hipErrorNoDevice even with a null
  // count.
  if (!initialised())
    return hipErrorNoDevice;
  if (!count)
    return hipErrorInvalidValue;
  *count = visibleCount();
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipDeviceGetName(char *name, int length, hipDevice_t device) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_DEVICE(device, gpu);
  if (!name || length <= 0)
    return hipErrorInvalidValue;
  // A name as long as the buffer fills it without a terminator, as some
  // runtimes do.
  size_t copied = std::min(gpu.name.size(), static_cast<size_t>(length));
  // A 10-character name in a buffer of 16 gets its terminator at index 10; in a buffer of 8 it is
  // cut to 8 bytes with none.
  std::memcpy(name, gpu.name.data(), copied);
  if (copied < static_cast<size_t>(length))
    name[copied] = '\0';
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipDeviceGetAttribute(int *value, hipDeviceAttribute_t attribute, int device) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_DEVICE(device, gpu);
  // The null test has to come first, since attributeValue writes straight through the reference.
  if (!value || !attributeValue(gpu, static_cast<int>(attribute), *value))
    return hipErrorInvalidValue;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipSetDevice(int device) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_DEVICE(device, gpu);
  // Changes the calling thread only, and is reached with an ordinal, which hipGetDevice returns
  // unchanged.
  current = device;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipGetDevice(int *device) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!device)
    return hipErrorInvalidValue;
  *device = current;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipDeviceCanAccessPeer(int *canAccess, int device, int peer) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_DEVICE(device, self);
  // Filled only to learn whether the peer is visible. The answer is then yes for two different
  // GPUs and no for a GPU with itself, whatever hipDeviceEnablePeerAccess has recorded.
  Fake::Gpu other;
  if (!canAccess || !gpuOf(peer, other))
    return hipErrorInvalidDevice;
  *canAccess = device != peer;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipDeviceEnablePeerAccess(int peer, unsigned flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_DEVICE(peer, gpu);
  if (flags != 0 || peer == current)
    return hipErrorInvalidValue;
  std::lock_guard<std::mutex> lock(runtimeMutex());
  // The insertion doubles as the test: it reports false when this thread's current device already
  // has access to the peer.
  if (!peerAccess.insert({current, peer}).second)
    return hipErrorPeerAccessAlreadyEnabled;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipDeviceGetDefaultMemPool(hipMemPool_t *pool, int device) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_DEVICE(device, gpu);
  // Only the addresses matter: each ordinal has its own byte as a pool handle, and static storage
  // keeps that handle the same on every call.
  static char pools[64];
  // Keeps the ordinal within the 64 handles.
  if (!pool || device >= 64)
    return hipErrorInvalidValue;
  *pool = reinterpret_cast<hipMemPool_t>(&pools[device]);
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipMemPoolSetAccess(hipMemPool_t pool, const hipMemAccessDesc *access, size_t count) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // A null list is fine when the count is 0.
  if (!pool || (count && !access))
    return hipErrorInvalidValue;
  // The entries are only checked, and nothing is stored; the first one with another location type
  // or an ordinal that does not resolve fails the call.
  for (size_t i = 0; i < count; ++i) {
    Fake::Gpu gpu;
    if (access[i].location.type != 1 || !gpuOf(access[i].location.id, gpu))
      return hipErrorInvalidValue;
  }
  return hipSuccess;
}

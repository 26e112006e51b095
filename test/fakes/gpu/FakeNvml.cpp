//===- test/fakes/gpu/FakeNvml.cpp - The simulated NVML -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/fakes/gpu/FakeSessions.h"

#include <atomic>
#include <cstdio>
#include <cstring>

using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

// C linkage keeps the names unmangled and default visibility exports them, so a loader can find
// each entry by its plain NVML name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The one state the entries change: nvmlInit_v2 opens a session, nvmlShutdown closes one, and
// queries that use REQUIRE_INIT fail while none is open.
Fake::Sessions sessions("nvml-session");

/// NVML device handles are the address of a slot per GPU index.
nvmlDevice_st *handleOf(unsigned index) {
  // Only the addresses matter; the bytes are never read. Being static, they give the same index
  // the same handle for the life of the process. Callers must keep index below 64.
  static char slots[64];
  return reinterpret_cast<nvmlDevice_st *>(&slots[index]);
}
/// The GPU of \p device, or null for a handle this fake never gave out.
bool gpuOf(nvmlDevice_t device, Fake::Gpu &gpu) {
  // A copy of the machine's description, local to this call, which is why the GPU found is copied
  // out and not pointed to.
  Fake::Machine machine = Fake::machine();
  // Searches by comparing addresses, so an unknown handle is never followed. The third slot's
  // address, for example, matches at i = 2 and gives nvidia[2].
  for (unsigned i = 0; i < machine.nvidia.size() && i < 64; ++i)
    if (handleOf(i) == device) {
      gpu = machine.nvidia[i];
      return true;
    }
  return false;
}
nvmlReturn_t copyText(const std::string &text, char *out, unsigned length) {
  if (!out)
    return NVML_ERROR_INVALID_ARGUMENT;
  // The length includes the terminating zero: a text of 9 characters needs 10 bytes, and with 9
  // nothing is written.
  if (text.size() + 1 > length)
    return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return NVML_SUCCESS;
}
} // namespace

// The do-while makes the check a single statement, so it can be followed by a semicolon anywhere a
// statement fits.
#define REQUIRE_INIT()                                                                                                 \
  do {                                                                                                                 \
    if (!sessions.anyOpen())                                                                                           \
      return NVML_ERROR_UNINITIALIZED;                                                                                 \
  } while (false)
// Not wrapped in a block, because gpu must stay visible to the rest of the entry. It is therefore
// several statements and cannot be the body of an unbraced if; the caller's semicolon ends the
// return.
#define REQUIRE_GPU(device, gpu)                                                                                       \
  Fake::Gpu gpu;                                                                                                       \
  if (!gpuOf(device, gpu))                                                                                             \
  return NVML_ERROR_INVALID_ARGUMENT

FAKE_EXPORT nvmlReturn_t nvmlInit_v2() {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  sessions.open();
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlShutdown() {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  // A shutdown with no session left to close reports the same status as a query before
  // nvmlInit_v2.
  return sessions.close() ? NVML_SUCCESS : NVML_ERROR_UNINITIALIZED;
}

FAKE_EXPORT const char *nvmlErrorString(nvmlReturn_t status) {
  int injected = 0;
  Fake::enter(__func__, injected); // returns text: an injected failure only logs
  // Needs no open session, so a failed nvmlInit_v2 can be put into words too. The texts are
  // literals: callers may keep the pointer and must not free it.
  switch (status) {
  case NVML_SUCCESS:
    return "Success";
  case NVML_ERROR_UNINITIALIZED:
    return "Uninitialized";
  case NVML_ERROR_INVALID_ARGUMENT:
    return "Invalid Argument";
  case NVML_ERROR_NOT_SUPPORTED:
    return "Not Supported";
  case NVML_ERROR_INSUFFICIENT_SIZE:
    return "Insufficient Size";
  case NVML_ERROR_DRIVER_NOT_LOADED:
    return "Driver Not Loaded";
  default:
    return "Unknown Error";
  }
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned *count) {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  REQUIRE_INIT();
  *count = static_cast<unsigned>(Fake::machine().nvidia.size());
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex(unsigned index, nvmlDevice_t *device) {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  REQUIRE_INIT();
  // The second bound is the number of handle slots; without it a larger machine would yield
  // addresses outside the array.
  if (!device || index >= Fake::machine().nvidia.size() || index >= 64)
    return NVML_ERROR_INVALID_ARGUMENT;
  *device = handleOf(index);
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int *major, int *minor) {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  REQUIRE_INIT();
  REQUIRE_GPU(device, gpu);
  *major = gpu.computeMajor;
  *minor = gpu.computeMinor;
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlSystemGetDriverVersion(char *version, unsigned length) {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  REQUIRE_INIT();
  return copyText(Fake::machine().driverVersion, version, length);
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t *pci) {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  REQUIRE_INIT();
  REQUIRE_GPU(device, gpu);
  // Cleared first, so fields not set below read as zero.
  std::memset(pci, 0, sizeof(*pci));
  pci->domain = gpu.pciDomain;
  pci->bus = gpu.pciBus;
  pci->device = gpu.pciDevice;
  pci->pciDeviceId = 0x233010de;
  // The two forms differ only in the width of the domain: domain 0, bus 0x3B, device 0 gives
  // 0000:3B:00.0 here and 00000000:3B:00.0 below. snprintf cuts a longer text to the field and
  // still terminates it.
  std::snprintf(pci->busIdLegacy, sizeof(pci->busIdLegacy), "%04X:%02X:%02X.0", gpu.pciDomain, gpu.pciBus,
                gpu.pciDevice);
  std::snprintf(pci->busId, sizeof(pci->busId), "%08X:%02X:%02X.0", gpu.pciDomain, gpu.pciBus, gpu.pciDevice);
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned length) {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  REQUIRE_INIT();
  REQUIRE_GPU(device, gpu);
  return copyText(gpu.name, name, length);
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory) {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  REQUIRE_INIT();
  REQUIRE_GPU(device, gpu);
  memory->total = gpu.totalMemory;
  memory->free = gpu.freeMemory;
  // Derived, so used and free add up to the total: 24 GiB with 20 free reports 4 used.
  memory->used = gpu.totalMemory - gpu.freeMemory;
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device, unsigned long long *reasons) {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  REQUIRE_INIT();
  REQUIRE_GPU(device, gpu);
  *reasons = gpu.throttleReasons;
  return NVML_SUCCESS;
}

// The error and counter types are ignored: each combination returns the GPU's one uncorrectable
// count.
FAKE_EXPORT nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t, nvmlEccCounterType_t,
                                                     unsigned long long *count) {
  XELRT_FAKE_ENTER(nvmlReturn_t);
  REQUIRE_INIT();
  REQUIRE_GPU(device, gpu);
  *count = gpu.uncorrectableEccErrors;
  return NVML_SUCCESS;
}

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADevice.cpp - One NVIDIA GPU -===//
//
// Creation reads everything fixed about the GPU once; the Device operations
// then answer from the fields or bind the primary context and call the
// driver. NVML numbers every GPU of the machine while CUDA numbers only the
// visible ones, so a CUDA device finds its NVML handle by PCI identity.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADevice.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUDeviceSlots.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUHealth.h"

#include <unistd.h>

#include <cstdlib>

namespace Q::Driver {

namespace {

// Both error messages of isCompatible point here.
constexpr const char *RequirementsPage =
    "https://docs.nvidia.com/cuda/cuda-installation-guide-linux/index.html#system-requirements";

// Driver attribute numbers.
constexpr int TextureAlignmentAttribute = 14;
// The three PCI attributes together identify a GPU across CUDA and NVML; findNvmlDeviceOf reads
// them.
constexpr int PciBusIdAttribute = 33;
constexpr int PciDeviceIdAttribute = 34;
constexpr int PciDomainIdAttribute = 50;
constexpr int GpuDirectRdmaAttribute = 121;
constexpr int MulticastAttribute = 132;
// A number of the peer-to-peer attribute set, which is separate from the device attributes above;
// it goes to cuDeviceGetP2PAttribute.
constexpr int NativeAtomicsP2PAttribute = 3;

// Location and access values for the descriptors that grant a device access to memory: a device
// location, addressed by its CUdevice, with read and write access.
constexpr CUmemLocationType DeviceLocation = static_cast<CUmemLocationType>(1);
constexpr CUmemAccess_flags ReadWrite = static_cast<CUmemAccess_flags>(3);

/// The NVML handle of the GPU at PCI \p domain:\p bus:\p pciDevice.
Result<nvmlDevice_t> findNvmlDevice(const NvmlApi &nvml, unsigned domain, unsigned bus, unsigned pciDevice) {
  unsigned count = 0;
  if (nvmlReturn_t status = nvml.nvmlDeviceGetCount_v2(&count); status != NVML_SUCCESS)
    return XELRT_NVML_CALL_ERROR(status);
  // Scans all GPUs that NVML counts. One that cannot be opened or queried is skipped, so a broken
  // GPU elsewhere in the machine does not stop the search for this one.
  for (unsigned index = 0; index < count; ++index) {
    nvmlDevice_t handle = nullptr;
    nvmlPciInfo_t pci{};
    if (nvml.nvmlDeviceGetHandleByIndex(index, &handle) != NVML_SUCCESS ||
        nvml.nvmlDeviceGetPciInfo_v3(handle, &pci) != NVML_SUCCESS)
      continue;
    if (pci.domain == domain && pci.bus == bus && pci.device == pciDevice)
      return handle;
  }
  char busId[32];
  // Written in the usual PCI form for the error text: domain 0, bus 0x3b, device 0 gives
  // "00000000:3b:00.0". The function number is fixed at 0 and takes no part in the match.
  std::snprintf(busId, sizeof(busId), "%08x:%02x:%02x.0", domain, bus, pciDevice);
  return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "get",
                            llvm::Twine("NVML: Unable to find the GPU at PCI bus id ") + busId);
}

/// Memory totals of a unified-memory system, from the page counts.
Result<MemoryInfo> systemMemory() {
  // sysconf reports failure as -1, so the signs are checked before the casts, which would turn -1
  // into a huge count. The products are taken in 64 bits: 4194304 pages of 4096 bytes are 16 GiB.
  long pages = ::sysconf(_SC_PHYS_PAGES), available = ::sysconf(_SC_AVPHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages < 0 || available < 0 || pageSize < 0)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "get",
                              "NVML: Unable to get memory info on unified memory system: sysconf failed");
  return MemoryInfo{static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize),
                    static_cast<uint64_t>(available) * static_cast<uint64_t>(pageSize)};
}

/// The CUDA driver version of the NVML driver text, kept for the process.
const CachedNvmlDriverVersion &cudaDriverVersion() {
  // Never deleted, so devices can still ask for it during process exit.
  static const CachedNvmlDriverVersion *version = new CachedNvmlDriverVersion;
  return *version;
}

} // namespace

Result<nvmlDevice_t> findNvmlDeviceOf(const CudaDriverApi &cuda, const NvmlApi &nvml, CUdevice device) {
  int pciDomain = 0, pciBus = 0, pciDevice = 0;
  // Reads domain, bus and device in one loop; the first attribute that fails ends the search with
  // the driver's error.
  for (auto [value, attribute] : {std::pair<int *, int>{&pciDomain, PciDomainIdAttribute},
                                  {&pciBus, PciBusIdAttribute},
                                  {&pciDevice, PciDeviceIdAttribute}})
    if (CUresult status = cuda.cuDeviceGetAttribute(value, static_cast<CUdevice_attribute>(attribute), device);
        status != CUDA_SUCCESS)
      return XELRT_CUDA_CALL_ERROR("get", status);
  return findNvmlDevice(nvml, static_cast<unsigned>(pciDomain), static_cast<unsigned>(pciBus),
                        static_cast<unsigned>(pciDevice));
}

ErrorText makeNvmlCallError(int32_t line, nvmlReturn_t status, llvm::StringRef detail) {
  std::string text = "NVML call failed: ";
  // The status is turned into text by NVML itself. If the library cannot be loaded, or has no text
  // for the status, the bare number is used, so building the error cannot fail in turn.
  if (Result<const NvmlApi *> nvml = getNvmlApi()) {
    const char *description = (*nvml)->nvmlErrorString(status);
    text += description ? description : std::to_string(status);
  } else {
    text += std::to_string(status);
  }
  if (!detail.empty())
    text += (" - " + detail).str();
  return makeDriverError(CUDADeviceContextSource, line, "get", text);
}

// Takes over the retained primary context, which the destructor releases. The architecture name is
// derived from the compute capability: 89 gives "sm_89", while 90 and above get a suffix, so 90
// gives "sm_90a". The memory figures handed to the base are those read at creation; getMemoryInfo
// asks the driver again.
CUDADevice::CUDADevice(const CudaDriverApi *api, CUdevice device, nvmlDevice_t nvmlDevice, CUcontext primary,
                       int32_t ordinal, llvm::StringRef name, uint64_t total, uint64_t free, uint64_t alignment,
                       int32_t computeCapability)
    : GPUDevice("cuda", name, ordinal, total, free, alignment,
                "sm_" + std::to_string(computeCapability) + (computeCapability >= 90 ? "a" : "")),
      driver(api), device(device), nvmlDevice(nvmlDevice), primary(primary), computeCapabilityValue(computeCapability) {
}

Result<CUDADevice *> CUDADevice::create(int32_t ordinal) {
  // Sized on the first call, kept for the process.
  static auto *slots = new GPUDeviceSlots<CUDADevice>(CUDADeviceContextSource, "CUDA", getCUDADeviceCount());
  return slots->getOrCreate(ordinal, [ordinal] { return make(ordinal); });
}

// Gathers all values the constructor needs, in order of dependence: both libraries, the CUDA
// device, its NVML handle, then the properties read through the two handles. Errors from loading a
// library are wrapped again so that they carry this function's source and name.
Result<CUDADevice *> CUDADevice::make(int32_t ordinal) {
  constexpr const char *Function = "get";
  Result<const NvmlApi *> nvmlApi = getNvmlApi();
  if (!nvmlApi)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, nvmlApi.errorText());
  const NvmlApi &nvml = **nvmlApi;
  Result<const CudaDriverApi *> cudaApi = getCudaDriverApi();
  if (!cudaApi)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, cudaApi.errorText());
  const CudaDriverApi &cuda = **cudaApi;

  CUdevice cuDevice = 0;
  if (CUresult status = cuda.cuDeviceGet(&cuDevice, ordinal); status != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR(Function, status);
  Result<nvmlDevice_t> nvmlDevice = findNvmlDeviceOf(cuda, nvml, cuDevice);
  if (!nvmlDevice)
    return nvmlDevice.takeError();
  char name[256] = {};
  if (nvmlReturn_t status = nvml.nvmlDeviceGetName(*nvmlDevice, name, sizeof(name)); status != NVML_SUCCESS)
    return XELRT_NVML_CALL_ERROR(status);
  MemoryInfo memory{0, 0};
  nvmlMemory_t nvmlMemory{};
  // NVML answers "not supported" for GPUs without memory of their own, and only then do the
  // system's page counts stand in. Any other failure is an error, so that a real fault is not
  // hidden behind the host's memory size.
  if (nvmlReturn_t status = nvml.nvmlDeviceGetMemoryInfo(*nvmlDevice, &nvmlMemory); status == NVML_SUCCESS) {
    memory = MemoryInfo{nvmlMemory.total, nvmlMemory.free};
  } else if (status == NVML_ERROR_NOT_SUPPORTED) {
    Result<MemoryInfo> system = systemMemory();
    if (!system)
      return system.takeError();
    memory = *system;
  } else {
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function, "NVML: Unable to get memory info");
  }
  // Kept as one number, major * 10 + minor: 8 and 9 give 89, 12 and 0 give 120. The comparisons in
  // isCompatible and the constructor rely on this form.
  int major = 0, minor = 0;
  if (nvmlReturn_t status = nvml.nvmlDeviceGetCudaComputeCapability(*nvmlDevice, &major, &minor);
      status != NVML_SUCCESS)
    return XELRT_NVML_CALL_ERROR(status);

  int alignment = 0;
  if (CUresult status =
          cuda.cuDeviceGetAttribute(&alignment, static_cast<CUdevice_attribute>(TextureAlignmentAttribute), cuDevice);
      status != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR(Function, status);
  // The last step that can fail: nothing retained needs undoing before it.
  CUcontext primary = nullptr;
  // This reference on the primary context belongs to the new device and is given back once, in its
  // destructor.
  if (CUresult status = cuda.cuDevicePrimaryCtxRetain(&primary, cuDevice); status != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR(Function, status);

  return new CUDADevice(&cuda, cuDevice, *nvmlDevice, primary, ordinal, name, memory.total, memory.free,
                        static_cast<uint64_t>(static_cast<int64_t>(alignment)), major * 10 + minor);
}

CUDADevice::~CUDADevice() {
  // Order matters: modules, memory and events belong to the primary context, so they go before it
  // is released. The first two steps cannot be left to the base class, whose destructor runs only
  // after this body and thus after the release.
  clearModuleCache();
  destroyMemoryManager();
  {
    std::lock_guard<std::mutex> lock(eventCacheMutex);
    for (CUevent event : eventCache)
      driver->cuEventDestroy(event);
    eventCache.clear();
  }
  // The driver counts references per device, so the release names the device and not the context.
  if (primary)
    driver->cuDevicePrimaryCtxRelease_v2(device);
}

Result<int32_t> CUDADevice::getApiVersion() {
  int version = 0;
  if (CUresult status = driver->cuDriverGetVersion(&version); status != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR("getApiVersion", status);
  return version;
}

Result<const DriverVersion *> CUDADevice::getDriverVersion() { return cudaDriverVersion().get(); }

// Two checks, the GPU's architecture and then the driver's version. The architecture comes first
// because it needs no driver call.
Result<void> CUDADevice::isCompatible() {
  constexpr const char *Function = "isCompatible";
  // The presence of the variable is enough to skip both checks; the path itself is not looked at
  // here.
  if (std::getenv("VORLANT_NVPTX_COMPILER_PATH"))
    return Result<void>::success();
  // Capability 7.5 is stored as 75, so 70 and 72 are refused and 75 is the first to pass.
  if (computeCapabilityValue <= 74)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function,
                              "Only NVIDIA Turing (sm_75) architectures or higher are supported. Your GPU has compute "
                              "capability " +
                                  llvm::Twine(computeCapabilityValue) +
                                  ". For older hardware, set VORLANT_NVPTX_COMPILER_PATH to use an external ptxas "
                                  "binary.\nFor more information, see " +
                                  RequirementsPage + ".");
  int version = 0;
  if (CUresult status = driver->cuDriverGetVersion(&version); status != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR(Function, status);
  // The driver encodes its version as major * 1000 + minor * 10, so 13000, CUDA 13.0, is the first
  // value accepted.
  if (version > 12999)
    return Result<void>::success();
  // For 12080, 12080 / 1000 is 12 and 12080 % 1000 / 10 is 8, which prints "CUDA 12.8".
  std::string detected = "CUDA " + std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
  // The driver's own version is put in front when it is known; if it cannot be read, the message
  // keeps the CUDA version alone. Inside this statement the name hides the member that holds the
  // driver's function table.
  if (Result<const DriverVersion *> driver = getDriverVersion())
    detected = (*driver)->toString() + " (" + detected + ")";
  return XELRT_DRIVER_ERROR(CUDADeviceContextSource, Function,
                            "Your current NVIDIA GPU driver version is not supported.\n  Required: driver version >= "
                            "580 (CUDA >= 13.0)\n  Detected: " +
                                llvm::Twine(detected) +
                                "\n\nTo run on an older driver, set the VORLANT_NVPTX_COMPILER_PATH environment "
                                "variable to the path of a system `ptxas` binary. For more information, see " +
                                RequirementsPage + ".");
}

// Collects what NVML can tell and leaves the verdict to evaluateGPUHealth. A reading that fails is
// marked as not valid instead of failing the check, since not every GPU offers each counter.
Result<void> CUDADevice::checkHealth() {
  if (getDeviceContextFlag("disable-healthcheck", false))
    return Result<void>::success();
  Result<const NvmlApi *> nvml = getNvmlApi();
  if (!nvml)
    return Result<void>::success(); // nothing to judge by
  GPUHealthStatus status;
  status.index = id();
  status.name = name();
  unsigned long long reasons = 0;
  if ((*nvml)->nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice, &reasons) == NVML_SUCCESS) {
    status.throttleReasonsValid = true;
    // Only the three hardware causes are passed on. Other reported reasons, such as an idle GPU
    // lowering its clocks, are masked out before the value is narrowed to 16 bits.
    status.throttleReasons =
        static_cast<uint16_t>(reasons & (ThrottleHWSlowdown | ThrottleHWThermalSlowdown | ThrottleHWPowerBrake));
  }
  unsigned long long ecc = 0;
  // Volatile counters cover the time since the driver was last loaded, not the whole life of the
  // GPU. The count stays 0 when the query fails, so the flag must be read along with it.
  status.uncorrectableEccErrorsValid =
      (*nvml)->nvmlDeviceGetTotalEccErrors(nvmlDevice, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_VOLATILE_ECC, &ecc) ==
      NVML_SUCCESS;
  status.uncorrectableEccErrors = ecc;
  return evaluateGPUHealth(status);
}

Result<int32_t> CUDADevice::computeCapability() { return computeCapabilityValue; }

Result<bool> CUDADevice::canAccess(Device &peer) {
  if (peer.id() == id())
    return false;
  if (peer.api() != "cuda")
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "canAccess",
                              "peer access needs a CUDA device, got a \"" + peer.api() + "\" device");
  // The cast relies on the API check just above it: only a CUDADevice reports "cuda".
  CUdevice peerDevice = static_cast<CUDADevice &>(peer).device;
  int can = 0, atomics = 0;
  if (CUresult status = driver->cuDeviceCanAccessPeer(&can, device, peerDevice); status != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR("canAccess", status);
  if (CUresult status = driver->cuDeviceGetP2PAttribute(
          &atomics, static_cast<CUdevice_P2PAttribute>(NativeAtomicsP2PAttribute), device, peerDevice);
      status != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR("canAccess", status);
  // Plain peer access is not enough: a pair that can reach each other's memory but lacks native
  // atomics gives false. peerAccessList applies the same two conditions.
  return can != 0 && atomics != 0;
}

// The enumerator's value goes to the driver unchanged, so DeviceAttribute has to use the driver's
// numbering.
Result<int32_t> CUDADevice::getAttribute(DeviceAttribute attribute) {
  int value = 0;
  if (CUresult status = driver->cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(attribute), device);
      status != CUDA_SUCCESS)
    return XELRT_CUDA_CALL_ERROR("getAttribute", status);
  return value;
}

Result<std::string> CUDADevice::getPciBusId() {
  Result<const NvmlApi *> nvml = getNvmlApi();
  if (!nvml)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "getPciBusId", nvml.errorText());
  // The handle found by PCI identity at creation: NVML's index of the same
  // number may be another GPU.
  nvmlPciInfo_t pci{};
  if ((*nvml)->nvmlDeviceGetPciInfo_v3(nvmlDevice, &pci) != NVML_SUCCESS)
    return XELRT_DRIVER_ERROR(CUDADeviceContextSource, "getPciBusId", "NVML: Unable to get PCI info");
  // Forces an end to the text, so building the string cannot read past the array.
  pci.busId[sizeof(pci.busId) - 1] = '\0';
  return std::string(pci.busId);
}

// A failed query counts as no support, because the result type has no room for an error.
bool CUDADevice::supportsMulticast() {
  int value = 0;
  return driver->cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(MulticastAttribute), device) ==
             CUDA_SUCCESS &&
         value != 0;
}

int32_t CUDADevice::deviceCount() {
  Result<int32_t> count = getCUDADeviceCount();
  // An error is reported as zero devices for the same reason.
  return count ? *count : 0;
}

// Makes the primary context current until the end of the enclosing block and returns from the
// function if that fails. It uses the members of the device and always names its variable the
// same, so it fits only member functions and only once per block.
#define XELRT_CUDA_BIND(Function) XELRT_CUDA_BIND_SCOPE(bound, *driver, primary, Function)

// Host memory here is page-locked memory from the driver, not ordinary heap memory. The output
// address is written only on success.
Result<void> CUDADevice::chunkAlloc(uint64_t *address, uint64_t byteSize, bool host) {
  XELRT_CUDA_BIND("chunkAlloc");
  if (host) {
    void *pointer = nullptr;
    XELRT_CUDA_CHECK("chunkAlloc", driver->cuMemAllocHost_v2(&pointer, byteSize));
    *address = reinterpret_cast<uint64_t>(pointer);
    return Result<void>::success();
  }
  CUdeviceptr pointer = 0;
  XELRT_CUDA_CHECK("chunkAlloc", driver->cuMemAlloc_v2(&pointer, byteSize));
  *address = pointer;
  return Result<void>::success();
}

Result<void> CUDADevice::chunkFree(uint64_t address, bool host) {
  XELRT_CUDA_BIND("chunkFree");
  // The flag must be the one given to chunkAlloc, since each kind of memory has its own release
  // call and the address does not show which it is.
  if (host)
    XELRT_CUDA_CHECK("chunkFree", driver->cuMemFreeHost(reinterpret_cast<void *>(address)));
  else
    XELRT_CUDA_CHECK("chunkFree", driver->cuMemFree_v2(address));
  return Result<void>::success();
}

bool CUDADevice::prefersVmm() { return true; }

// Granularity and creation must use the same properties, because the granularity holds only for
// the kind of allocation it was asked for. Filling them once also makes it safe to hand out the
// reference to several threads.
const CUmemAllocationProp &CUDADevice::vmmProperties() {
  std::call_once(vmmPropertiesOnce, [this] {
    properties = CUmemAllocationProp{};
    properties.type = static_cast<CUmemAllocationType>(1); // pinned
    properties.location.type = DeviceLocation;
    properties.location.id = device;
    int rdma = 0;
    // RDMA is optional: if the query fails or reports no support, the flag stays 0 and allocation
    // goes on without it.
    if (driver->cuDeviceGetAttribute(&rdma, static_cast<CUdevice_attribute>(GpuDirectRdmaAttribute), device) ==
            CUDA_SUCCESS &&
        rdma != 0)
      properties.allocFlags.gpuDirectRDMACapable = 1;
  });
  return properties;
}

// Lists who may use the memory mapped by vmmMapAndSetAccess. The result is fixed after the first
// call, and a peer whose queries failed at that time stays left out.
const std::vector<CUmemAccessDesc> &CUDADevice::peerAccessList() {
  std::call_once(peerAccessOnce, [this] {
    // The device itself comes first and without a check: newly mapped memory is accessible to no
    // device until access is set, not even to the one that holds it.
    peerAccess.push_back(CUmemAccessDesc{{DeviceLocation, device}, ReadWrite});
    int count = 0;
    // Leaves the list with this device alone, so mappings still work locally. The once flag counts
    // this as done, and the count is not asked for again.
    if (driver->cuDeviceGetCount(&count) != CUDA_SUCCESS)
      return;
    for (int i = 0; i < count; ++i) {
      CUdevice other = 0;
      int can = 0, atomics = 0;
      // The direction matters: the question is whether the other device can reach this one's
      // memory, so the other comes first in both calls. The tests run from left to right, and the
      // later ones use the handle that the first one fills.
      if (driver->cuDeviceGet(&other, i) != CUDA_SUCCESS || other == device ||
          driver->cuDeviceCanAccessPeer(&can, other, device) != CUDA_SUCCESS || can == 0 ||
          driver->cuDeviceGetP2PAttribute(&atomics, static_cast<CUdevice_P2PAttribute>(NativeAtomicsP2PAttribute),
                                          other, device) != CUDA_SUCCESS ||
          atomics == 0)
        continue;
      peerAccess.push_back(CUmemAccessDesc{{DeviceLocation, other}, ReadWrite});
    }
  });
  return peerAccess;
}

// The sizes used for reserving, creating and mapping must be multiples of this value. Flag 0 asks
// for the minimum granularity, not the recommended one.
Result<uint64_t> CUDADevice::vmmGranularity() {
  XELRT_CUDA_BIND("vmmGranularity");
  size_t granularity = 0;
  XELRT_CUDA_CHECK("vmmGranularity",
                   driver->cuMemGetAllocationGranularity(&granularity, &vmmProperties(),
                                                         static_cast<CUmemAllocationGranularity_flags>(0)));
  return static_cast<uint64_t>(granularity);
}

Result<uint64_t> CUDADevice::vmmAddressReserve(uint64_t byteSize) {
  XELRT_CUDA_BIND("vmmAddressReserve");
  CUdeviceptr address = 0;
  // The zeros leave the alignment and the place of the range to the driver. This reserves
  // addresses only; they cannot be used until memory from vmmCreate is mapped there.
  XELRT_CUDA_CHECK("vmmAddressReserve", driver->cuMemAddressReserve(&address, byteSize, 0, 0, 0));
  return static_cast<uint64_t>(address);
}

// The range must be unmapped first, and the size must be the one that was reserved.
Result<void> CUDADevice::vmmAddressFree(uint64_t address, uint64_t byteSize) {
  XELRT_CUDA_BIND("vmmAddressFree");
  XELRT_CUDA_CHECK("vmmAddressFree", driver->cuMemAddressFree(address, byteSize));
  return Result<void>::success();
}

// Creates physical memory without an address. The handle is passed to vmmMapAndSetAccess, and
// later to vmmRelease.
Result<uint64_t> CUDADevice::vmmCreate(uint64_t byteSize) {
  XELRT_CUDA_BIND("vmmCreate");
  CUmemGenericAllocationHandle handle = 0;
  XELRT_CUDA_CHECK("vmmCreate", driver->cuMemCreate(&handle, byteSize, &vmmProperties(), 0));
  return static_cast<uint64_t>(handle);
}

Result<void> CUDADevice::vmmRelease(uint64_t handle) {
  XELRT_CUDA_BIND("vmmRelease");
  // Gives up the handle only: the driver keeps the memory until its mappings are gone too, so a
  // mapped range stays usable after this call.
  XELRT_CUDA_CHECK("vmmRelease", driver->cuMemRelease(handle));
  return Result<void>::success();
}

Result<void> CUDADevice::vmmMapAndSetAccess(uint64_t address, uint64_t byteSize, uint64_t handle) {
  XELRT_CUDA_BIND("vmmMapAndSetAccess");
  // Maps the allocation from its start, offset 0. Mapping has to come before the access call,
  // which works on mapped ranges.
  XELRT_CUDA_CHECK("vmmMapAndSetAccess", driver->cuMemMap(address, byteSize, 0, handle, 0));
  const std::vector<CUmemAccessDesc> &access = peerAccessList();
  XELRT_CUDA_CHECK("vmmMapAndSetAccess", driver->cuMemSetAccess(address, byteSize, access.data(), access.size()));
  return Result<void>::success();
}

// Ends the mapping but keeps the address range reserved, so other memory can be mapped there or
// the range given back with vmmAddressFree.
Result<void> CUDADevice::vmmUnmap(uint64_t address, uint64_t byteSize) {
  XELRT_CUDA_BIND("vmmUnmap");
  XELRT_CUDA_CHECK("vmmUnmap", driver->cuMemUnmap(address, byteSize));
  return Result<void>::success();
}

Result<MemoryInfo> CUDADevice::getMemoryInfo() {
  XELRT_CUDA_BIND("getMemoryInfo");
  size_t free = 0, total = 0;
  // The driver reports free before total, while MemoryInfo takes total first.
  XELRT_CUDA_CHECK("getMemoryInfo", driver->cuMemGetInfo_v2(&free, &total));
  return MemoryInfo{total, free};
}

Result<MemoryInfo> CUDADevice::getGraphMemoryInfo() {
  XELRT_CUDA_BIND("getGraphMemoryInfo");
  uint64_t reserved = 0, used = 0;
  XELRT_CUDA_CHECK("getGraphMemoryInfo",
                   driver->cuDeviceGetGraphMemAttribute(device, static_cast<CUgraphMem_attribute>(2), &reserved));
  XELRT_CUDA_CHECK("getGraphMemoryInfo",
                   driver->cuDeviceGetGraphMemAttribute(device, static_cast<CUgraphMem_attribute>(0), &used));
  return MemoryInfo{reserved, used};
}

// Each context starts with a pool built around one new stream. The stream is created while the
// primary context is bound, which ties it to that context. The new context holds a reference to
// this device, so the device outlives it.
Result<RCRef<DeviceContext>> CUDADevice::createContext() {
  constexpr const char *Function = "createContext";
  XELRT_CUDA_BIND(Function);
  CUstream stream = nullptr;
  XELRT_CUDA_CHECK(Function, driver->cuStreamCreate(&stream, 0));
  auto pool = RCRef<CUDAStreamPool>::adopt(new CUDAStreamPool(*driver, primary, stream));
  return RCRef<DeviceContext>::adopt(new CUDADeviceContext(RCRef<CUDADevice>::share(this), std::move(pool), 0));
}

// Does not bind the primary context, since that would change the very value to be read. A result
// of 0 means the thread has no current context.
Result<uint64_t> CUDADevice::getCurrentDriverContext() {
  CUcontext current = nullptr;
  XELRT_CUDA_CHECK("getCurrentDriverContext", driver->cuCtxGetCurrent(&current));
  return reinterpret_cast<uint64_t>(current);
}

// Unlike the scoped binding, this change stays in force on the calling thread after the return.
Result<void> CUDADevice::setCurrentDriverContext(uint64_t handle) {
  XELRT_CUDA_CHECK("setCurrentDriverContext", driver->cuCtxSetCurrent(reinterpret_cast<CUcontext>(handle)));
  return Result<void>::success();
}

// The device types are DLPack's: 3 is host memory pinned by CUDA, always with index 0, and 2 is a
// CUDA GPU with its ordinal.
DLPackDevice CUDADevice::dlDevice(bool host) { return host ? DLPackDevice{3, 0} : DLPackDevice{2, id()}; }

// Lets this device use the peer's memory, one direction only; the reverse needs a call on the
// peer. Two grants are made, as access to the peer's context does not cover allocations from its
// memory pool.
Result<void> CUDADevice::enablePeerAccessImpl(Device &peer) {
  constexpr const char *Function = "enablePeerAccessImpl";
  XELRT_CUDA_BIND(Function);
  if (Result<void> allowed = checkPeerAccess(CUDADeviceContextSource, peer); !allowed)
    return allowed;
  auto &cudaPeer = static_cast<CUDADevice &>(peer); // canAccess checked the API
  if (CUresult status = driver->cuCtxEnablePeerAccess(cudaPeer.primary, 0); status != CUDA_SUCCESS) {
    const char *statusName = nullptr;
    driver->cuGetErrorName(status, &statusName);
    // Enabling the same pair twice is no failure. The status is compared by name, and one without
    // a name is treated as an error.
    if (!statusName || llvm::StringRef(statusName) != "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED")
      return XELRT_CUDA_CALL_ERROR(Function, status);
  }
  CUmemoryPool pool = nullptr;
  XELRT_CUDA_CHECK(Function, driver->cuDeviceGetMemPool(&pool, cudaPeer.device));
  CUmemAccessDesc access{{DeviceLocation, id()}, ReadWrite};
  XELRT_CUDA_CHECK(Function, driver->cuMemPoolSetAccess(pool, &access, 1));
  return Result<void>::success();
}

Result<CUevent> CUDADevice::eventCachePop(bool allowCached) {
  if (allowCached) {
    // The lock covers only the cache; it is released before the driver is asked for a new event,
    // so a slow creation does not hold up other threads.
    std::lock_guard<std::mutex> lock(eventCacheMutex);
    if (!eventCache.empty()) {
      CUevent event = eventCache.back();
      eventCache.pop_back();
      return event;
    }
  }
  CUevent event = nullptr;
  // Reached when the cache is empty or may not be used. The event belongs to the context that is
  // current here, hence the caller's duty to bind it.
  XELRT_CUDA_CHECK("eventCachePop", driver->cuEventCreate(&event, 2 /* no timing */));
  return event;
}

// The event must no longer be in use, as the next eventCachePop may hand it out at once. The cache
// has no upper limit, and its events are destroyed only with the device.
void CUDADevice::eventCachePush(CUevent event) {
  std::lock_guard<std::mutex> lock(eventCacheMutex);
  eventCache.push_back(event);
}

#undef XELRT_CUDA_BIND

} // namespace Q::Driver

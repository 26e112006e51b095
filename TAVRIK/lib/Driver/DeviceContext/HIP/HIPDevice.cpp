//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.cpp - One AMD GPU -===//
//
// Creation reads everything fixed about the GPU once; the Device operations
// then answer from the fields or bind the device and call the runtime. The
// architecture name comes from the HSA agent at the GPU's PCI address.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUDeviceSlots.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace Q::Driver {

namespace {

// Drives one AMD GPU through the HIP runtime's function table. Creation goes from create to make,
// which queries the runtime and takes the architecture name from an HSA agent walk. Operations
// whose runtime call works on the thread's current device bind this GPU first, through a guard
// that gives the old one back, and return the first failing status as an error. Addresses and
// allocation handles cross the interface as 64-bit integers, and the caller has to hand them back
// to the matching call. Virtual memory is used in steps: reserve and create, then map, later
// unmap, then release and free.
constexpr const char *RequirementsPage =
    "https://rocm.docs.amd.com/projects/install-on-linux/en/latest/reference/system-requirements.html";

// Runtime attribute numbers.
constexpr int AlignmentAttribute = 81;
// Read together by computeCapability. gethipDeviceAttribute maps its cases 75 and 76 to these same
// two numbers, so a change here has to be made there too.
constexpr int ComputeMajorAttribute = 23;
constexpr int ComputeMinorAttribute = 61;
// The three parts of the PCI address. getArchName matches them against HSA agents, and getPciBusId
// prints them.
constexpr int PciBusAttribute = 67;
constexpr int PciDeviceAttribute = 68;
constexpr int PciDomainAttribute = 69;

// The longest ISA name visitIsa takes, in bytes. A longer one is skipped, not cut, since a cut
// name could yield the wrong processor.
constexpr uint32_t MaxIsaNameLength = 256;

constexpr hipMemLocationType DeviceLocation = static_cast<hipMemLocationType>(1);
// The access given to every device listed by peerAccessList, and to this GPU on a peer's pool.
constexpr hipMemAccessFlags ReadWrite = static_cast<hipMemAccessFlags>(3);

// Casts without a check, so a number must be known to the runtime before it comes here; the -1 of
// a refused attribute must not.
hipDeviceAttribute_t attributeNumber(int number) { return static_cast<hipDeviceAttribute_t>(number); }

/// The allocation properties of vmmGranularity and vmmCreate.
hipMemAllocationProp allocationProperties(int ordinal) {
  // Zeroed first, so the fields not set below reach the runtime as zero and not as stack contents.
  hipMemAllocationProp properties{};
  properties.type = static_cast<hipMemAllocationType>(1); // pinned
  properties.location.type = DeviceLocation;
  properties.location.id = ordinal;
  return properties;
}

/// The runtime's number for \p attribute, or the text refusing it.
struct MappedAttribute {
  int number = -1;
  // Null marks a usable number. The entries written as {56} leave it at this default, and
  // getAttribute tests it before it touches the number.
  const char *refusal = nullptr;
};
// Translates the library's attribute numbers, which differ from the runtime's: 1 becomes 56, for
// example. Known but unsupported attributes get a text of their own and everything else the
// default one, so a new attribute is refused until it has a case here.
MappedAttribute gethipDeviceAttribute(DeviceAttribute attribute) {
  switch (static_cast<int32_t>(attribute)) {
  case 1:
    return {56};
  case 2:
    return {26};
  case 3:
    return {27};
  case 4:
    return {28};
  case 5:
    return {29};
  case 6:
    return {30};
  case 7:
    return {31};
  case 8:
    return {74};
  case 10:
    return {87};
  case 12:
    return {71};
  case 13:
    return {5};
  case 16:
    return {63};
  case 39:
    return {57};
  case 75:
    return {23};
  case 76:
    return {61};
  case 82:
    return {72};
  case 81:
    return {-1, "Attribute \"MAX_SHARED_MEMORY_PER_MULTIPROCESSOR\" not supported for AMD GPU."};
  case 95:
    return {-1, "Attribute \"COOPERATIVE_LAUNCH\" not supported for AMD GPU."};
  case 97:
    return {-1, "Attribute \"MAX_SHARED_MEMORY_PER_BLOCK_OPTIN\" not supported for AMD GPU."};
  case 106:
    return {-1, "Attribute \"MAX_BLOCKS_PER_MULTIPROCESSOR\" not supported for AMD GPU."};
  case 109:
    return {-1, "Attribute \"MAX_ACCESS_POLICY_WINDOW_SIZE\" not supported for AMD GPU."};
  case 110:
    return {-1, "Attribute \"METAL_DISABLE_LOGGING\" not supported for AMD GPU."};
  default:
    return {-1, "Attribute not defined for AMD GPU"};
  }
}

//===-- Architecture name -------------------------------------------------===//

/// "gfx" and the processor of an ISA name ("amdgcn-amd-amdhsa--gfx90a:xnack-"
/// gives "gfx90a"): everything up to the first feature setting. Empty when
/// the name holds no processor.
std::string processorOfIsaName(llvm::StringRef isa) {
  size_t start = isa.find("gfx");
  // No processor in the name; the empty result makes visitIsa go on to the next ISA.
  if (start == llvm::StringRef::npos)
    return std::string();
  // The split keeps what precedes the first colon, so "gfx90a:sramecc+:xnack-" gives "gfx90a". A
  // name without a colon is kept whole.
  llvm::StringRef processor = isa.substr(start).split(':').first;
  // A bare "gfx" with nothing behind it names no processor and counts as not found.
  if (processor.size() == 3)
    return std::string();
  return processor.str();
}

/// What the HSA walk looks for, and what it found.
struct ArchSearch {
  // Carried along because the HSA callbacks get nothing but an untyped pointer to this struct.
  const HipRuntimeApi &api;
  uint32_t domain;
  uint32_t bus;
  uint32_t device;
  // Empty until a match is found. visitAgent reads that as "still searching", and getArchName as a
  // failure once the walk is over.
  std::string name;
};

// Called for the ISAs of the matching agent. It returns success to pass over an ISA it cannot use,
// so the walk continues, and a break once a processor name is stored, so the first usable ISA
// wins.
hsa_status_t visitIsa(hsa_isa_t isa, void *data) {
  auto &search = *static_cast<ArchSearch *>(data);
  uint32_t length = 0;
  // The length is asked for first because the name call below is told no buffer size: only a name
  // of 1 to 256 bytes may be written into the fixed buffer.
  if (search.api.hsa_isa_get_info_alt(isa, HSA_ISA_INFO_NAME_LENGTH, &length) != HSA_STATUS_SUCCESS || length < 1 ||
      length > MaxIsaNameLength)
    return HSA_STATUS_SUCCESS;
  char text[MaxIsaNameLength + 1] = {}; // one more than the runtime may write: always terminated
  if (search.api.hsa_isa_get_info_alt(isa, HSA_ISA_INFO_NAME, text) != HSA_STATUS_SUCCESS)
    return HSA_STATUS_SUCCESS;
  // Ends at the first null byte or at the reported length, whichever comes first, so it does not
  // matter whether that length counts a terminator.
  std::string processor = processorOfIsaName(llvm::StringRef(text, ::strnlen(text, length)));
  if (processor.empty())
    return HSA_STATUS_SUCCESS;
  search.name = std::move(processor);
  return HSA_STATUS_INFO_BREAK;
}

// Finds the agent at the wanted PCI address and walks its ISAs. Agents that do not match, or that
// fail a query, are passed over with success, because one of them must not end the search for the
// others.
hsa_status_t visitAgent(hsa_agent_t agent, void *data) {
  auto &search = *static_cast<ArchSearch *>(data);
  const HipRuntimeApi &api = search.api;
  // Once a name is stored, the remaining agents are skipped, so it is not overwritten. Entry
  // points may be null in the table; without these three the search ends with no name, which
  // getArchName reports.
  if (!search.name.empty() || !api.hsa_agent_get_info || !api.hsa_agent_iterate_isas || !api.hsa_isa_get_info_alt)
    return HSA_STATUS_SUCCESS;
  uint32_t domain = 0, bdfId = 0;
  if (api.hsa_agent_get_info(agent, HSA_AMD_AGENT_INFO_DOMAIN, &domain) != HSA_STATUS_SUCCESS ||
      api.hsa_agent_get_info(agent, HSA_AMD_AGENT_INFO_BDFID, &bdfId) != HSA_STATUS_SUCCESS)
    return HSA_STATUS_SUCCESS;
  // The id packs the bus in bits 8 to 15, the device in bits 3 to 7 and the function in the low
  // three, which are ignored. For 0xC318 the bus is 0xC3 and the device is 0x18 >> 3 = 3. The
  // domain is compared apart, since equal bus and device numbers can occur in two domains.
  if (domain != search.domain || ((bdfId >> 8) & 0xFF) != search.bus || ((bdfId >> 3) & 0x1F) != search.device)
    return HSA_STATUS_SUCCESS;
  // A found name stops the ISA walk; the agent walk goes on, so the break
  // never reads as a failed walk.
  api.hsa_agent_iterate_isas(agent, visitIsa, data);
  return HSA_STATUS_SUCCESS;
}

/// Shuts the HSA runtime down again on every way out of the query.
class HsaSession {
public:
  // Does not start HSA itself: construct it only after hsa_init has succeeded, so that each
  // shutdown answers one successful start.
  explicit HsaSession(const HipRuntimeApi &api) : api(api) {}
  ~HsaSession() {
    if (api.hsa_shut_down)
      api.hsa_shut_down();
  }
  // A copy would shut HSA down a second time for a single start.
  HsaSession(const HsaSession &) = delete;
  HsaSession &operator=(const HsaSession &) = delete;

private:
  const HipRuntimeApi &api;
};

} // namespace

//===-- Creation ----------------------------------------------------------===//

HIPDevice::HIPDevice(const HipRuntimeApi *api, int32_t ordinal, llvm::StringRef name, llvm::StringRef arch,
                     uint64_t total, uint64_t free, uint64_t alignment)
    : GPUDevice("hip", name, ordinal, total, free, alignment, arch.str()), runtime(api), ordinal(ordinal) {}

// The static is initialised once even when first calls race, and the device count read then stays
// in force. The slots are on the heap and never deleted, so process exit runs no destructor that
// would call into a runtime already being torn down.
Result<HIPDevice *> HIPDevice::create(int32_t ordinal) {
  // Sized on the first call, kept for the process.
  static auto *slots = new GPUDeviceSlots<HIPDevice>(HIPDeviceContextSource, "HIP", getHIPDeviceCount());
  return slots->getOrCreate(ordinal, [ordinal] { return make(ordinal); });
}

// Builds the device from a run of queries, each of which ends creation with an error when it
// fails, so no half-filled device is ever returned. The object is allocated last, which leaves
// nothing to free on those paths.
Result<HIPDevice *> HIPDevice::make(int32_t ordinal) {
  // Errors from here are reported under this name and not under make.
  constexpr const char *Function = "get";
  Result<const HipRuntimeApi *> loaded = getHipRuntimeApi();
  if (!loaded)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function,
                              llvm::Twine("HIP Driver initialization failed: ") + loaded.errorText());
  const HipRuntimeApi &api = **loaded;

  // One byte more than the runtime is told of: the name ends within the
  // buffer whatever the runtime wrote.
  char name[257] = {};
  if (hipError_t status = api.hipDeviceGetName(name, 256, ordinal); status != hipSuccess)
    return XELRT_HIP_CALL_ERROR(Function, status);
  int alignment = 0;
  if (hipError_t status = api.hipDeviceGetAttribute(&alignment, attributeNumber(AlignmentAttribute), ordinal);
      status != hipSuccess)
    return XELRT_HIP_CALL_ERROR(Function, status);
  // Bound, so the totals are this GPU's and not the thread's current one's.
  ScopedHIPDevice bound(api, ordinal);
  // hipMemGetInfo takes no ordinal, so going on after a failed bind would record another GPU's
  // memory sizes.
  if (bound.status() != hipSuccess)
    return XELRT_HIP_CALL_ERROR(Function, bound.status());
  size_t free = 0, total = 0;
  if (hipError_t status = api.hipMemGetInfo(&free, &total); status != hipSuccess)
    return XELRT_HIP_CALL_ERROR(Function, status);
  Result<std::string> arch = getArchName(ordinal);
  if (!arch)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function,
                              llvm::Twine("HIP architecture query failed: ") + arch.errorText());
  // An empty name from the runtime is no error: with architecture gfx90a the device is then shown
  // as "AMD: gfx90a".
  std::string displayName = name[0] ? std::string(name) : "AMD: " + *arch;

  // The device keeps the pointer to the function table, so the table has to outlive it.
  return new HIPDevice(&api, ordinal, displayName, *arch, total, free,
                       static_cast<uint64_t>(static_cast<int64_t>(alignment)));
}

// Reads the GPU's PCI address through HIP, then looks for the HSA agent at that address. The
// address is the link because the two runtimes number their devices separately: an ordinal need
// not be an agent's position in the walk.
Result<std::string> HIPDevice::getArchName(int32_t ordinal) {
  constexpr const char *Function = "getArchName";
  Result<const HipRuntimeApi *> loaded = getHipRuntimeApi();
  if (!loaded)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, loaded.errorText());
  const HipRuntimeApi &api = **loaded;
  if (!api.hsa_init || api.hsa_init() != HSA_STATUS_SUCCESS)
    return makeErrorMessage("Failed to initialize HSA runtime");
  // Declared after the successful start and before the queries, so the early returns below shut
  // HSA down too, while a failed start does not.
  HsaSession session(api);

  int bus = 0, device = 0, domain = 0;
  for (auto [value, attribute] :
       {std::pair<int *, int>{&bus, PciBusAttribute}, {&device, PciDeviceAttribute}, {&domain, PciDomainAttribute}})
    if (hipError_t status = api.hipDeviceGetAttribute(value, attributeNumber(attribute), ordinal); status != hipSuccess)
      return XELRT_HIP_CALL_ERROR(Function, status);

  ArchSearch search{api, static_cast<uint32_t>(domain), static_cast<uint32_t>(bus), static_cast<uint32_t>(device),
                    std::string()};
  if (!api.hsa_iterate_agents || api.hsa_iterate_agents(visitAgent, &search) != HSA_STATUS_SUCCESS)
    return makeErrorMessage("Failed to iterate HSA agents");
  // The walk itself succeeded, but no agent matched or none of its ISAs named a processor.
  if (search.name.empty())
    return makeErrorMessage("Could not determine architecture name for HIP device");
  return search.name;
}

HIPDevice::~HIPDevice() {
  // Both steps run in this body because the device's own fields, such as the runtime table and the
  // ordinal, are still alive here; by the time the base class is destroyed they are gone.
  clearModuleCache();
  destroyMemoryManager();
}

//===-- Device operations -------------------------------------------------===//

#define XELRT_HIP_BIND(Function)                                                                                       \
  ScopedHIPDevice bound(*runtime, ordinal);                                                                            \
  if (bound.status() != hipSuccess)                                                                                    \
  return XELRT_HIP_CALL_ERROR(Function, bound.status())
// The loop makes the check a single statement, so it can stand in an if/else without braces, as in
// chunkAlloc. The bind macro cannot be wrapped this way: its guard has to live in the function's
// own scope, or the old device would come back before the call that needs this one.
#define XELRT_HIP_CHECK(Function, Call)                                                                                \
  do {                                                                                                                 \
    if (hipError_t status = (Call); status != hipSuccess)                                                              \
      return XELRT_HIP_CALL_ERROR(Function, status);                                                                   \
  } while (false)

// Gives the runtime's packed number as it is; isCompatible shows how it splits into major, minor
// and patch.
Result<int32_t> HIPDevice::getApiVersion() {
  int version = 0;
  XELRT_HIP_CHECK("getApiVersion", runtime->hipDriverGetVersion(&version));
  return version;
}

// A fixed 0.0.0 with no query behind it; the real number comes from getApiVersion. The object is
// never deleted, so callers may keep the pointer.
Result<const DriverVersion *> HIPDevice::getDriverVersion() {
  static const DriverVersion *version = new DriverVersion("0.0.0"); // shared by every HIP device
  return version;
}

Result<int32_t> HIPDevice::computeCapability() {
  int major = 0, minor = 0;
  XELRT_HIP_CHECK("computeCapability",
                  runtime->hipDeviceGetAttribute(&major, attributeNumber(ComputeMajorAttribute), ordinal));
  XELRT_HIP_CHECK("computeCapability",
                  runtime->hipDeviceGetAttribute(&minor, attributeNumber(ComputeMinorAttribute), ordinal));
  // Major 9 and minor 0 give 90, and major 11 and minor 0 give 110; isCompatible compares its
  // limit with this form.
  return major * 10 + minor;
}

Result<void> HIPDevice::isCompatible() {
  constexpr const char *Function = "isCompatible";
  Result<int32_t> capability = computeCapability();
  if (!capability)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, capability.errorText());
  // Major 7 with minor 9 gives 79 and is refused; major 8 with minor 0 gives 80 and passes.
  if (*capability <= 79)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, Function, "Only HIP architectures 80 or higher are supported");
  int version = 0;
  XELRT_HIP_CHECK(Function, runtime->hipDriverGetVersion(&version));
  // The number is major * 10000000 + minor * 100000 + patch, so 60330000 splits into 6, 3 and
  // 30000.
  int major = version / 10000000, minor = version / 100000 % 100, patch = version % 100000;
  // The minor tests count only from 60000000 up, or 50700000 would pass on its minor of 7. Thus
  // 60329999 is refused, while 60330000, 60400000 and 70000000 pass.
  if (version >= 70000000 || (version >= 60000000 && minor >= 4) ||
      (version >= 60000000 && minor == 3 && patch >= 30000))
    return Result<void>::success();
  return XELRT_DRIVER_ERROR(
      HIPDeviceContextSource, Function,
      "Your current AMD GPU driver version is not supported.A minimum driver version of 6.3.30000 "
      "is required. The driver version detected is: " +
          llvm::Twine(major) + "." + llvm::Twine(minor) + "." + llvm::Twine(patch) +
          ".\nFor information about how to update your driver, see " + RequirementsPage + ".");
}

// Asks whether this GPU can reach the peer's memory; the other direction is a separate question. A
// peer of another API is an error and not a plain false, and the device itself gives false without
// a runtime call.
Result<bool> HIPDevice::canAccess(Device &peer) {
  auto *hipPeer = peer.api() == "hip" ? dynamic_cast<HIPDevice *>(&peer) : nullptr;
  if (!hipPeer)
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, "canAccess", "Peer is not a HIP device");
  if (hipPeer == this)
    return false;
  int can = 0;
  XELRT_HIP_CHECK("canAccess", runtime->hipDeviceCanAccessPeer(&can, ordinal, hipPeer->ordinal));
  return can == 1;
}

Result<int32_t> HIPDevice::getAttribute(DeviceAttribute attribute) {
  XELRT_HIP_BIND("getAttribute");
  MappedAttribute mapped = gethipDeviceAttribute(attribute);
  // Leaves before the runtime is asked, since the number is -1 here. The refusal is first worded
  // as an error of the mapping function and then wrapped in one of getAttribute, so the message
  // shows both.
  if (mapped.refusal) {
    ErrorText refused = XELRT_DRIVER_ERROR(HIPDeviceContextSource, "gethipDeviceAttribute", mapped.refusal);
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, "getAttribute", refused.message());
  }
  int value = 0;
  XELRT_HIP_CHECK("getAttribute", runtime->hipDeviceGetAttribute(&value, attributeNumber(mapped.number), ordinal));
  return value;
}

Result<std::string> HIPDevice::getPciBusId() {
  int domain = 0, bus = 0, device = 0;
  for (auto [value, attribute] :
       {std::pair<int *, int>{&domain, PciDomainAttribute}, {&bus, PciBusAttribute}, {&device, PciDeviceAttribute}})
    XELRT_HIP_CHECK("getPciBusId", runtime->hipDeviceGetAttribute(value, attributeNumber(attribute), ordinal));
  // Domain 0, bus 195 and device 0 print as "0000:c3:00.0", 12 characters and the terminator. The
  // width of four is a minimum, so a larger domain takes more; up to seven hex digits fit.
  char text[16];
  std::snprintf(text, sizeof(text), "%04x:%02x:%02x.0", static_cast<unsigned>(domain), static_cast<unsigned>(bus),
                static_cast<unsigned>(device));
  return std::string(text);
}

int32_t HIPDevice::deviceCount() {
  Result<int32_t> count = getHIPDeviceCount();
  // A failed count reads as no devices, so the reason is lost to callers of this function.
  return count ? *count : 0;
}

// Writes the address only on success; after an error the caller's variable is unchanged. The host
// flag has to be remembered, since chunkFree picks the matching release call by it.
Result<void> HIPDevice::chunkAlloc(uint64_t *address, uint64_t byteSize, bool host) {
  XELRT_HIP_BIND("chunkAlloc");
  void *pointer = nullptr;
  if (host)
    XELRT_HIP_CHECK("chunkAlloc", runtime->hipHostMalloc(&pointer, byteSize, 1 /* portable */));
  else
    XELRT_HIP_CHECK("chunkAlloc", runtime->hipMalloc(&pointer, byteSize));
  *address = reinterpret_cast<uint64_t>(pointer);
  return Result<void>::success();
}

Result<void> HIPDevice::chunkFree(uint64_t address, bool host) {
  XELRT_HIP_BIND("chunkFree");
  if (host)
    XELRT_HIP_CHECK("chunkFree", runtime->hipHostFree(reinterpret_cast<void *>(address)));
  else
    XELRT_HIP_CHECK("chunkFree", runtime->hipFree(reinterpret_cast<void *>(address)));
  return Result<void>::success();
}

// Lists the devices that get access to memory mapped here: this GPU first, then those that can
// reach it. With ordinal 1 of three, where 0 can reach it and 2 cannot, the list is 1, 0. It is
// filled once and not changed afterwards, so the reference can be read without a lock.
const std::vector<hipMemAccessDesc> &HIPDevice::peerAccessList() {
  std::call_once(peerAccessOnce, [this] {
    peerAccess.push_back(hipMemAccessDesc{{DeviceLocation, ordinal}, ReadWrite});
    int count = 0;
    // Without a usable count the list stays at this GPU alone, and the once flag keeps it so for
    // the device's life.
    if (runtime->hipGetDeviceCount(&count) != hipSuccess || count <= 0)
      return;
    for (int other = 0; other < count; ++other) {
      int can = 0;
      // The other device is the one asking here, the reverse of canAccess. A failed query just
      // leaves that device out.
      if (other != ordinal && runtime->hipDeviceCanAccessPeer(&can, other, ordinal) == hipSuccess && can != 0)
        peerAccess.push_back(hipMemAccessDesc{{DeviceLocation, other}, ReadWrite});
    }
  });
  return peerAccess;
}

Result<uint64_t> HIPDevice::vmmGranularity() {
  XELRT_HIP_BIND("vmmGranularity");
  size_t granularity = 0;
  // The same properties as in vmmCreate, so the answer fits the allocations made there. Sizes for
  // the vmm calls should be multiples of it.
  hipMemAllocationProp properties = allocationProperties(ordinal);
  XELRT_HIP_CHECK("vmmGranularity", runtime->hipMemGetAllocationGranularity(
                                        &granularity, &properties, static_cast<hipMemAllocationGranularity_flags>(0)));
  return static_cast<uint64_t>(granularity);
}

// Takes address space only, with no memory behind it until vmmMapAndSetAccess. The null hint lets
// the runtime choose the place.
Result<uint64_t> HIPDevice::vmmAddressReserve(uint64_t byteSize) {
  XELRT_HIP_BIND("vmmAddressReserve");
  void *address = nullptr;
  XELRT_HIP_CHECK("vmmAddressReserve", runtime->hipMemAddressReserve(&address, byteSize, 0, nullptr, 0));
  return reinterpret_cast<uint64_t>(address);
}

Result<void> HIPDevice::vmmAddressFree(uint64_t address, uint64_t byteSize) {
  XELRT_HIP_BIND("vmmAddressFree");
  XELRT_HIP_CHECK("vmmAddressFree", runtime->hipMemAddressFree(reinterpret_cast<void *>(address), byteSize));
  return Result<void>::success();
}

// Allocates memory that has no address yet. The handle is a pointer carried as an integer, which
// vmmMapAndSetAccess and vmmRelease cast back.
Result<uint64_t> HIPDevice::vmmCreate(uint64_t byteSize) {
  XELRT_HIP_BIND("vmmCreate");
  hipMemGenericAllocationHandle_t handle = nullptr;
  hipMemAllocationProp properties = allocationProperties(ordinal);
  XELRT_HIP_CHECK("vmmCreate", runtime->hipMemCreate(&handle, byteSize, &properties, 0));
  return reinterpret_cast<uint64_t>(handle);
}

Result<void> HIPDevice::vmmRelease(uint64_t handle) {
  XELRT_HIP_BIND("vmmRelease");
  XELRT_HIP_CHECK("vmmRelease", runtime->hipMemRelease(reinterpret_cast<hipMemGenericAllocationHandle_t>(handle)));
  return Result<void>::success();
}

Result<void> HIPDevice::vmmMapAndSetAccess(uint64_t address, uint64_t byteSize, uint64_t handle) {
  XELRT_HIP_BIND("vmmMapAndSetAccess");
  void *pointer = reinterpret_cast<void *>(address);
  XELRT_HIP_CHECK(
      "vmmMapAndSetAccess",
      runtime->hipMemMap(pointer, byteSize, 0, reinterpret_cast<hipMemGenericAllocationHandle_t>(handle), 0));
  // Mapping alone lets no device touch the range, so access is set right after it, for all listed
  // devices in one call.
  const std::vector<hipMemAccessDesc> &access = peerAccessList();
  XELRT_HIP_CHECK("vmmMapAndSetAccess", runtime->hipMemSetAccess(pointer, byteSize, access.data(), access.size()));
  return Result<void>::success();
}

Result<void> HIPDevice::vmmUnmap(uint64_t address, uint64_t byteSize) {
  XELRT_HIP_BIND("vmmUnmap");
  XELRT_HIP_CHECK("vmmUnmap", runtime->hipMemUnmap(reinterpret_cast<void *>(address), byteSize));
  return Result<void>::success();
}

// Reads the figures anew on each call, unlike the sizes passed to the constructor.
Result<MemoryInfo> HIPDevice::getMemoryInfo() {
  XELRT_HIP_BIND("getMemoryInfo");
  size_t free = 0, total = 0;
  XELRT_HIP_CHECK("getMemoryInfo", runtime->hipMemGetInfo(&free, &total));
  return MemoryInfo{total, free};
}

Result<RCRef<DeviceContext>> HIPDevice::createContext() {
  constexpr const char *Function = "createContext";
  XELRT_HIP_BIND(Function);
  // Created while this GPU is bound, which ties the stream to it.
  hipStream_t stream = nullptr;
  XELRT_HIP_CHECK(Function, runtime->hipStreamCreate(&stream));
  auto pool = RCRef<HIPStreamPool>::adopt(new HIPStreamPool(*runtime, ordinal, stream));
  return RCRef<DeviceContext>::adopt(new HIPDeviceContext(RCRef<HIPDevice>::share(this), std::move(pool), 0));
}

// Does not bind, as that would change the very answer: the result is the calling thread's device,
// which may be another than this one. Ordinal 0 gives ContextHandleOffset itself, ordinal 2 the
// offset plus 2.
Result<uint64_t> HIPDevice::getCurrentDriverContext() {
  int current = -1;
  XELRT_HIP_CHECK("getCurrentDriverContext", runtime->hipGetDevice(&current));
  return static_cast<uint64_t>(static_cast<int64_t>(current) + static_cast<int64_t>(ContextHandleOffset));
}

Result<void> HIPDevice::setCurrentDriverContext(uint64_t handle) {
  // Only the handles getCurrentDriverContext gives: another number would
  // wrap into some device's ordinal.
  if (handle < ContextHandleOffset ||
      handle - ContextHandleOffset > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    return XELRT_DRIVER_ERROR(HIPDeviceContextSource, "setCurrentDriverContext",
                              "Not a HIP driver context handle: " + llvm::Twine(handle));
  // Set without a guard, because the change has to outlast this call.
  XELRT_HIP_CHECK("setCurrentDriverContext", runtime->hipSetDevice(static_cast<int>(handle - ContextHandleOffset)));
  return Result<void>::success();
}

// DLPack's type codes for ROCm: 11 is its host memory, reported as device 0 whichever GPU asked,
// and 10 is memory on the GPU.
DLPackDevice HIPDevice::dlDevice(bool host) { return host ? DLPackDevice{11, 0} : DLPackDevice{10, id()}; }

// Opens one direction only: this GPU, bound as the current one, gains access to the peer's memory.
// The reverse takes a call on the peer.
Result<void> HIPDevice::enablePeerAccessImpl(Device &peer) {
  constexpr const char *Function = "enablePeerAccessImpl";
  XELRT_HIP_BIND(Function);
  if (Result<void> allowed = checkPeerAccess(HIPDeviceContextSource, peer); !allowed)
    return allowed;
  int peerOrdinal = static_cast<HIPDevice &>(peer).ordinal; // canAccess checked the type
  if (hipError_t status = runtime->hipDeviceEnablePeerAccess(peerOrdinal, 0); status != hipSuccess) {
    const char *statusName = nullptr;
    runtime->hipDrvGetErrorName(status, &statusName);
    // Access enabled before counts as success, so the call can be repeated. It is told by the
    // error's name, and a status without a name is treated as a real failure.
    if (!statusName || llvm::StringRef(statusName) != "hipErrorPeerAccessAlreadyEnabled")
      return XELRT_HIP_CALL_ERROR(Function, status);
  }
  // Allocations from a pool follow the pool's own access list, so the peer's default pool is
  // opened as well. For device 0 and peer 1, the pool is that of 1 and the entry names 0.
  hipMemPool_t pool = nullptr;
  XELRT_HIP_CHECK(Function, runtime->hipDeviceGetDefaultMemPool(&pool, peerOrdinal));
  hipMemAccessDesc access{{DeviceLocation, id()}, ReadWrite};
  XELRT_HIP_CHECK(Function, runtime->hipMemPoolSetAccess(pool, &access, 1));
  return Result<void>::success();
}

#undef XELRT_HIP_BIND
#undef XELRT_HIP_CHECK

} // namespace Q::Driver

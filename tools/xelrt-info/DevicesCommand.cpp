//===- tools/xelrt-info/DevicesCommand.cpp - xelrt-info devices -------------===//
//
// One line per device the library can create, in the form GPU users know
// from device-query tools, and one line per API whose devices cannot be
// reached saying why. Devices are only created, never given a context, so
// the listing starts no thread.
//
//===----------------------------------------------------------------------===//
#include "tools/xelrt-info/Commands.h"

#include "PLIX/backends/PluginTargets.h"
#include "PLIX/backends/TargetTraits.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "platform/corvel/CorvelRuntime.h"
#include "runtime/Support.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/Twine.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/TargetParser/Host.h"

#include <optional>
#include <string>

using namespace Q;

namespace {

/// The first line of an error: the reason, without the driver's hint about
/// device sync mode that follows it.
llvm::StringRef reasonOf(const char *errorText) { return llvm::StringRef(errorText).split('\n').first; }

/// "API[ID]  name: N  arch: A  memory: T total, F free  driver: V".
void printDevice(Driver::Device &device, llvm::raw_ostream &out) {
  out << device.api() << "[" << device.id() << "]  name: " << device.name() << "  arch: ";
  if (Result<const char *> arch = device.archName())
    out << *arch;
  else if (device.api() == "cpu")
    out << llvm::sys::getHostCPUName(); // the host is the architecture
  else
    out << "unknown (" << reasonOf(arch.errorText()) << ")";
  out << "  memory: ";
  if (Result<Driver::MemoryInfo> memory = device.getMemoryInfo())
    out << formatByteSize(memory->total) << " total, " << formatByteSize(memory->free) << " free";
  else
    out << "unknown (" << reasonOf(memory.errorText()) << ")";
  out << "  driver: ";
  if (Result<const Driver::DriverVersion *> version = device.getDriverVersion())
    out << (*version)->toString();
  else
    out << "unavailable (" << reasonOf(version.errorText()) << ")";
  out << "\n";
}

/// Every device of \p api, or one line saying why there is none.
void listApi(llvm::StringRef api, llvm::raw_ostream &out) {
  int32_t count = Driver::Device::numberOfDevices(api);
  if (count == 0) {
    // Creating device 0 is what tells why there are none.
    Result<RCRef<Driver::Device>> device = Driver::Device::create(api, 0);
    if (!device) {
      out << api << ": no devices (" << reasonOf(device.errorText()) << ")\n";
      return;
    }
    printDevice(**device, out);
    return;
  }
  for (int32_t id = 0; id < count; ++id) {
    Result<RCRef<Driver::Device>> device = Driver::Device::create(api, id);
    if (device)
      printDevice(**device, out);
    else
      out << api << "[" << id << "]: " << reasonOf(device.errorText()) << "\n";
  }
}

/// Virtual devices are stand-ins for a machine's GPUs: a few, never millions.
constexpr int32_t MaxVirtualDevices = 64;

/// The traits whose architectures \p api's virtual devices may take: the
/// built-in target of a built-in API, else a plug-in target of that name.
const PLIX::TargetTraits *findApiTraits(llvm::StringRef api) {
  if (api == "cuda")
    return PLIX::getNVPTXTargetTraits();
  if (api == "hip")
    return PLIX::getAMDGPUTargetTraits();
  if (api == "metal")
    return PLIX::getMetalTargetTraits();
  for (const PLIX::TargetTraits *traits : PLIX::getPluginTargetTraits())
    if (traits->getName() == api)
      return traits;
  return nullptr;
}

/// "API:ARCH:COUNT" with COUNT in 1..MaxVirtualDevices and ARCH one of the
/// architectures the API's traits list; otherwise the reason.
std::optional<std::string> parseVirtualDevices(llvm::StringRef request, std::string &api, std::string &arch,
                                               int32_t &count) {
  llvm::SmallVector<llvm::StringRef, 3> parts;
  request.split(parts, ':');
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].getAsInteger(10, count) || count < 1)
    return ("--virtual takes API:ARCH:COUNT (for example hip:gfx942:2), got '" + request + "'").str();
  if (count > MaxVirtualDevices)
    return ("--virtual takes at most " + llvm::Twine(MaxVirtualDevices) + " devices, got " + parts[2]).str();
  const PLIX::TargetTraits *traits = findApiTraits(parts[0]);
  if (!traits)
    return ("--virtual: no target lists architectures for the API '" + parts[0] + "'").str();
  bool listed = llvm::any_of(traits->getSupportedArchitectures(),
                             [&](const PLIX::SupportedArchitecture &row) { return row.name == parts[1]; });
  if (!listed)
    return ("--virtual: '" + parts[1] + "' is not an architecture of " + parts[0] +
            " (\"xelrt-info targets\" lists them)")
        .str();
  api = parts[0].str();
  arch = parts[1].str();
  return std::nullopt;
}

int runDevices(llvm::ArrayRef<llvm::StringRef> args) {
  bool virtualMode = false;
  for (size_t i = 0; i < args.size(); ++i) {
    llvm::StringRef arg = args[i], request;
    if (arg == "--virtual" && i + 1 < args.size())
      request = args[++i];
    else if (arg.consume_front("--virtual="))
      request = arg;
    else {
      llvm::errs() << "xelrt-info devices: unexpected argument '" << args[i] << "'\n";
      return 2;
    }
    std::string api, arch;
    int32_t count;
    if (std::optional<std::string> refused = parseVirtualDevices(request, api, arch, count)) {
      llvm::errs() << "xelrt-info devices: " << *refused << "\n";
      return 2;
    }
    Corvel::setVirtualDeviceMode(true, api, count, arch);
    virtualMode = true;
  }

  llvm::raw_ostream &out = llvm::outs();
  listApi("cpu", out);
  if (virtualMode) {
    // The virtual devices stand in for every GPU API.
    listApi("gpu", out);
    return 0;
  }
  listApi("cuda", out);
  listApi("hip", out);
  return 0;
}

} // namespace

namespace XelrtInfo {

extern const Command DevicesCommand = {
    "devices", "the devices the library can create (CPU, CUDA, HIP, virtual)",
    "usage: xelrt-info devices [--virtual API:ARCH:COUNT]\n"
    "\n"
    "Lists every device the library can create, one line each:\n"
    "  API[ID]  name: NAME  arch: ARCH  memory: TOTAL total, FREE free  driver: VERSION\n"
    "An API whose devices cannot be reached (its library is missing, say) gets\n"
    "one line instead:\n"
    "  API: no devices (REASON)\n"
    "\n"
    "  --virtual API:ARCH:COUNT   enter the runtime's virtual-device mode first:\n"
    "                             COUNT compile-only devices of API (cuda, hip,\n"
    "                             metal or a plug-in's) for architecture ARCH\n"
    "                             stand in for the GPUs, for example\n"
    "                             --virtual hip:gfx942:2; at most 64 devices,\n"
    "                             of an architecture \"xelrt-info targets\"\n"
    "                             lists for the API\n",
    runDevices};

} // namespace XelrtInfo

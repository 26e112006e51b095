//===- init/TelemetryResource.cpp - What telemetry says about the process -===//
#include "init/TelemetryResource.h"

#include "init/Config.h"
#include "init/SystemInfo.h"
#include "init/TelemetryIds.h"
#include "runtime/Support.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/TargetParser/Host.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Q::Telemetry {

namespace {

/// The host part of the table; only "cpu.arch" (from LLVM's host CPU query)
/// when the host description failed.
void addHostAttributes(otel::AttributeMap &attributes) {
  Result<SystemInfo> described = getSystemInfo();
  if (!described.ok()) {
    attributes["cpu.arch"] = llvm::sys::getHostCPUName().str();
    return;
  }
  const SystemInfo &host = described.value();
  attributes["cpu.description"] = host.cpuModelName;
  attributes["cpu.arch"] = host.cpuName;
  attributes["cpu.features"] = host.cpuFeatures;
  attributes["cpu.cores"] = uint64_t(host.workerThreadCount);
  attributes["cpu.max_cores"] = uint64_t(host.workerThreadCount);
  attributes["cpu.model_name"] = host.cpuModelName;
  attributes["os.type"] = host.osType;
  attributes["os.version"] = host.osPrettyName;
}

/// "memory" and "system.in.container", each only when its query succeeds.
void addMemoryAndContainer(otel::AttributeMap &attributes) {
  if (Result<std::string> memory = getTotalMemory(); memory.ok())
    attributes["memory"] = memory.value();
  if (Result<bool> container = isRunningInContainer(); container.ok())
    attributes["system.in.container"] = container.value();
}

/// "machineid" and "sessionid"; returns a view of the process-wide machine
/// identifier, which lives until the process ends.
llvm::StringRef addIdentifiers(otel::AttributeMap &attributes) {
  const TelemetryIds &ids = getTelemetryIds();
  attributes["machineid"] = ids.machineId;
  attributes["sessionid"] = ids.sessionId;
  return ids.machineId;
}

void addVersion(otel::AttributeMap &attributes) {
  const BuildInfo &build = getBuildInfo();
  attributes["vorlant.version.major"] = static_cast<int32_t>(build.major);
  attributes["vorlant.version.minor"] = static_cast<int32_t>(build.minor);
  attributes["vorlant.version.patch"] = static_cast<int32_t>(build.patch);
  attributes["vorlant.version.label"] = std::string(build.suffix ? build.suffix : "");
  attributes["vorlant.version.revision"] = std::string(build.sourceRevision ? build.sourceRevision : "");
  attributes["vorlant.version.buildtype"] = std::string(build.buildKind ? build.buildKind : "");
}

/// HOME joined with \p parts, or none when HOME is unset.
std::optional<std::string> underHome(llvm::StringRef a, llvm::StringRef b = {}) {
  const char *home = std::getenv("HOME");
  if (!home)
    return std::nullopt;
  llvm::SmallString<256> path(home);
  llvm::sys::path::append(path, a, b);
  return std::string(path);
}

/// The id is a short token on the file's first line; nothing beyond this is
/// read, however large the file.
constexpr size_t MaxWebUserIdBytes = 4096;

/// Up to \p limit bytes from the start of \p path, when it is a regular file
/// (a FIFO would block the open, a device need not end); empty otherwise.
std::string readFileStart(const std::string &path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string text;
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    text.resize(limit);
    size_t filled = 0;
    while (filled < limit) {
      ssize_t n = ::read(fd, text.data() + filled, limit - filled);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      filled += size_t(n);
    }
    text.resize(filled);
  }
  ::close(fd);
  return text;
}

} // namespace

std::string readWebUserId(const Config &config) {
  if (llvm::StringRef configured = getConfigString(config, "web.id"); !configured.empty())
    return configured.str();
  std::optional<std::string> path = underHome(".vorlant", "webUserId");
  if (!path)
    return {};
  std::string start = readFileStart(*path, MaxWebUserIdBytes);
  return llvm::StringRef(start)
      .take_until([](char c) { return c == '\n' || c == '\r' || c == '\f' || c == '\v'; })
      .str();
}

ResourceAttributes collectResourceAttributes(const Config &config, llvm::StringRef programName) {
  ResourceAttributes result;
  otel::AttributeMap &attributes = result.attributes;
  addHostAttributes(attributes);
  addMemoryAndContainer(attributes);
  addVersion(attributes);
  result.machineId = addIdentifiers(attributes);
  if (std::string webUserId = readWebUserId(config); !webUserId.empty())
    attributes["web.user.id"] = std::move(webUserId);
  std::optional<std::string> internalMarker = underHome(".vorlant-internal");
  attributes["vorlant.employee"] = internalMarker && llvm::sys::fs::exists(*internalMarker);
  attributes["enduser.id"] = getConfigString(config, "user.id").str();
  if (!programName.empty())
    attributes["program.name"] = programName.str();
  return result;
}

} // namespace Q::Telemetry

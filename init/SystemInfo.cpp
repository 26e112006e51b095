//===- init/SystemInfo.cpp - What machine this process runs on ------------===//
#include "init/SystemInfo.h"

#include "clang/Basic/Diagnostic.h"
#include "clang/Basic/DiagnosticIDs.h"
#include "clang/Basic/DiagnosticOptions.h"
#include "clang/Basic/TargetInfo.h"
#include "clang/Basic/TargetOptions.h"

#include "llvm/ADT/IntrusiveRefCntPtr.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Threading.h"
#include "llvm/TargetParser/AArch64TargetParser.h"
#include "llvm/TargetParser/Host.h"
#include "llvm/TargetParser/Triple.h"
#include "llvm/TargetParser/X86TargetParser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace Q {

namespace {

// Describes the machine from three sources: text files under /proc, /etc and /sys, LLVM's host
// detection, and clang's target description for CPU features. Small helpers read and split the
// files, one getter extracts each fact, and buildSystemInfo combines the results, which
// getSystemInfo keeps for the life of the process. Failures travel upward as Result errors with a
// readable text. The root argument is put in front of the system paths, so the file-based getters
// can be pointed at another directory tree; the LLVM queries are not affected by it.
constexpr llvm::StringLiteral Whitespace = " \t\n\v\f\r";

std::string underRoot(llvm::StringRef root, llvm::StringRef systemPath) { return (root + systemPath).str(); }

/// The non-empty lines of a system file, read as a stream (system files
/// report size 0), or "Can't open <path>: <message>".
Result<std::vector<std::string>> readLines(llvm::StringRef root, llvm::StringRef systemPath) {
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> buffer =
      llvm::MemoryBuffer::getFileAsStream(underRoot(root, systemPath));
  // The message names the system path without the root prefix.
  if (!buffer)
    return makeErrorMessage(llvm::Twine("Can't open ") + systemPath + ": " + buffer.getError().message());
  llvm::SmallVector<llvm::StringRef, 64> pieces;
  (*buffer)->getBuffer().split(pieces, '\n', /*MaxSplit=*/-1, /*KeepEmpty=*/false);
  // The pieces are views into the file buffer, which is gone after the return, so each line is
  // copied into its own string.
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

/// The trimmed key and value of \p line split at the first \p separator (the
/// value is empty when there is none).
std::pair<llvm::StringRef, llvm::StringRef> splitField(llvm::StringRef line, char separator) {
  // Later separators stay in the value: for '=', the line "A=b=c" gives "A" and "b=c". Both parts
  // are views into the line, which must outlive them.
  auto [key, value] = line.split(separator);
  return {key.trim(Whitespace), value.trim(Whitespace)};
}

/// The trimmed value of the first line whose trimmed key is \p key, or none.
Result<std::optional<std::string>> readFirstField(llvm::StringRef root, llvm::StringRef systemPath, char separator,
                                                  llvm::StringRef key) {
  Result<std::vector<std::string>> lines = readLines(root, systemPath);
  if (!lines.ok())
    return lines.takeError();
  for (const std::string &line : lines.value()) {
    auto [lineKey, value] = splitField(line, separator);
    if (lineKey == key)
      return std::optional<std::string>(value.str());
  }
  // An empty optional means the file was read but has no such key, which callers tell apart from
  // an unreadable file. A key with an empty value returns an empty string instead.
  return std::optional<std::string>();
}

/// Collects the errors the target description reports, as text.
class CapturingDiagnosticConsumer : public clang::DiagnosticConsumer {
public:
  void clear() override { clang::DiagnosticConsumer::clear(); }
  void BeginSourceFile(const clang::LangOptions &, const clang::Preprocessor *) override {}
  void EndSourceFile() override {}
  bool IncludeInDiagnosticCounts() const override { return true; }
  void HandleDiagnostic(clang::DiagnosticsEngine::Level level, const clang::Diagnostic &info) override {
    if (level != clang::DiagnosticsEngine::Error && level != clang::DiagnosticsEngine::Fatal)
      return;
    // Each error replaces the one before it, so the captured text is that of the latest error.
    // Warnings and notes leave it untouched.
    text.clear();
    info.FormatDiagnostic(text);
  }
  llvm::StringRef captured() const { return text; }

private:
  llvm::SmallString<64> text;
};

/// The CPU's default features in the target parser's terms, or none when the
/// parser does not know the CPU. x86 targets derive a known CPU's features
/// themselves, so their list stays empty.
std::optional<std::vector<std::string>> getCPUDefaultFeatures(const llvm::Triple &triple, llvm::StringRef cpu) {
  if (triple.isAArch64()) {
    std::optional<llvm::AArch64::CpuInfo> info = llvm::AArch64::parseCpu(cpu);
    // Having no result differs from an empty list: the caller then skips building a feature map
    // and uses what target creation put into the options.
    if (!info)
      return std::nullopt;
    std::vector<llvm::StringRef> features;
    llvm::AArch64::getExtensionFeatures(info->getImpliedExtensions(), features);
    return std::vector<std::string>(features.begin(), features.end());
  }
  if (triple.isX86()) {
    // Under a 64-bit triple, a CPU that only runs 32-bit code counts as unknown.
    if (llvm::X86::parseArchX86(cpu, /*Only64Bit=*/triple.isArch64Bit()) == llvm::X86::CK_None)
      return std::nullopt;
    return std::vector<std::string>();
  }
  return std::nullopt;
}

Result<std::string> readSysfsValue(int directory, const char *name, const llvm::Twine &description) {
  int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return makeErrorMessage("Could not open " + description + ": " + std::strerror(errno));
  char buffer[32];
  ssize_t n;
  // A signal can interrupt the read before any data arrives, in which case it is simply repeated.
  do
    n = ::read(fd, buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int readError = errno;
  ::close(fd);
  if (n < 0)
    return makeErrorMessage("Could not read " + description + ": " + std::strerror(readError));
  // A completely filled buffer cannot be told from a truncated value, so 31 bytes is the longest
  // accepted content. The text is returned with its trailing newline; callers trim it.
  if (size_t(n) == sizeof buffer)
    return makeErrorMessage("File for " + description + " too large to read into fixed-size buffer");
  return std::string(buffer, size_t(n));
}

/// Closes a descriptor on every path out.
struct FdCloser {
  // A negative value marks a failed open and is not closed. A copy would close the same descriptor
  // twice, so instances stay local to the function that opened them.
  int fd;
  ~FdCloser() {
    if (fd >= 0)
      ::close(fd);
  }
};

} // namespace

Result<std::string> getCPUModelName(llvm::StringRef root) {
  Result<std::vector<std::string>> lines = readLines(root, "/proc/cpuinfo");
  if (!lines.ok())
    return lines.takeError();
  std::vector<std::string> names;
  for (const std::string &line : lines.value()) {
    auto [key, value] = splitField(line, ':');
    if (key == "model name")
      names.push_back(value.str());
  }
  // The file repeats the model for each logical processor, so sorting and removing duplicates
  // leaves one name on a uniform machine and a comma-separated list on a mixed one. Without a
  // "model name" line the result is an empty string, not an error.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return llvm::join(names, ", ");
}

Result<std::string> getOSPrettyName(llvm::StringRef root) {
  Result<std::optional<std::string>> found = readFirstField(root, "/etc/os-release", '=', "PRETTY_NAME");
  if (!found.ok())
    return found.takeError();
  if (!found.value())
    return Result<std::string>::error("Failed to find PRETTY_NAME field in /etc/os-release.");
  llvm::StringRef value = *found.value();
  // One pair of matching quotes goes; an unquoted value stays whole.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.drop_front().drop_back();
  return value.str();
}

Result<std::string> getTotalMemory(llvm::StringRef root) {
  Result<std::optional<std::string>> found = readFirstField(root, "/proc/meminfo", ':', "MemTotal");
  if (!found.ok())
    return found.takeError();
  if (!found.value())
    return Result<std::string>::error("Failed to find MemTotal field in /proc/meminfo.");
  llvm::StringRef value = *found.value();
  // "16384 kB" becomes "16384", so the result is a count in kB without its unit. A value under
  // three characters is kept whole.
  if (value.size() >= 3)
    value = value.drop_back(3); // " kB"
  return value.str();
}

Result<bool> isRunningInContainer(llvm::StringRef root) {
  Result<std::vector<std::string>> cgroups = readLines(root, "/proc/self/cgroup");
  if (!cgroups.ok())
    return cgroups.takeError();
  // A process in any group below the root one ("0::/user.slice" included)
  // counts as contained.
  for (const std::string &line : cgroups.value()) {
    // For "0::/" the slash is at index 3 of 4 characters, so nothing follows it and the line does
    // not count. The mount table is read only when no cgroup line has decided the answer.
    size_t slash = line.find('/');
    if (slash != std::string::npos && slash + 1 < line.size())
      return true;
  }
  Result<std::vector<std::string>> mounts = readLines(root, "/proc/self/mountinfo");
  if (!mounts.ok())
    return mounts.takeError();
  for (const std::string &line : mounts.value())
    if (llvm::StringRef(line).contains("/docker/containers/"))
      return true;
  return false;
}

Result<std::vector<std::string>> getHostTargetFeatures(llvm::StringRef tripleText, llvm::StringRef cpu) {
  auto options = std::make_shared<clang::TargetOptions>();
  options->Triple = tripleText.str();
  options->CPU = cpu.str();
  clang::DiagnosticOptions diagnosticOptions;
  // The engine refers to the options and the consumer without owning them, so both are declared
  // before it and destroyed after it.
  CapturingDiagnosticConsumer consumer;
  clang::DiagnosticsEngine diagnostics(clang::DiagnosticIDs::create(), diagnosticOptions, &consumer,
                                       /*ShouldOwnClient=*/false);
  llvm::IntrusiveRefCntPtr<clang::TargetInfo> target(clang::TargetInfo::CreateTargetInfo(diagnostics, *options));
  if (!target)
    return makeErrorMessage("failed to create target info: " + consumer.captured());

  // For a known CPU, the feature map built from its defaults decides the list. Otherwise the list
  // left in the options by target creation is used as it is.
  if (std::optional<std::vector<std::string>> defaults = getCPUDefaultFeatures(llvm::Triple(tripleText), cpu)) {
    llvm::StringMap<bool> featureMap;
    target->initFeatureMap(featureMap, diagnostics, cpu, *defaults);
    // Creating the target description may have filled the list already (x86
    // does): the map replaces it rather than being listed a second time.
    options->Features.clear();
    for (const auto &entry : featureMap)
      options->Features.push_back((entry.getValue() ? "+" : "-") + entry.getKey().str());
  }
  // Disabled features carry "-" and are dropped here. The map has no fixed iteration order, so
  // sorting makes the result repeatable.
  std::vector<std::string> enabled;
  for (const std::string &feature : options->Features)
    if (llvm::StringRef(feature).starts_with("+"))
      enabled.push_back(feature.substr(1));
  std::sort(enabled.begin(), enabled.end());
  enabled.erase(std::unique(enabled.begin(), enabled.end()), enabled.end());
  return enabled;
}

Result<HostTargetInfo> getHostTargetInfo() {
  HostTargetInfo info;
  info.triple = llvm::sys::getProcessTriple();
  info.cpuName = llvm::sys::getHostCPUName().str();
  Result<std::vector<std::string>> features = getHostTargetFeatures(info.triple, info.cpuName);
  if (!features.ok())
    return features.takeError();
  // What the host itself reports wins over the CPU's defaults; features it
  // does not mention stay.
  llvm::StringMap<bool> hostFeatures = llvm::sys::getHostCPUFeatures();
  // A feature moves to the removed list only when the host explicitly reports it as false. This
  // pass sorts existing names into two lists and adds none, so a feature known only to the host
  // does not appear.
  for (std::string &feature : features.value()) {
    auto found = hostFeatures.find(feature);
    if (found != hostFeatures.end() && !found->getValue())
      info.removedFeatures.push_back(std::move(feature));
    else
      info.enabledFeatures.push_back(std::move(feature));
  }
  return info;
}

// Returns the size in bytes of the first data or unified cache at the given level. Zero means that
// the cache directory is absent or that no entry matched, so it is a valid answer and not a
// failure.
Result<uint64_t> getCPUCacheSize(unsigned level, llvm::StringRef root) {
  FdCloser cacheDir{
      ::open(underRoot(root, "/sys/devices/system/cpu/cpu0/cache").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (cacheDir.fd < 0) {
    if (errno == ENOENT)
      return uint64_t(0);
    const char *message = std::strerror(errno);
    return makeErrorMessage(*message ? llvm::Twine("Could not open CPU0 cache directory: ") + message
                                     : llvm::Twine("Could not open CPU0 cache directory"));
  }
  for (unsigned index = 0;; ++index) {
    std::string name = "index" + std::to_string(index);
    FdCloser indexDir{::openat(cacheDir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Entries are numbered from index0 without gaps, so the first missing one ends the search.
    if (indexDir.fd < 0) {
      if (errno == ENOENT)
        return uint64_t(0);
      return makeErrorMessage("Could not open cache index directory at index " + llvm::Twine(index) + ": " +
                              std::strerror(errno));
    }
    std::string prefix = "cache index " + std::to_string(index);
    Result<std::string> levelText = readSysfsValue(indexDir.fd, "level", prefix + " level");
    if (!levelText.ok())
      return levelText.takeError();
    Result<std::string> typeText = readSysfsValue(indexDir.fd, "type", prefix + " type");
    if (!typeText.ok())
      return typeText.takeError();
    Result<std::string> sizeText = readSysfsValue(indexDir.fd, "size", prefix + " size");
    // An entry without a readable size is skipped, whereas an unreadable level or type fails the
    // whole query.
    if (!sizeText.ok())
      continue;

    unsigned indexLevel = 0;
    if (llvm::StringRef(levelText.value()).trim(Whitespace).getAsInteger(10, indexLevel))
      return makeErrorMessage("Could not parse cache index " + llvm::Twine(index) + " level");
    llvm::StringRef type = llvm::StringRef(typeText.value()).trim(Whitespace);
    // Instruction caches are passed over, so level 1 yields the data cache.
    if (indexLevel != level || (type != "Unified" && type != "Data"))
      continue;

    llvm::StringRef size = llvm::StringRef(sizeText.value()).trim(Whitespace);
    // The unit is required: "32K" gives 32 * 1024 = 32768, while a bare number or another suffix
    // is an error.
    if (!size.consume_back("K"))
      return makeErrorMessage("Cache size at index " + llvm::Twine(index) + " is not specified in K");
    uint64_t kilobytes = 0;
    if (size.getAsInteger(10, kilobytes))
      return makeErrorMessage("Could not parse cache index " + llvm::Twine(index) + " size");
    return kilobytes * 1024;
  }
}

// Only the model name, release name and cache sizes follow the root; triple, CPU name, features
// and thread count come from the running host. Apart from the release name, a failed step fails
// the whole description.
Result<SystemInfo> buildSystemInfo(llvm::StringRef root) {
  SystemInfo info;
  info.hostTriple = llvm::sys::getProcessTriple();
  info.osType = llvm::Triple::getOSTypeName(llvm::Triple(info.hostTriple).getOS()).str();
  info.cpuName = llvm::sys::getHostCPUName().str();

  Result<std::string> model = getCPUModelName(root);
  if (!model.ok())
    return model.takeError();
  info.cpuModelName = model.takeValue();

  // The release name is a nicety: without it the description is still whole.
  if (Result<std::string> release = getOSPrettyName(root); release.ok())
    info.osPrettyName = release.takeValue();

  Result<HostTargetInfo> target = getHostTargetInfo();
  if (!target.ok())
    return target.takeError();
  info.cpuFeatures = std::move(target.value().enabledFeatures);

  // The heavyweight strategy counts physical cores rather than hardware threads, and 0 requests no
  // particular limit.
  info.workerThreadCount = llvm::heavyweight_hardware_concurrency(0).compute_thread_count();

  for (unsigned level = 1; level <= 4; ++level) {
    Result<uint64_t> size = getCPUCacheSize(level, root);
    if (!size.ok())
      return size.takeError();
    // Levels 1 to 4 land in slots 0 to 3; a level the machine lacks is stored as 0.
    info.cacheSizes[level - 1] = size.value();
  }
  return info;
}

Result<SystemInfo> getSystemInfo() {
  struct Slot {
    std::optional<SystemInfo> info;
    std::string error;
  };
  // The static is initialized once, even when several threads arrive together. A failure is kept
  // as well: later calls return the same error text and do not read the system again.
  static const Slot slot = [] {
    Slot built;
    Result<SystemInfo> result = buildSystemInfo();
    if (result.ok())
      built.info = result.takeValue();
    else
      built.error = result.errorText();
    return built;
  }();
  if (slot.info)
    return *slot.info;
  return makeErrorMessage(slot.error);
}

} // namespace Q

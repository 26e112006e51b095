//===- init/SystemInfo.h - What machine this process runs on ----*- C++ -*-===//
//
// Telemetry describes the host: its target triple and CPU (LLVM's host
// queries), the CPU model and operating-system release (from /proc and /etc),
// the CPU's instruction-set features (clang's target description for the
// host, narrowed by the host's own feature table), the worker-thread count,
// the cache sizes of CPU 0 (from sysfs), the installed memory and whether the
// process runs in a container. The description is built once per process;
// memory and container queries run anew at every call.
//
// Every query that reads system files takes the root they lie under: the
// empty text (the default) means the real "/", a directory holding "proc",
// "etc" and "sys" trees lets tests use fixture files. Error texts always name
// the system paths.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_SYSTEMINFO_H
#define XELRT_INIT_SYSTEMINFO_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Q {

struct SystemInfo {
  /// For example aarch64-unknown-linux-gnu.
  std::string hostTriple;
  /// The triple's operating-system component, for example linux.
  std::string osType;
  /// LLVM's name for the host CPU, for example cortex-a72.
  std::string cpuName;
  /// The "model name" values of /proc/cpuinfo, sorted, unique, joined with
  /// ", "; may be empty.
  std::string cpuModelName;
  /// PRETTY_NAME of /etc/os-release; empty when it cannot be found.
  std::string osPrettyName;
  /// Enabled instruction-set features of the host CPU, sorted.
  std::vector<std::string> cpuFeatures;
  /// Physical cores as LLVM's thread-pool strategy counts them, at least 1.
  uint64_t workerThreadCount = 0;
  /// Bytes of the level 1 to 4 data or unified cache of CPU 0; 0 where there
  /// is none.
  std::array<uint64_t, 4> cacheSizes = {};
};

struct HostTargetInfo {
  std::string triple;
  std::string cpuName;
  /// Sorted.
  std::vector<std::string> enabledFeatures;
  /// Features of the CPU's defaults that the host's own table lists as absent.
  std::vector<std::string> removedFeatures;
};

/// A copy of the process-wide description, built on first use; a failed
/// build is kept and its text returned by every later call.
XELRT_API Result<SystemInfo> getSystemInfo();

/// Builds a description from the files under \p root (no caching).
XELRT_API Result<SystemInfo> buildSystemInfo(llvm::StringRef root = "");

XELRT_API Result<std::string> getCPUModelName(llvm::StringRef root = "");
/// PRETTY_NAME's trimmed value with one pair of matching surrounding quotes
/// (double or single) removed; an unquoted value is kept whole.
XELRT_API Result<std::string> getOSPrettyName(llvm::StringRef root = "");
XELRT_API Result<HostTargetInfo> getHostTargetInfo();
/// The sorted enabled features clang's target description gives \p cpu of
/// \p triple (empty for a CPU the target parser does not know).
XELRT_API Result<std::vector<std::string>> getHostTargetFeatures(llvm::StringRef triple, llvm::StringRef cpu);
/// \p level is 1 to 4.
XELRT_API Result<uint64_t> getCPUCacheSize(unsigned level, llvm::StringRef root = "");
/// MemTotal of /proc/meminfo in kilobytes, as decimal text.
XELRT_API Result<std::string> getTotalMemory(llvm::StringRef root = "");
XELRT_API Result<bool> isRunningInContainer(llvm::StringRef root = "");

} // namespace Q

#endif

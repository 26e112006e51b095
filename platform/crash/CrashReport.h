//===- platform/crash/CrashReport.h - The crash report's format -*- C++ -*-===//
//
// A report is one JSON object (see the README for its fields): the signal,
// the faulting address, the crashing thread's frames with the module each
// lies in, and the annotations the client was started with.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_CRASH_CRASHREPORT_H
#define XELRT_PLATFORM_CRASH_CRASHREPORT_H

#include "platform/crash/CrashProtocol.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Q::Crash {

/// One executable mapping of the crashed process.
struct Module {
  uint64_t start;
  uint64_t end;
  /// File offset of the mapping's start.
  uint64_t offset;
  std::string path;
};

/// The executable file mappings of process \p pid; empty when its map
/// cannot be read.
std::vector<Module> readModules(int pid);

/// A random report identifier in the 8-4-4-4-12 hexadecimal form.
std::string newReportId();

/// "SIGSEGV" and the like, or "signal <n>".
std::string signalName(int signal);

std::string formatReport(const std::string &id, const CrashMessage &message,
                         const std::map<std::string, std::string> &annotations, const std::vector<Module> &modules);

} // namespace Q::Crash

#endif

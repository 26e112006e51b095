//===- init/ContextStartup.h - Creating and sharing the process context -*- C++ -*-===//
//
// A host calls Q::Init once at start-up to get the process context: the
// configuration is loaded, crash reporting starts unless it is off, and, when
// asked for, the process CPU device is obtained from the asynchronous runtime. Later callers share the context.
// Misuse (a second creation, different options, a read before creation) ends
// the process.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_CONTEXTSTARTUP_H
#define XELRT_INIT_CONTEXTSTARTUP_H

#include "init/ContextValueStore.h"
#include "runtime/CPUDevice.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <optional>

namespace Q {

class Config;
class Context;

namespace Init {

/// What a host asks of the context; shared with the host by layout.
struct Options {
  /// True suppresses crash-reporting start-up.
  bool disableCrashReporting = false;
  /// When present, the context holds the process CPU device built from these.
  std::optional<Corvel::CPUDeviceOptions> cpuDeviceOptions;

  /// Equal flags, and CPU-device options both absent or both present and
  /// equal (the thread-name prefix is not compared).
  XELRT_API bool operator==(const Options &other) const;
  bool operator!=(const Options &other) const { return !(*this == other); }
};

/// A new process context (count 1, owned by the caller) that becomes the
/// current one, or the configuration's load error. Fatal when a context
/// exists.
XELRT_API Result<Context *> createContext(llvm::StringRef programName, const Options &options,
                                          llvm::StringRef subCommand);
/// The current context with one more reference when its options equal
/// \p options (fatal when they differ), else a new current context.
XELRT_API Result<Context *> getOrCreateContext(llvm::StringRef programName, const Options &options,
                                               llvm::StringRef subCommand);
/// The current context with one more reference; fatal when there is none.
XELRT_API Context *getContext();

} // namespace Init

template <> struct ContextValueType<Init::Options> {
  XELRT_API static uint16_t typeIndex();
  XELRT_API static void deleteValue(Init::Options *options);
};
template <> struct ContextValueType<Config> {
  XELRT_API static uint16_t typeIndex();
  XELRT_API static void deleteValue(Config *config);
};

} // namespace Q

#endif

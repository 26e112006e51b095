//===- PLIX/backends/metal/MetalToolchain.h - Running Apple's Metal compiler -*- C++ -*-===//
//
// The Metal back end builds metallibs with Apple's toolchain in a child
// process. The child runs against the call's own deadline: it is started
// without waiting, polled, and killed and reaped when the deadline passes,
// so concurrent builds never share a process-wide timer.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_METAL_METALTOOLCHAIN_H
#define XELRT_PLIX_BACKENDS_METAL_METALTOOLCHAIN_H

#include "runtime/Export.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <chrono>
#include <string>

namespace Q::PLIX {

/// The program the back end runs and how long it may take.
struct MetalToolchainSettings {
  std::string Program = "/usr/bin/xcrun";
  std::chrono::milliseconds TimeLimit = std::chrono::seconds(60);
};

XELRT_API MetalToolchainSettings getMetalToolchainSettings();

/// For tests only: while the object lives, the back end runs \p program
/// (instead of "/usr/bin/xcrun") with \p timeLimit; its end restores what
/// was there before. Nothing else, and no environment variable, chooses the
/// program.
class XELRT_API ScopedMetalToolchainOverride {
public:
  ScopedMetalToolchainOverride(std::string program, std::chrono::milliseconds timeLimit);
  ~ScopedMetalToolchainOverride();
  ScopedMetalToolchainOverride(const ScopedMetalToolchainOverride &) = delete;
  ScopedMetalToolchainOverride &operator=(const ScopedMetalToolchainOverride &) = delete;

private:
  MetalToolchainSettings Previous;
};

/// How the child ended: its exit code, or -1 when it did not start and -2
/// when it crashed or ran out of time, with the cause in Failure.
struct ToolchainOutcome {
  int ExitCode = 0;
  std::string Failure;
};

/// Runs \p settings.Program with \p arguments (the first is the name the
/// child sees), standard error into \p logPath when that is not empty,
/// standard output and the environment inherited, standard input from
/// /dev/null and no other descriptor of the host's.
XELRT_API ToolchainOutcome runMetalToolchain(const MetalToolchainSettings &settings,
                                             llvm::ArrayRef<std::string> arguments, llvm::StringRef logPath);

} // namespace Q::PLIX

#endif

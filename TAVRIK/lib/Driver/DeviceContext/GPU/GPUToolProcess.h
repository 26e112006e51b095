//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUToolProcess.h - Vendor tools as children -*- C++ -*-===//
//
// Runs a GPU vendor's command-line tool (a health query, say) as a child
// process the library keeps in hand: found by path, started with an argument
// vector and no shell, standard input from /dev/null, standard error
// discarded, no descriptor of ours but the output pipe, in a process group of
// its own, and stopped when its time is up. Only a bounded amount of its
// output is kept.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPUTOOLPROCESS_H
#define XELRT_TAVRIK_DRIVER_GPUTOOLPROCESS_H

#include "runtime/Export.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <chrono>
#include <string>

namespace Q::Driver {

/// The executable \p name in \p preferredFolder, else the first on PATH;
/// empty when there is none.
XELRT_API std::string findGPUTool(llvm::StringRef name, llvm::StringRef preferredFolder);

/// What a run of a tool gave.
struct GPUToolRun {
  /// Standard output, at most the limit asked for.
  std::string output;
  bool started = false;
  /// The time limit passed and the tool's process group was killed.
  bool timedOut = false;
  /// The exit code, or -1 when the tool did not exit on its own.
  int exitCode = -1;
};

/// Runs \p argv (argv[0] a path) and waits at most \p limit for it. Reading
/// stops after \p outputLimit bytes: the tool then meets a closed pipe.
XELRT_API GPUToolRun runGPUTool(llvm::ArrayRef<std::string> argv, std::chrono::milliseconds limit, size_t outputLimit);

} // namespace Q::Driver

#endif

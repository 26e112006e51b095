//===- init/ProfileWriter.h - Trace-event profiles of CPU devices -*- C++ -*-===//
#ifndef XELRT_INIT_PROFILEWRITER_H
#define XELRT_INIT_PROFILEWRITER_H

#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

namespace Q::Init {

/// Writes the process profiler context's events as "<baseName>.time-trace"
/// and "<baseName>.time-events.txt"; a base name of \p stdoutName writes the
/// profile to standard output.
Result<void> writeTraceFiles(llvm::StringRef baseName, llvm::StringRef stdoutName);

/// Detaches the process profiler context from the globals library and
/// destroys it.
void destroyGlobalProfilerContext();

} // namespace Q::Init

#endif

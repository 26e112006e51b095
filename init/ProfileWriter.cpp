//===- init/ProfileWriter.cpp - Trace-event profiles of CPU devices -------===//
//
// The trace-event writer is not part of this build yet: a profiling device
// fails loudly at teardown instead of leaving no profile behind silently.
//
//===----------------------------------------------------------------------===//
#include "init/ProfileWriter.h"

#include "platform/globals/NexoGlobals.h"

namespace Q::Init {

Result<void> writeTraceFiles(llvm::StringRef baseName, llvm::StringRef stdoutName) {
  return makeErrorMessage("cannot write \"" + baseName +
                          "\": this build of the library has no trace-event profile writer");
}

void destroyGlobalProfilerContext() {
  // Nothing in this build creates a profiler context.
  (void)Globals::exchangeGlobalProfilerContext(nullptr);
}

} // namespace Q::Init

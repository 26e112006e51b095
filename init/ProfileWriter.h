//===- init/ProfileWriter.h - Trace-event profiles of CPU devices -*- C++ -*-===//
//
// Turns the events recorded in the process profiler context into a
// trace-event JSON file ("<base>.time-trace", for trace viewers) and a text
// table ("<base>.time-events.txt").
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_PROFILEWRITER_H
#define XELRT_INIT_PROFILEWRITER_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>
#include <vector>

namespace llvm {
class raw_ostream;
}

namespace Q::ProfilingDetail {
struct GlobalProfilerContext;
}

namespace Q::Init {

/// One collected event.
struct TraceEntry {
  enum Kind : uint32_t { Begin = 0, End = 1, Sample = 2, Debug = 3 };
  Kind kind = Begin;
  uint64_t carried = 0;
  uint64_t id = 0;
  uint64_t parentId = 0;
  int64_t threadId = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t duration = 0;
  std::string name;
  std::string detail;
  uint64_t value = 0;
};

/// The events of \p context, names prefixed with their ancestors' names,
/// sorted by start time then thread id (ties keep their collection order).
XELRT_API std::vector<TraceEntry> collectTraceEntries(ProfilingDetail::GlobalProfilerContext &context);

XELRT_API void writeTraceJSON(const ProfilingDetail::GlobalProfilerContext &context, llvm::raw_ostream &os,
                              const std::vector<TraceEntry> &entries);
XELRT_API void writeTraceText(const ProfilingDetail::GlobalProfilerContext &context, llvm::raw_ostream &os,
                              const std::vector<TraceEntry> &entries);

/// Writes both files of the process profiler context. An empty \p baseName
/// becomes "out" when \p fallback is "-", else \p fallback; the base "-"
/// writes both to standard output.
XELRT_API Result<void> writeTraceFiles(std::string baseName, llvm::StringRef fallback);

/// Detaches the process profiler context, clears the words registered into
/// it and destroys it.
XELRT_API void releaseGlobalProfilerContext();

/// The display text of a recorded name: the text, then ":" and tag / 4 when
/// the tag is a number; the number alone when the text is empty.
XELRT_API std::string formatTraceName(const char *text, uint64_t length, uint64_t tag);

} // namespace Q::Init

#endif

//===- platform/corvel/Profiler.h - Recording profile events ----*- C++ -*-===//
//
// The recording side of profiling: events go into the process profiler
// context of the globals library, one buffer per thread. Names and details
// are static texts (they must outlive the context).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_CORVEL_PROFILER_H
#define XELRT_PLATFORM_CORVEL_PROFILER_H

#include <cstdint>
#include <string>

namespace Q::Corvel::Profiling {

constexpr uint64_t NoTag = 0xfffffffffffffffcull;

/// Installs a profiler context for this process unless one exists.
void startProfiling();
bool isProfiling();

/// Opens an event on this thread; its parent is the thread's innermost open
/// event. Returns 0 when nothing is profiling.
uint64_t beginEvent(const char *name, const char *detail = nullptr, uint64_t tag = NoTag);
void endEvent(uint64_t id);
void recordSample(const char *name, uint64_t value);
void recordDebugMessage(const std::string &message);
void recordInputShape(std::string shape);

/// Opens an event for the life of the scope.
class ScopedEvent {
public:
  explicit ScopedEvent(const char *name, const char *detail = nullptr, uint64_t tag = NoTag)
      : id(beginEvent(name, detail, tag)) {}
  ~ScopedEvent() {
    if (id)
      endEvent(id);
  }
  ScopedEvent(const ScopedEvent &) = delete;
  ScopedEvent &operator=(const ScopedEvent &) = delete;

private:
  uint64_t id;
};

} // namespace Q::Corvel::Profiling

#endif

//===- test/ThreadSafetyViolation.cpp - A lock misuse clang must reject ---===//
//
// Compiled, never linked: with -Wthread-safety -Werror=thread-safety the
// compile fails, which shows the annotations reach the analysis.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerMutex.h"

#include <cstdint>

namespace {

struct Guarded {
  Q::Driver::MemoryManagerMutex mutex;
  uint64_t value XELRT_GUARDED_BY(mutex) = 0;

  void unlockedWrite() { value = 1; }
  void lockedWrite() {
    Q::Driver::MemoryManagerLock lock(mutex);
    value = 2;
  }
};

} // namespace

int main() {
  Guarded guarded;
  guarded.lockedWrite();
  guarded.unlockedWrite();
  return 0;
}

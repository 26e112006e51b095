//===- test/fakes/gpu/FakeSessions.h - Init and shut-down counts of the fakes -*- C++ -*-===//
//
// A vendor library that is initialised and shut down counts its sessions:
// calls need one open, and a shut-down without an open session fails. Each
// open session is a live handle of the fake machine, so tests see one left
// open.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_FAKES_GPU_FAKESESSIONS_H
#define XELRT_TEST_FAKES_GPU_FAKESESSIONS_H

#include "test/fakes/gpu/FakeGpuMachine.h"

#include <atomic>

namespace Q::Testing::FakeGpu {

class Sessions {
public:
  /// \p kind names the live handles, as "nvml-session".
  explicit constexpr Sessions(const char *kind) : kind(kind) {}

  void open() {
    ++count;
    handleCreated(kind);
  }
  /// Closes one session; false when none is open.
  bool close() {
    for (int open = count.load(); open > 0;)
      if (count.compare_exchange_weak(open, open - 1)) {
        handleDestroyed(kind);
        return true;
      }
    return false;
  }
  bool anyOpen() const { return count.load() > 0; }

private:
  const char *kind;
  std::atomic<int> count{0};
};

} // namespace Q::Testing::FakeGpu

#endif

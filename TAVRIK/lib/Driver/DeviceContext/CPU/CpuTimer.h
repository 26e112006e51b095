//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuTimer.h - CPU timers -*- C++ -*-===//
//
// A CPU timer measures host time from startTimer to stopTimer; it does not
// wait for the context's work.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CPUTIMER_H
#define XELRT_TAVRIK_DRIVER_CPUTIMER_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"

#include <chrono>
#include <cstdint>

namespace Q::Driver {

class XELRT_API CpuDeviceTimer final : public DeviceTimer {
public:
  explicit CpuDeviceTimer(RCRef<DeviceContext> context) : DeviceTimer(std::move(context)), startNanos(nowNanos()) {}

  /// Nanoseconds since the timer was started.
  int64_t elapsedNanos() const { return nowNanos() - startNanos; }

private:
  static int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t startNanos;
};

} // namespace Q::Driver

#endif

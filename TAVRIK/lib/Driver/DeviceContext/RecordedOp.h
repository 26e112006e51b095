//===- TAVRIK/lib/Driver/DeviceContext/RecordedOp.h - Recorded operations -*- C++ -*-===//
//
// One launch, copy or fill as a recording stream saw it: its shape summed up
// in a 64-bit XXH3 digest, never the data, so two runs (or a graph capture and
// the eager run it replaces) can be compared operation by operation.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_RECORDEDOP_H
#define XELRT_TAVRIK_DRIVER_RECORDEDOP_H

#include <array>
#include <cstdint>
#include <string>

namespace Q::Driver {

struct RecordedOp {
  enum Kind : uint8_t { Launch = 0, Copy = 1, Fill = 2 };
  enum CopyKind : uint8_t { NoCopy = 0, HostToDevice = 1, DeviceToHost = 2, DeviceToDevice = 3 };

  uint8_t kind = Launch;
  /// The kernel's name for a launch, the native call's name otherwise.
  std::string name;
  uint64_t digest = 0;
  /// Grid x, y, z, block x, y, z, dynamic shared bytes, launch-attribute
  /// count and 0; all 0 for copies and fills.
  std::array<uint32_t, 9> launch{};
  uint8_t copyKind = NoCopy;
  uint64_t copyByteSize = 0;
  uint64_t fillByteSize = 0;
  /// The fill value as passed (the digest masks it to its width).
  uint64_t fillValue = 0;
  uint64_t fillValueSize = 0;
};

} // namespace Q::Driver

#endif

//===- test/driver/cpu/MemTotal.h - The machine's memory, read independently -----===//
#ifndef XELRT_TEST_CPU_MEMTOTAL_H
#define XELRT_TEST_CPU_MEMTOTAL_H

#include <cstdint>
#include <fstream>
#include <string>

namespace Q::Testing {

/// "MemTotal:" of /proc/meminfo in bytes (0 when it cannot be read): what
/// the CPU device must report as its total memory.
inline uint64_t memTotalFromProc() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key, unit;
  uint64_t value = 0;
  while (meminfo >> key >> value >> unit)
    if (key == "MemTotal:")
      return value * 1024;
  return 0;
}

} // namespace Q::Testing

#endif

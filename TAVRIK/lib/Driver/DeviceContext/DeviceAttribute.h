//===- TAVRIK/lib/Driver/DeviceContext/DeviceAttribute.h - Attributes -*- C++ -*-===//
//
// The attributes a device or context answers. The numbers are the CUDA
// driver's device-attribute numbers (the CUDA device passes them through
// unchanged), plus two of our own.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICEATTRIBUTE_H
#define XELRT_TAVRIK_DRIVER_DEVICEATTRIBUTE_H

#include <cstdint>

namespace Q::Driver {

enum class DeviceAttribute : int32_t {
  MAX_THREADS_PER_BLOCK = 1,
  MAX_BLOCK_DIM_X = 2,
  MAX_BLOCK_DIM_Y = 3,
  MAX_BLOCK_DIM_Z = 4,
  MAX_GRID_DIM_X = 5,
  MAX_GRID_DIM_Y = 6,
  MAX_GRID_DIM_Z = 7,
  MAX_SHARED_MEMORY_PER_BLOCK = 8,
  WARP_SIZE = 10,
  MAX_REGISTERS_PER_BLOCK = 12,
  CLOCK_RATE = 13,
  MULTIPROCESSOR_COUNT = 16,
  MAX_THREADS_PER_MULTIPROCESSOR = 39,
  COMPUTE_CAPABILITY_MAJOR = 75,
  COMPUTE_CAPABILITY_MINOR = 76,
  MAX_SHARED_MEMORY_PER_MULTIPROCESSOR = 81,
  MAX_REGISTERS_PER_MULTIPROCESSOR = 82,
  COOPERATIVE_LAUNCH = 95,
  MAX_SHARED_MEMORY_PER_BLOCK_OPTIN = 97,
  MAX_BLOCKS_PER_MULTIPROCESSOR = 106,
  MAX_ACCESS_POLICY_WINDOW_SIZE = 109,
  /// Apple GPUs only: switch device logging off.
  APPLE_GPU_DISABLE_LOGGING = 110,
  /// Worker threads of the CPU device; only the CPU context answers it.
  CPU_NUM_WORKER_THREADS = 1000,
};

} // namespace Q::Driver

#endif

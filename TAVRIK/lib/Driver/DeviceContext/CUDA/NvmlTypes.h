//===- TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlTypes.h - NVML types -*- C++ -*-===//
//
// Declared from the vendor's public API documentation; laid out as the
// vendor library expects on x86_64 and aarch64.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_NVMLTYPES_H
#define XELRT_TAVRIK_DRIVER_CUDA_NVMLTYPES_H

#include <cstddef>
#include <cstdint>

namespace Q::Driver {

// Declares the status codes, selectors, device handle and records used in calls to NVML. The
// library is compiled separately, so values, field order and widths must not change. The fixed
// unsigned base lets a status that is not listed here still be held and printed as a number.
enum nvmlReturn_t : unsigned {
  NVML_SUCCESS = 0,
  NVML_ERROR_UNINITIALIZED = 1,
  NVML_ERROR_INVALID_ARGUMENT = 2,
  NVML_ERROR_NOT_SUPPORTED = 3,
  NVML_ERROR_INSUFFICIENT_SIZE = 7,
  NVML_ERROR_DRIVER_NOT_LOADED = 9,
  NVML_ERROR_UNKNOWN = 999,
};
enum nvmlMemoryErrorType_t : unsigned { NVML_MEMORY_ERROR_TYPE_CORRECTED = 0, NVML_MEMORY_ERROR_TYPE_UNCORRECTED = 1 };
enum nvmlEccCounterType_t : unsigned { NVML_VOLATILE_ECC = 0, NVML_AGGREGATE_ECC = 1 };

struct nvmlDevice_st;
using nvmlDevice_t = nvmlDevice_st *;

struct nvmlPciInfo_t {
  char busIdLegacy[16];
  unsigned domain;
  unsigned bus;
  unsigned device;
  unsigned pciDeviceId;
  unsigned pciSubSystemId;
  char busId[32];
};

struct nvmlMemory_t {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// The 4-byte pid is followed by 4 bytes of padding, which puts usedGpuMemory at offset 8 and makes
// the record 24 bytes long.
struct nvmlProcessInfo_t {
  unsigned pid;
  unsigned long long usedGpuMemory;
  unsigned gpuInstanceId;
  unsigned computeInstanceId;
};

} // namespace Q::Driver

#endif

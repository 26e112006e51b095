//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h - HIP and HSA types -*- C++ -*-===//
//
// Declared from the vendor's public API documentation; laid out as the
// vendor library expects on x86_64 and aarch64.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPRUNTIMETYPES_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPRUNTIMETYPES_H

#include <cstddef>
#include <cstdint>

namespace Q::Driver {

// Declares the HIP and HSA types that cross the runtimes' C interface, so the driver builds
// without the vendor headers. The compiler cannot check them against the loaded libraries: a
// changed value, field order or field width would still build and then pass wrong data. The enums
// have int as their fixed underlying type, so a status not listed here still keeps its number.
enum hipError_t : int {
  hipSuccess = 0,
  hipErrorInvalidValue = 1,
  hipErrorOutOfMemory = 2,
  hipErrorNotInitialized = 3,
  hipErrorNoDevice = 100,
  hipErrorInvalidDevice = 101,
  hipErrorInvalidContext = 201,
  hipErrorInvalidHandle = 400,
  hipErrorNotFound = 500,
  hipErrorNotReady = 600,
  hipErrorPeerAccessAlreadyEnabled = 704,
  hipErrorNotSupported = 801,
};

using hipDevice_t = int;
using hipDeviceptr_t = void *;
// Left incomplete, so the driver can only pass these handles around. The distinct types stop a
// stream from being passed as an event; hipDevice_t, a plain int, has no such protection.
struct ihipStream_t;
struct ihipEvent_t;
struct ihipModule_t;
struct ihipModuleSymbol_t;
struct ihipGraph;
struct hipGraphNode;
struct hipGraphExec;
struct ihipMemPoolHandle_t;
struct ihipMemGenericAllocationHandle;
using hipStream_t = ihipStream_t *;
using hipEvent_t = ihipEvent_t *;
using hipModule_t = ihipModule_t *;
using hipFunction_t = ihipModuleSymbol_t *;
using hipGraph_t = ihipGraph *;
using hipGraphNode_t = hipGraphNode *;
using hipGraphExec_t = hipGraphExec *;
using hipMemPool_t = ihipMemPoolHandle_t *;
using hipMemGenericAllocationHandle_t = ihipMemGenericAllocationHandle *;
using hipHostFn_t = void (*)(void *data);

// These enums list no values, but the fixed int type lets them hold any int. Callers cast numbers
// in, as beginCapture does with static_cast<hipStreamCaptureMode>(2).
enum hipDeviceAttribute_t : int {};
enum hipStreamCaptureMode : int {};
enum hipStreamCaptureStatus : int {};
enum hipMemcpyKind : int {};
enum hipJitOption : int {};
enum hipFunction_attribute : int {};
enum hipMemAllocationGranularity_flags : int {};
enum hipMemLocationType : int {};
enum hipMemAccessFlags : int {};
enum hipMemAllocationType : int {};
enum hipMemAllocationHandleType : int {};
enum hipMemoryType : int {};

struct dim3 {
  uint32_t x, y, z;
};

// Block and grid sizes are not neighbours, so fill the fields by name. With 8-byte pointers,
// blockDim takes bytes 0 to 11, extra starts at 16 after padding, gridDim at 32, kernelParams at
// 48 and sharedMemBytes at 56.
struct hipKernelNodeParams {
  dim3 blockDim;
  void **extra;
  void *func;
  dim3 gridDim;
  void **kernelParams;
  unsigned sharedMemBytes;
};

struct hipMemsetParams {
  void *dst;
  unsigned elementSize;
  size_t height;
  size_t pitch;
  unsigned value;
  size_t width;
};

struct hipMemLocation {
  hipMemLocationType type;
  int id;
};

struct hipMemAccessDesc {
  hipMemLocation location;
  hipMemAccessFlags flags;
};

struct hipMemAllocationProp {
  hipMemAllocationType type;
  hipMemAllocationHandleType requestedHandleType;
  hipMemLocation location;
  void *win32HandleMetaData;
  // One, one and two bytes: the group fills four bytes, starting at offset 24 with 8-byte
  // pointers.
  struct {
    unsigned char compressionType;
    unsigned char gpuDirectRDMACapable;
    unsigned short usage;
  } allocFlags;
};

struct hipPointerAttribute_t {
  hipMemoryType type;
  int device;
  void *devicePointer;
  void *hostPointer;
  int isManaged;
  unsigned allocationFlags;
};

// HSA.
enum hsa_status_t : int { HSA_STATUS_SUCCESS = 0, HSA_STATUS_INFO_BREAK = 1 };
/// The agent's attributes read here, the AMD extension's among them.
enum hsa_agent_info_t : int { HSA_AMD_AGENT_INFO_BDFID = 0xA006, HSA_AMD_AGENT_INFO_DOMAIN = 0xA00F };
// The length is an attribute of its own, so a caller can size its buffer before asking for the
// name.
enum hsa_isa_info_t : int { HSA_ISA_INFO_NAME_LENGTH = 0, HSA_ISA_INFO_NAME = 1 };
// Agent and ISA handles both wrap one 64-bit number, but as separate structs they cannot be
// swapped in a call.
struct hsa_agent_t {
  uint64_t handle;
};
struct hsa_isa_t {
  uint64_t handle;
};

} // namespace Q::Driver

#endif

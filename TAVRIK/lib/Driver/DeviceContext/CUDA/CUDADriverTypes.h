//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h - CUDA driver ABI -*- C++ -*-===//
//
// The types of the CUDA driver entry points the library resolves, declared
// from the driver API's public documentation. Each entry is resolved by its
// exported name, so where the driver keeps an older form under the plain name
// (cuGraphAddKernelNode) that older form is declared.
// Structures are laid out as the driver expects on x86_64 and aarch64.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADRIVERTYPES_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADRIVERTYPES_H

#include <cstddef>
#include <cstdint>

namespace Q::Driver {

/// The driver's status codes; only the ones the library names.
enum CUresult : unsigned {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_DEINITIALIZED = 4,
  CUDA_ERROR_NO_DEVICE = 100,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_IMAGE = 200,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_INVALID_HANDLE = 400,
  CUDA_ERROR_NOT_FOUND = 500,
  CUDA_ERROR_NOT_READY = 600,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_UNKNOWN = 999,
};

using CUdevice = int;
using CUdeviceptr = unsigned long long;
using cuuint32_t = uint32_t;
using cuuint64_t = uint64_t;
using CUmemGenericAllocationHandle = unsigned long long;

struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
struct CUevent_st;
struct CUgraph_st;
struct CUgraphNode_st;
struct CUgraphExec_st;
struct CUmemPoolHandle_st;
using CUcontext = CUctx_st *;
using CUmodule = CUmod_st *;
using CUfunction = CUfunc_st *;
using CUstream = CUstream_st *;
using CUevent = CUevent_st *;
using CUgraph = CUgraph_st *;
using CUgraphNode = CUgraphNode_st *;
using CUgraphExec = CUgraphExec_st *;
using CUmemoryPool = CUmemPoolHandle_st *;
using CUhostFn = void (*)(void *userData);

// Enumerations passed by value; their values come from the callers' Parts.
enum CUdevice_attribute : unsigned {};
enum CUdevice_P2PAttribute : unsigned {};
enum CUstreamCaptureStatus : unsigned {};
enum CUstreamCaptureMode : unsigned {};
enum CUgraphMem_attribute : unsigned {};
enum CUfunction_attribute : int {};
enum CUjit_option : unsigned {};
enum CUpointer_attribute : unsigned {};
enum CUmemAllocationGranularity_flags : unsigned {};
enum CUmemRangeHandleType : unsigned {};
enum CUmemAllocationHandleType : unsigned {};
enum CUmemLocationType : unsigned {};
enum CUmemAllocationType : unsigned {};
enum CUmemAccess_flags : unsigned {};
enum CUmemorytype : unsigned {};
enum CUtensorMapDataType : unsigned {};
enum CUtensorMapInterleave : unsigned {};
enum CUtensorMapSwizzle : unsigned {};
enum CUtensorMapL2promotion : unsigned {};
enum CUtensorMapFloatOOBfill : unsigned {};
enum CUlaunchAttributeID : unsigned {};
enum CUmemcpySrcAccessOrder : unsigned {};
enum CUmulticastGranularity_flags : unsigned {};

/// The kernel-node parameters of the plain cuGraphAddKernelNode.
struct CUDA_KERNEL_NODE_PARAMS {
  CUfunction func;
  unsigned gridDimX, gridDimY, gridDimZ;
  unsigned blockDimX, blockDimY, blockDimZ;
  unsigned sharedMemBytes;
  void **kernelParams;
  void **extra;
};

struct CUarray_st;
struct CUDA_MEMCPY3D {
  size_t srcXInBytes, srcY, srcZ, srcLOD;
  CUmemorytype srcMemoryType;
  const void *srcHost;
  CUdeviceptr srcDevice;
  CUarray_st *srcArray;
  void *reserved0;
  size_t srcPitch, srcHeight;
  size_t dstXInBytes, dstY, dstZ, dstLOD;
  CUmemorytype dstMemoryType;
  void *dstHost;
  CUdeviceptr dstDevice;
  CUarray_st *dstArray;
  void *reserved1;
  size_t dstPitch, dstHeight;
  size_t WidthInBytes, Height, Depth;
};

struct CUDA_MEMSET_NODE_PARAMS {
  CUdeviceptr dst;
  size_t pitch;
  unsigned value;
  unsigned elementSize;
  size_t width;
  size_t height;
};

struct CUDA_GRAPH_INSTANTIATE_PARAMS {
  cuuint64_t flags;
  CUstream hUploadStream;
  CUgraphNode hErrNode_out;
  unsigned result_out;
};

struct CUmemLocation {
  CUmemLocationType type;
  int id;
};

struct CUmemAllocationProp {
  CUmemAllocationType type;
  CUmemAllocationHandleType requestedHandleTypes;
  CUmemLocation location;
  void *win32HandleMetaData;
  struct {
    unsigned char compressionType;
    unsigned char gpuDirectRDMACapable;
    unsigned short usage;
    unsigned char reserved[4];
  } allocFlags;
};

struct CUmemAccessDesc {
  CUmemLocation location;
  CUmemAccess_flags flags;
};

struct CUmulticastObjectProp {
  unsigned numDevices;
  size_t size;
  unsigned long long handleTypes;
  unsigned long long flags;
};

/// An opaque, 128-byte aligned descriptor the driver fills.
struct alignas(128) CUtensorMap {
  cuuint64_t opaque[16];
};

/// A launch attribute: its id, padding, and a 64-byte value.
struct CUlaunchAttribute {
  CUlaunchAttributeID id;
  char pad[8 - sizeof(CUlaunchAttributeID)];
  union alignas(8) {
    char pad[64];
    int cooperative;
    struct {
      unsigned x, y, z;
    } clusterDim;
    int priority;
  } value;
};

struct CUlaunchConfig {
  unsigned gridDimX, gridDimY, gridDimZ;
  unsigned blockDimX, blockDimY, blockDimZ;
  unsigned sharedMemBytes;
  CUstream hStream;
  CUlaunchAttribute *attrs;
  unsigned numAttrs;
};

struct CUmemcpyAttributes {
  CUmemcpySrcAccessOrder srcAccessOrder;
  CUmemLocation srcLocHint;
  CUmemLocation dstLocHint;
  unsigned flags;
};

} // namespace Q::Driver

#endif

//===- test/driver/cuda/CUDAHeaderLayoutTest.cpp - Our CUDA declarations against the toolkit's -===//
//
// Compiled only where the toolkit's header exists; nothing is linked. Every
// structure we declare has the toolkit's size and alignment, and every entry
// the toolkit declares under the name we resolve has our function type once
// our types are mapped onto the toolkit's.
//
//===----------------------------------------------------------------------===//
// The header then declares every entry under its exported name, the older
// forms kept for binary compatibility included: the names the library resolves.
#define __CUDA_API_VERSION_INTERNAL 1
#include <cuda.h>

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h"

#include <type_traits>

namespace Ours = Q::Driver;

template <class T> struct Map {
  using type = T;
};
template <class T> struct Map<T *> {
  using type = typename Map<T>::type *;
};
template <class T> struct Map<const T> {
  using type = const typename Map<T>::type;
};
template <class R, class... A> struct Map<R(A...)> {
  using type = typename Map<R>::type(typename Map<A>::type...);
};
#define XELRT_SAME(Our, Their)                                                                                         \
  template <> struct Map<Ours::Our> {                                                                                  \
    using type = Their;                                                                                                \
  };                                                                                                                   \
  static_assert(sizeof(Ours::Our) == sizeof(Their) && alignof(Ours::Our) == alignof(Their), #Our);

XELRT_SAME(CUresult, ::CUresult)
XELRT_SAME(CUdevice_attribute, ::CUdevice_attribute)
XELRT_SAME(CUdevice_P2PAttribute, ::CUdevice_P2PAttribute)
XELRT_SAME(CUstreamCaptureStatus, ::CUstreamCaptureStatus)
XELRT_SAME(CUstreamCaptureMode, ::CUstreamCaptureMode)
XELRT_SAME(CUgraphMem_attribute, ::CUgraphMem_attribute)
XELRT_SAME(CUfunction_attribute, ::CUfunction_attribute)
XELRT_SAME(CUjit_option, ::CUjit_option)
XELRT_SAME(CUpointer_attribute, ::CUpointer_attribute)
XELRT_SAME(CUmemAllocationGranularity_flags, ::CUmemAllocationGranularity_flags)
XELRT_SAME(CUmemRangeHandleType, ::CUmemRangeHandleType)
XELRT_SAME(CUmemAllocationHandleType, ::CUmemAllocationHandleType)
XELRT_SAME(CUmulticastGranularity_flags, ::CUmulticastGranularity_flags)
XELRT_SAME(CUtensorMapDataType, ::CUtensorMapDataType)
XELRT_SAME(CUtensorMapInterleave, ::CUtensorMapInterleave)
XELRT_SAME(CUtensorMapSwizzle, ::CUtensorMapSwizzle)
XELRT_SAME(CUtensorMapL2promotion, ::CUtensorMapL2promotion)
XELRT_SAME(CUtensorMapFloatOOBfill, ::CUtensorMapFloatOOBfill)
XELRT_SAME(CUDA_KERNEL_NODE_PARAMS, ::CUDA_KERNEL_NODE_PARAMS_v1)
XELRT_SAME(CUDA_MEMCPY3D, ::CUDA_MEMCPY3D)
XELRT_SAME(CUDA_MEMSET_NODE_PARAMS, ::CUDA_MEMSET_NODE_PARAMS)
XELRT_SAME(CUDA_GRAPH_INSTANTIATE_PARAMS, ::CUDA_GRAPH_INSTANTIATE_PARAMS)
XELRT_SAME(CUmemLocation, ::CUmemLocation)
XELRT_SAME(CUmemAllocationProp, ::CUmemAllocationProp)
XELRT_SAME(CUmemAccessDesc, ::CUmemAccessDesc)
XELRT_SAME(CUmulticastObjectProp, ::CUmulticastObjectProp)
XELRT_SAME(CUtensorMap, ::CUtensorMap)
XELRT_SAME(CUlaunchAttribute, ::CUlaunchAttribute)
XELRT_SAME(CUlaunchConfig, ::CUlaunchConfig)
XELRT_SAME(CUmemcpyAttributes, ::CUmemcpyAttributes)
#undef XELRT_SAME

// Handle types are incomplete on both sides: mapped, not measured.
#define XELRT_HANDLE(Name)                                                                                             \
  template <> struct Map<Ours::Name> {                                                                                 \
    using type = ::Name;                                                                                               \
  };
XELRT_HANDLE(CUctx_st)
XELRT_HANDLE(CUmod_st)
XELRT_HANDLE(CUfunc_st)
XELRT_HANDLE(CUstream_st)
XELRT_HANDLE(CUevent_st)
XELRT_HANDLE(CUgraph_st)
XELRT_HANDLE(CUgraphNode_st)
XELRT_HANDLE(CUgraphExec_st)
XELRT_HANDLE(CUmemPoolHandle_st)
XELRT_HANDLE(CUarray_st)
#undef XELRT_HANDLE

// Inside our namespace, our names hide the toolkit's global ones.
namespace Q::Driver::OurTypes {
#define CUDA_DRIVER_ENTRY(Kind, Name, Parameters, Arguments) using Name = CUresult Parameters;
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverEntries.def"
} // namespace Q::Driver::OurTypes
namespace OurTypes = Q::Driver::OurTypes;

#define CUDA_DRIVER_ENTRY(Kind, Name, Parameters, Arguments)                                                           \
  static_assert(std::is_same_v<Map<OurTypes::Name>::type, decltype(::Name)>, #Name);
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverEntries.def"

int main() { return 0; }

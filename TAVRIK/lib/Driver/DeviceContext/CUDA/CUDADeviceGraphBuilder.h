//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder.h - CUDA graph builder -*- C++ -*-===//
//
// Builds a CUDA graph node by node on a CUDA context (the shared design is
// GPUGraphBuilder); every driver call goes through the traced wrappers. The
// builder keeps its context's CUcontext: copy and fill nodes name it, and
// the functions and buffers nodes use must belong to it.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEGRAPHBUILDER_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEGRAPHBUILDER_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUGraphBuilder.h"

namespace Q::Driver {

using CUDAGraphCalls =
    GPUGraphCalls<CudaDriverApi, CUgraph, CUgraphNode, CUresult, CUfunction, CUcontext, CUDADeviceGraph>;
/// Made by a CUDA context's createGraphBuilder; defined in its source file.
using CUDADeviceGraphBuilder = GPUGraphBuilder<CUDAGraphCalls>;
extern template class XELRT_API GPUGraphBuilder<CUDAGraphCalls>;

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder.h - CUDA graph builder -*- C++ -*-===//
//
// Builds a CUDA graph node by node on a CUDA context (the shared design is
// GPUGraphBuilder); every driver call goes through the traced wrappers.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEGRAPHBUILDER_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEGRAPHBUILDER_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPUGraphBuilder.h"

namespace Q::Driver {

/// The CUDA side of GPUGraphBuilder.
struct XELRT_API CUDAGraphCalls {
  using Graph = CUgraph;
  using Node = CUgraphNode;
  using Status = CUresult;
  using Function = CUfunction;
  static constexpr Status Success = CUDA_SUCCESS;
  static constexpr const char *Source = "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder";
  static constexpr const char *CallFailed = "CUDA graph builder call failed with error code ";
  static constexpr const char *ForeignBuffer =
      "device-to-device graph copy requires src and dst buffers to share the builder's CUDA context";

  const CudaDriverApi *api;
  /// The builder context's CUcontext: the copy and fill nodes name it, and
  /// functions and buffers must belong to it.
  CUcontext context;

  Status createGraph(Graph *graph) const;
  Status destroyGraph(Graph graph) const;
  /// The CUfunction of a function loaded on a context sharing the CUcontext.
  Result<Function> kernelOf(DeviceFunction &function, const char *operation) const;
  /// True for a buffer of a CUDA context sharing the CUcontext.
  bool ownsBuffer(DeviceBuffer &buffer) const;
  Status addKernelNode(Node *node, Graph graph, const Node *deps, size_t count, Function function,
                       const KernelLaunchParams &params) const;
  Status addCopyNode(Node *node, Graph graph, const Node *deps, size_t count, uint64_t dst, uint64_t src,
                     uint64_t byteCount, GraphCopyKind kind) const;
  Status addFillNode(Node *node, Graph graph, const Node *deps, size_t count, uint64_t dst,
                     const GraphFill &fill) const;
  Status addEmptyNode(Node *node, Graph graph, const Node *deps, size_t count) const;
  RCRef<DeviceGraph> makeGraph(RCRef<DeviceContext> context, RCRef<DeviceStream> stream, Graph graph) const;
};

class XELRT_API CUDADeviceGraphBuilder final : public GPUGraphBuilder<CUDAGraphCalls> {
public:
  /// A builder with a new, empty graph on \p context, which must be a CUDA
  /// context.
  static Result<RCRef<DeviceGraphBuilder>> create(DeviceContext &context);

private:
  friend class GPUGraphBuilder<CUDAGraphCalls>;
  using GPUGraphBuilder::GPUGraphBuilder;
};

} // namespace Q::Driver

#endif

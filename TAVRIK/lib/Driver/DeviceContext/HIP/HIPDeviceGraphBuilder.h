//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder.h - HIP graph builder -*- C++ -*-===//
//
// Builds a HIP graph node by node on a HIP context (the shared design is
// GPUGraphBuilder); runtime calls are made directly, untraced.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEGRAPHBUILDER_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEGRAPHBUILDER_H

#include "TAVRIK/lib/Driver/DeviceContext/GPUGraphBuilder.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"

namespace Q::Driver {

/// The HIP side of GPUGraphBuilder.
struct XELRT_API HIPGraphCalls {
  using Graph = hipGraph_t;
  using Node = hipGraphNode_t;
  using Status = hipError_t;
  using Function = hipFunction_t;
  static constexpr Status Success = hipSuccess;
  static constexpr const char *Source = "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder";
  static constexpr const char *CallFailed = "HIP graph builder call failed with error code ";
  static constexpr const char *ForeignBuffer =
      "device-to-device graph copy requires src and dst buffers to share the builder's HIP context";

  const HipRuntimeApi *api;
  /// The builder's own context: device-to-device copies take only its
  /// buffers.
  DeviceContext *context;
  /// Its device's HIP ordinal: functions must be loaded on that device.
  int ordinal;

  Status createGraph(Graph *graph) const;
  Status destroyGraph(Graph graph) const;
  /// The hipFunction_t of a function loaded on the builder's device.
  Result<Function> kernelOf(DeviceFunction &function, const char *operation) const;
  /// True for a buffer of the builder's own context object.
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

class XELRT_API HIPDeviceGraphBuilder final : public GPUGraphBuilder<HIPGraphCalls> {
public:
  /// A builder with a new, empty graph on \p context, which must be a HIP
  /// context.
  static Result<RCRef<DeviceGraphBuilder>> create(DeviceContext &context);

private:
  friend class GPUGraphBuilder<HIPGraphCalls>;
  using GPUGraphBuilder::GPUGraphBuilder;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUGraphBuilder.h - The GPU graph builders' design -*- C++ -*-===//
//
// The graph builders of the GPU back ends share one design, held here once:
// nodes are named by their index in the builder's list of native node
// handles; every operation but context() and lastNodeId() runs with the
// builder's context current; a fill of 1, 2, 4 or 8-byte values becomes one
// memset node; and instantiation hands the native graph, the memory pool and
// the kept buffers to a new graph. A back end supplies `Native`: its handle
// types, its texts and the native calls that make graphs and nodes.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPUGRAPHBUILDER_H
#define XELRT_TAVRIK_DRIVER_GPUGRAPHBUILDER_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/DeviceGraphMemoryPool.h"
#include "TAVRIK/lib/Driver/DeviceContext/ScopedDriverContext.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/Twine.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace Q::Driver {

/// The direction of a copy node (the HIP runtime's own numbering).
enum class GraphCopyKind : int { HostToDevice = 1, DeviceToHost = 2, DeviceToDevice = 3 };

/// A fill as one memset node: width elements of elementSize bytes, each
/// holding value.
struct GraphFill {
  uint32_t value;
  uint32_t elementSize;
  uint64_t width;
};

/// A back end's native graph calls: its runtime table, its handle types,
/// what the builder keeps of its context (State) and the DeviceGraph class
/// instantiation makes (constructed from the context, the stream to replay
/// on and the native graph). Each back end names one instance and defines
/// its members in its builder's source file.
template <typename Table, typename GraphT, typename NodeT, typename StatusT, typename FunctionT, typename State,
          typename GraphObjectT>
struct XELRT_API GPUGraphCalls {
  using GraphObject = GraphObjectT;
  using Graph = GraphT;
  using Node = NodeT;
  using Status = StatusT;
  using Function = FunctionT;
  static constexpr Status Success = Status{};
  /// The builder's source path, the text before a failed call's status, and
  /// the refusal of another context's buffer.
  static const char *const Source;
  static const char *const CallFailed;
  static const char *const ForeignBuffer;

  const Table *api;
  State state;

  /// The calls for a builder on \p context, or the refusal of another API's
  /// context.
  static Result<GPUGraphCalls> forContext(DeviceContext &context);
  Status createGraph(Graph *graph) const;
  Status destroyGraph(Graph graph) const;
  /// The native kernel of \p function, or the refusal of another API's or
  /// another device's function.
  Result<Function> kernelOf(DeviceFunction &function, const char *operation) const;
  /// True for a buffer a device-to-device node of a builder on
  /// \p builderContext may use.
  bool ownsBuffer(DeviceBuffer &buffer, DeviceContext &builderContext) const;
  Status addKernelNode(Node *node, Graph graph, const Node *deps, size_t count, Function function,
                       const KernelLaunchParams &params) const;
  Status addCopyNode(Node *node, Graph graph, const Node *deps, size_t count, uint64_t dst, uint64_t src,
                     uint64_t byteCount, GraphCopyKind kind) const;
  Status addFillNode(Node *node, Graph graph, const Node *deps, size_t count, uint64_t dst,
                     const GraphFill &fill) const;
  Status addEmptyNode(Node *node, Graph graph, const Node *deps, size_t count) const;
};

/// A back end's builder is GPUGraphBuilder<its GPUGraphCalls>.
template <typename Native> class XELRT_API GPUGraphBuilder final : public DeviceGraphBuilder {
public:
  using Graph = typename Native::Graph;
  using Node = typename Native::Node;
  using Status = typename Native::Status;
  using Calls = Native;
  using NodeList = llvm::SmallVector<Node, 6>;

  /// Destroys the native graph unless instantiate() handed it on.
  ~GPUGraphBuilder() override {
    if (graph) {
      ScopedDriverContext bound(*owner);
      (void)native.destroyGraph(graph); // a destructor has no one to tell
    }
  }

  DeviceContext &context() override { return *owner; }

  std::optional<DeviceGraphNode> lastNodeId() override {
    if (nodes.empty())
      return std::nullopt;
    return static_cast<DeviceGraphNode>(nodes.size() - 1);
  }

  Result<DeviceGraphNode> addFunctionDirect(DeviceFunction &function, KernelLaunchParams &params,
                                            const DeviceGraphNode *deps, uint32_t depCount) override {
    constexpr const char *Operation = "addFunctionDirect";
    ScopedDriverContext bound(*owner);
    if (Result<void> status = bound.status(); !status)
      return XELRT_DRIVER_ERROR(Native::Source, Operation, status.errorText());
    Result<typename Native::Function> kernel = native.kernelOf(function, Operation);
    if (!kernel)
      return kernel.takeError();
    return addNode(Operation, deps, depCount, [&](Node *node, const Node *resolved, size_t count) {
      return native.addKernelNode(node, graph, resolved, count, *kernel, params);
    });
  }

  Result<DeviceGraphNode> addCopyHostToDevice(uint64_t dst, const void *src, uint64_t byteCount,
                                              const DeviceGraphNode *deps, uint32_t depCount) override {
    return addCopy("addCopyHostToDevice", dst, reinterpret_cast<uintptr_t>(src), byteCount, GraphCopyKind::HostToDevice,
                   deps, depCount);
  }

  Result<DeviceGraphNode> addCopyDeviceToHost(void *dst, uint64_t src, uint64_t byteCount, const DeviceGraphNode *deps,
                                              uint32_t depCount) override {
    return addCopy("addCopyDeviceToHost", reinterpret_cast<uintptr_t>(dst), src, byteCount, GraphCopyKind::DeviceToHost,
                   deps, depCount);
  }

  Result<DeviceGraphNode> addCopyDeviceToDevice(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset,
                                                uint64_t byteCount, const DeviceGraphNode *deps,
                                                uint32_t depCount) override {
    constexpr const char *Operation = "addCopyDeviceToDevice";
    ScopedDriverContext bound(*owner);
    if (Result<void> status = bound.status(); !status)
      return XELRT_DRIVER_ERROR(Native::Source, Operation, status.errorText());
    if (!native.ownsBuffer(src, *owner) || !native.ownsBuffer(dst, *owner))
      return XELRT_DRIVER_ERROR(Native::Source, Operation, Native::ForeignBuffer);
    // Checked without the sum, which could wrap around.
    if (byteCount > src.byteSize() || srcOffset > src.byteSize() - byteCount)
      return XELRT_DRIVER_ERROR(Native::Source, Operation, "source range exceeds source buffer size");
    if (byteCount != dst.byteSize())
      return XELRT_DRIVER_ERROR(Native::Source, Operation, "source and destination byte sizes must match");
    uint64_t from = src.ptr() + srcOffset, to = dst.ptr();
    return addNode(Operation, deps, depCount, [&](Node *node, const Node *resolved, size_t count) {
      return native.addCopyNode(node, graph, resolved, count, to, from, byteCount, GraphCopyKind::DeviceToDevice);
    });
  }

  Result<DeviceGraphNode> addSetMemory(uint64_t dst, uint64_t byteCount, uint64_t value, uint32_t valueSize,
                                       const DeviceGraphNode *deps, uint32_t depCount) override {
    constexpr const char *Operation = "addSetMemory";
    ScopedDriverContext bound(*owner);
    if (Result<void> status = bound.status(); !status)
      return XELRT_DRIVER_ERROR(Native::Source, Operation, status.errorText());
    Result<GraphFill> fill = fillShape(byteCount, value, valueSize);
    if (!fill)
      return fill.takeError();
    return addNode(Operation, deps, depCount, [&](Node *node, const Node *resolved, size_t count) {
      return native.addFillNode(node, graph, resolved, count, dst, *fill);
    });
  }

  Result<DeviceGraphNode> addEmpty(const DeviceGraphNode *deps, uint32_t depCount) override {
    constexpr const char *Operation = "addEmpty";
    ScopedDriverContext bound(*owner);
    if (Result<void> status = bound.status(); !status)
      return XELRT_DRIVER_ERROR(Native::Source, Operation, status.errorText());
    return addNode(Operation, deps, depCount, [&](Node *node, const Node *resolved, size_t count) {
      return native.addEmptyNode(node, graph, resolved, count);
    });
  }

  Result<RCRef<DeviceGraph>> instantiate() override {
    constexpr const char *Operation = "instantiate";
    ScopedDriverContext bound(*owner);
    if (Result<void> status = bound.status(); !status)
      return XELRT_DRIVER_ERROR(Native::Source, Operation, status.errorText());
    // An earlier instantiation took the graph (a failed one destroyed it):
    // the driver would be handed a null graph.
    if (!graph)
      return XELRT_DRIVER_ERROR(Native::Source, Operation, GraphTaken);
    // The stream first: a failure leaves the graph with the builder.
    Result<RCRef<DeviceStream>> stream = owner->defaultStream();
    if (!stream)
      return XELRT_DRIVER_ERROR(Native::Source, Operation, stream.errorText());
    auto made = RCRef<DeviceGraph>::adopt(
        new typename Native::GraphObject(owner, stream.takeValue(), std::exchange(graph, nullptr)));
    // A failure releases the new graph, which destroys the native one.
    if (Result<void> instantiated = made->instantiate(); !instantiated)
      return XELRT_DRIVER_ERROR(Native::Source, Operation, instantiated.errorText());
    made->keptBuffers = std::move(keptBuffers);
    keptBuffers.clear();
    made->memoryPool = std::exchange(memoryPool, nullptr);
    return std::move(made);
  }

  /// The native handles of \p depCount ids at \p deps, or the first invalid
  /// id as "invalid DeviceGraphNode id <id as signed>".
  Result<NodeList> resolveDeps(const DeviceGraphNode *deps, uint32_t depCount) const {
    NodeList resolved;
    if (depCount && !deps)
      return XELRT_DRIVER_ERROR(Native::Source, "resolveDeps",
                                "a dependency count of " + llvm::Twine(depCount) + " without a list of ids");
    resolved.reserve(depCount);
    for (uint32_t i = 0; i < depCount; ++i) {
      if (static_cast<int32_t>(deps[i]) < 0 || deps[i] >= nodes.size())
        return XELRT_DRIVER_ERROR(Native::Source, "resolveDeps",
                                  "invalid DeviceGraphNode id " + llvm::Twine(static_cast<int32_t>(deps[i])));
      resolved.push_back(nodes[deps[i]]);
    }
    return std::move(resolved);
  }

  /// A fill of \p valueSize-byte values over \p byteCount bytes as one node.
  static Result<GraphFill> fillShape(uint64_t byteCount, uint64_t value, uint32_t valueSize) {
    constexpr const char *Operation = "addSetMemory";
    constexpr const char *Misaligned = "byteSize of buffer is misaligned";
    switch (valueSize) {
    case 1:
      return GraphFill{static_cast<uint8_t>(value), 1, byteCount};
    case 2:
      if (byteCount % 2)
        return XELRT_DRIVER_ERROR(Native::Source, Operation, Misaligned);
      return GraphFill{static_cast<uint16_t>(value), 2, byteCount / 2};
    case 4:
      if (byteCount % 4)
        return XELRT_DRIVER_ERROR(Native::Source, Operation, Misaligned);
      return GraphFill{static_cast<uint32_t>(value), 4, byteCount / 4};
    case 8:
      if (byteCount % 8)
        return XELRT_DRIVER_ERROR(Native::Source, Operation, Misaligned);
      // A memset node fills at most 4-byte elements: only a value whose
      // halves agree is one.
      if (static_cast<uint32_t>(value >> 32) != static_cast<uint32_t>(value))
        return XELRT_DRIVER_ERROR(Native::Source, Operation,
                                  "8-byte memset with differing high/low halves cannot be expressed as a single "
                                  "graph node");
      return GraphFill{static_cast<uint32_t>(value >> 32), 4, byteCount / 4};
    default:
      return XELRT_DRIVER_ERROR(Native::Source, Operation, "unsupported valSize");
    }
  }

  /// The native graph while the builder owns it.
  Graph nativeGraph() const { return graph; }

  /// A builder with a new, empty native graph on \p context, which must be
  /// a context of the builder's API.
  static Result<RCRef<DeviceGraphBuilder>> create(DeviceContext &context);

private:
  static constexpr const char *GraphTaken = "the graph builder has no graph left: an earlier instantiate took it";

  /// Takes over \p graph, made on \p context.
  GPUGraphBuilder(DeviceContext &context, Native native, Graph graph)
      : DeviceGraphBuilder(context), owner(RCRef<DeviceContext>::share(&context)), native(std::move(native)),
        graph(graph) {}

  static ErrorText callError(const char *operation, Status status) {
    return XELRT_DRIVER_ERROR(Native::Source, operation,
                              Native::CallFailed + llvm::Twine(static_cast<unsigned>(status)));
  }

  Result<DeviceGraphNode> addCopy(const char *operation, uint64_t dst, uint64_t src, uint64_t byteCount,
                                  GraphCopyKind kind, const DeviceGraphNode *deps, uint32_t depCount) {
    ScopedDriverContext bound(*owner);
    if (Result<void> status = bound.status(); !status)
      return XELRT_DRIVER_ERROR(Native::Source, operation, status.errorText());
    return addNode(operation, deps, depCount, [&](Node *node, const Node *resolved, size_t count) {
      return native.addCopyNode(node, graph, resolved, count, dst, src, byteCount, kind);
    });
  }

  /// The tail every add shares: resolve the dependencies, make the node,
  /// and name it by its index. A failure appends nothing.
  template <typename AddCall>
  Result<DeviceGraphNode> addNode(const char *operation, const DeviceGraphNode *deps, uint32_t depCount,
                                  AddCall &&add) {
    if (!graph)
      return XELRT_DRIVER_ERROR(Native::Source, operation, GraphTaken);
    Result<NodeList> resolved = resolveDeps(deps, depCount);
    if (!resolved)
      return XELRT_DRIVER_ERROR(Native::Source, operation, resolved.errorText());
    Node node = nullptr;
    if (Status status = add(&node, resolved->data(), resolved->size()); status != Native::Success)
      return callError(operation, status);
    nodes.push_back(node);
    return static_cast<DeviceGraphNode>(nodes.size() - 1);
  }

  RCRef<DeviceContext> owner;
  Native native;
  Graph graph;
  /// Node id i is entry i.
  llvm::SmallVector<Node, 6> nodes;
};

// Out of the class, so a back end's explicit instantiation declaration keeps
// other files from instantiating it without the back end's calls in sight.
template <typename Native> Result<RCRef<DeviceGraphBuilder>> GPUGraphBuilder<Native>::create(DeviceContext &context) {
  constexpr const char *Operation = "create";
  Result<Native> native = Native::forContext(context);
  if (!native)
    return native.takeError();
  ScopedDriverContext bound(context);
  if (Result<void> status = bound.status(); !status)
    return XELRT_DRIVER_ERROR(Native::Source, Operation, status.errorText());
  Graph graph = nullptr;
  if (Status status = native->createGraph(&graph); status != Native::Success)
    return callError(Operation, status);
  return RCRef<DeviceGraphBuilder>::adopt(new GPUGraphBuilder(context, native.takeValue(), graph));
}

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.h - Graph builders -*- C++ -*-===//
//
// Builds a device graph node by node. Every add returns the new node's id;
// dependencies are ids of earlier nodes.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICEGRAPHBUILDER_H
#define XELRT_TAVRIK_DRIVER_DEVICEGRAPHBUILDER_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/SmallVector.h"

#include <cstdint>
#include <optional>

namespace Q::Driver {

class DeviceContext;
class DeviceFunction;
class DeviceGraph;
class DeviceGraphMemoryPool;

using DeviceGraphNode = uint32_t;

/// A launch as a graph node takes it (the caller's layout).
struct KernelLaunchParams {
  uint32_t gridX, gridY, gridZ;
  uint32_t blockX, blockY, blockZ;
  uint32_t sharedMemBytes;
  uint32_t reserved0;
  uint64_t reserved1[2]; // not read by graph nodes
  void **args;
};
static_assert(sizeof(KernelLaunchParams) == 56, "callers lay the record out themselves");

class XELRT_API DeviceGraphBuilder : public RefCounted {
public:
  virtual ~DeviceGraphBuilder();

  /// The context the builder was made on (not counted).
  virtual DeviceContext &context() = 0;
  /// The newest node, none while there are none.
  virtual std::optional<DeviceGraphNode> lastNodeId() = 0;
  virtual Result<DeviceGraphNode> addFunctionDirect(DeviceFunction &function, KernelLaunchParams &params,
                                                    const DeviceGraphNode *deps, uint32_t depCount) = 0;
  virtual Result<DeviceGraphNode> addCopyHostToDevice(uint64_t dst, const void *src, uint64_t byteCount,
                                                      const DeviceGraphNode *deps, uint32_t depCount) = 0;
  virtual Result<DeviceGraphNode> addCopyDeviceToHost(void *dst, uint64_t src, uint64_t byteCount,
                                                      const DeviceGraphNode *deps, uint32_t depCount) = 0;
  virtual Result<DeviceGraphNode> addCopyDeviceToDevice(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset,
                                                        uint64_t byteCount, const DeviceGraphNode *deps,
                                                        uint32_t depCount) = 0;
  virtual Result<DeviceGraphNode> addSetMemory(uint64_t dst, uint64_t byteCount, uint64_t value, uint32_t valueSize,
                                               const DeviceGraphNode *deps, uint32_t depCount) = 0;
  virtual Result<DeviceGraphNode> addEmpty(const DeviceGraphNode *deps, uint32_t depCount) = 0;
  virtual Result<RCRef<DeviceGraph>> instantiate() = 0;

protected:
  /// The graph-memory code makes the builder's memory pool over \p context.
  explicit DeviceGraphBuilder(DeviceContext &context);

public:
  /// Buffers the nodes use, kept alive as long as the builder.
  llvm::SmallVector<RCRef<DeviceBuffer>, 6> keptBuffers;
  /// The builder's memory pool (one counted reference, made and released by
  /// the graph-memory code); graphs take it over.
  DeviceGraphMemoryPool *memoryPool = nullptr;
};

} // namespace Q::Driver

#endif

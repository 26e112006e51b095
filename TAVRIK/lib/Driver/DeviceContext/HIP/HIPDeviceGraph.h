//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraph.h - HIP graphs -*- C++ -*-===//
//
// A captured HIP graph: the native graph until it is instantiated, the
// executable graph after, replayed on the stream it was captured on.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEGRAPH_H
#define XELRT_TAVRIK_DRIVER_HIP_HIPDEVICEGRAPH_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"

namespace Q::Driver {

class HIPDevice;

class XELRT_API HIPDeviceGraph final : public DeviceGraph {
public:
  /// Takes over \p graph; replays on \p stream.
  HIPDeviceGraph(RCRef<DeviceContext> context, RCRef<DeviceStream> stream, hipGraph_t graph)
      : DeviceGraph(std::move(context), std::move(stream)), nativeGraph(graph) {}
  /// Destroys the graph and the executable graph, whichever are present; a
  /// failure ends the process.
  ~HIPDeviceGraph() override;

  /// Once: a second instantiation is refused.
  Result<void> instantiate() override;
  /// Only after instantiation.
  Result<void> replay() override;

  hipGraph_t graph() const { return nativeGraph; }
  hipGraphExec_t exec() const { return nativeExec; }

private:
  HIPDevice &hipDevice() const;

  hipGraph_t nativeGraph;
  hipGraphExec_t nativeExec = nullptr;
};

} // namespace Q::Driver

#endif

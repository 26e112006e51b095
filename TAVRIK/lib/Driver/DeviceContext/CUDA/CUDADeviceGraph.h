//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraph.h - CUDA graphs -*- C++ -*-===//
//
// A captured or built CUDA graph: the native graph until it is instantiated
// (once), then the executable graph, replayed on the stream it was made for.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEGRAPH_H
#define XELRT_TAVRIK_DRIVER_CUDA_CUDADEVICEGRAPH_H

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverTypes.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"

namespace Q::Driver {

class CUDADevice;

class XELRT_API CUDADeviceGraph final : public DeviceGraph {
public:
  /// Takes over \p graph, to replay on \p stream.
  CUDADeviceGraph(RCRef<DeviceContext> context, RCRef<DeviceStream> stream, CUgraph graph);
  /// Destroys the native graph or the executable one; a failure ends the
  /// process.
  ~CUDADeviceGraph() override;

  /// Launches the executable graph on its stream; refused before
  /// instantiation.
  Result<void> replay() override;
  /// Turns the graph into an executable graph; refused a second time.
  Result<void> instantiate() override;

  CUgraph nativeGraph() const { return graph; }
  CUgraphExec nativeExec() const { return exec; }

private:
  CUDADevice &cudaDevice() const;

  CUgraph graph;
  CUgraphExec exec = nullptr;
};

/// The text of an instantiation result code.
XELRT_API const char *instantiateResultName(unsigned result);

} // namespace Q::Driver

#endif

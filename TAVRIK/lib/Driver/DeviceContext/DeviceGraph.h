//===- TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h - Device graphs -*- C++ -*-===//
//
// A DeviceGraph is a captured or built, instantiated device graph. Compiled
// code holds it in a "Q::RCRef<Q::Driver::DeviceGraph>" value; the object is
// polymorphic with its count right after the vtable pointer and is deleted
// through its virtual destructor. Back ends derive one class each.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICEGRAPH_H
#define XELRT_TAVRIK_DRIVER_DEVICEGRAPH_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "TAVRIK/lib/Driver/DeviceContext/RecordedOp.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/SmallVector.h"

#include <vector>

namespace Q::Driver {

class DeviceGraphMemoryPool;
class DeviceStream;

class XELRT_API DeviceGraph : public RefCounted {
public:
  /// Releases the pool, the kept buffers (last first), the recorded
  /// operations, the stream and the context.
  virtual ~DeviceGraph();
  /// Launches the graph on the stream it was made for.
  virtual Result<void> replay() = 0;
  virtual Result<void> instantiate() = 0;

  DeviceContext &context() const { return *owner; }

protected:
  explicit DeviceGraph(RCRef<DeviceContext> context, RCRef<DeviceStream> stream = nullptr);

private:
  RCRef<DeviceContext> owner;

public:
  /// The stream the graph replays on (for a captured graph, the one it was
  /// captured on).
  RCRef<DeviceStream> capturedStream;
  /// What the capturing stream recorded, when it was recording.
  std::vector<RecordedOp> recordedOps;
  /// Buffers the graph's nodes use, kept alive as long as the graph.
  llvm::SmallVector<RCRef<DeviceBuffer>, 6> keptBuffers;
  /// The graph's own memory pool, taken over from its builder; one counted
  /// reference, released by the graph-memory code's release function.
  DeviceGraphMemoryPool *memoryPool = nullptr;
};

} // namespace Q::Driver

#endif

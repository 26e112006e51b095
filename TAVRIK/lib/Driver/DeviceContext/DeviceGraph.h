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
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/SmallVector.h"

namespace Q::Driver {

class XELRT_API DeviceGraph : public RefCounted {
public:
  /// Releases the kept buffers, last first, then the context.
  virtual ~DeviceGraph();
  /// Launches the graph on the stream it was made for.
  virtual Result<void> replay() = 0;
  virtual Result<void> instantiate() = 0;

  DeviceContext &context() const { return *owner; }

protected:
  explicit DeviceGraph(RCRef<DeviceContext> context) : owner(std::move(context)) {}

private:
  RCRef<DeviceContext> owner;

public:
  /// Buffers the graph's nodes use, kept alive as long as the graph.
  llvm::SmallVector<RCRef<DeviceBuffer>, 6> keptBuffers;
};

} // namespace Q::Driver

#endif

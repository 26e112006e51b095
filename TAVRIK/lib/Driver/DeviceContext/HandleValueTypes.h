//===- TAVRIK/lib/Driver/DeviceContext/HandleValueTypes.h - Handles as values -*- C++ -*-===//
//
// The driver's counted handles as payloads of asynchronous values: buffers,
// graphs and contexts travel through the C interface as RCRef values. The
// driver owns their value types and registers them with the runtime's table
// of value types when the library is loaded.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HANDLEVALUETYPES_H
#define XELRT_TAVRIK_DRIVER_HANDLEVALUETYPES_H

#include "runtime/TypeRegistry.h"

namespace Q::Driver::HandleTypes {

extern Detail::TypeIndexCache DeviceBufferRef;  // "Q::RCRef<Q::Driver::DeviceBuffer>"
extern Detail::TypeIndexCache DeviceGraphRef;   // "Q::RCRef<Q::Driver::DeviceGraph>"
extern Detail::TypeIndexCache DeviceContextRef; // "Q::RCRef<Q::Driver::DeviceContext>"

} // namespace Q::Driver::HandleTypes

#endif

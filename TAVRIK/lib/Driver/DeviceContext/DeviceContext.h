//===- TAVRIK/lib/Driver/DeviceContext/DeviceContext.h - Device contexts -*- C++ -*-===//
//
// A DeviceContext is an execution context on one device. Callers outside the
// library (host programs, compiled model code holding a
// "Q::RCRef<Q::Driver::DeviceContext>" value) hold base pointers only: the
// object is polymorphic with its count right after the vtable pointer, and
// the table of virtual operations begins with the two destructors.
//
// This is the part of the family the values of the C interface rely on:
// identity, counting, deletion through the virtual destructor, and wrapping
// memory made elsewhere in buffers. The device, the free lists, the event
// handlers and the operations table complete it with the rest of the driver.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICECONTEXT_H
#define XELRT_TAVRIK_DRIVER_DEVICECONTEXT_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"

#include <cstdint>

namespace Q::Driver {

class DeviceBuffer;

class XELRT_API DeviceContext : public RefCounted {
public:
  virtual ~DeviceContext();

  /// A buffer naming \p address (all ones when \p byteSize is 0) of this
  /// context's device memory; it gives the memory back when destroyed only
  /// when \p owning. Never fails.
  RCRef<DeviceBuffer> createBufferOwning(void *address, uint64_t byteSize, bool owning);
  /// The same for pinned host memory.
  RCRef<DeviceBuffer> createHostBufferOwning(void *address, uint64_t byteSize, bool owning);

protected:
  DeviceContext() = default;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.cpp - Device buffers ---===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"

#include <cstddef>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q::Driver {

// The count is the first field: a "Q::RCRef<Q::Driver::DeviceBuffer>" value
// holds a bare pointer that other libraries count through.
static_assert(sizeof(RCRef<DeviceBuffer>) == sizeof(void *));

DeviceBuffer::~DeviceBuffer() {
  // The record's field order is shared with the rest of the product.
  static_assert(offsetof(DeviceBuffer, owner) == 8);
  static_assert(offsetof(DeviceBuffer, parent) == 16);
  static_assert(offsetof(DeviceBuffer, address) == 24);
  static_assert(offsetof(DeviceBuffer, size) == 32);
  static_assert(offsetof(DeviceBuffer, host) == 40);
  static_assert(offsetof(DeviceBuffer, owning) == 41);

  // Only a root buffer gives memory back; a range leaves it to its parent.
  if (owning && !parent && address != 0 && releaseCallback) {
    releaseCallback();
    address = 0;
  }
  // Buffers carved from the context's free lists return there once the
  // memory manager is in place; until then only release callbacks free.

  while (!users.empty())
    users.pop_back();
  releaseCallback = nullptr;
  parent.reset();
  owner.reset();
}

} // namespace Q::Driver

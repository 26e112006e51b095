//===- TAVRIK/lib/Driver/DeviceContext/DeviceContext.cpp - Device contexts -===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"

#include <cstddef>

namespace Q::Driver {

// Callers reach the count through base pointers: it follows the vtable pointer.
static_assert(sizeof(DeviceContext) == 16);

DeviceContext::~DeviceContext() = default;

RCRef<DeviceBuffer> DeviceContext::createBufferOwning(void *address, uint64_t byteSize, bool owning) {
  return RCRef<DeviceBuffer>::adopt(new DeviceBuffer(RCRef<DeviceContext>::share(this), nullptr,
                                                     reinterpret_cast<uint64_t>(address), byteSize,
                                                     /*isHost=*/false, owning));
}

RCRef<DeviceBuffer> DeviceContext::createHostBufferOwning(void *address, uint64_t byteSize, bool owning) {
  return RCRef<DeviceBuffer>::adopt(new DeviceBuffer(RCRef<DeviceContext>::share(this), nullptr,
                                                     reinterpret_cast<uint64_t>(address), byteSize,
                                                     /*isHost=*/true, owning));
}

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h - Device buffers -*- C++ -*-===//
//
// A DeviceBuffer is the unit of memory callers hold: an address on a device
// (or in pinned host memory), its size, the context that owns it and how the
// memory goes back when the last reference is dropped. It is a plain counted
// record (no vtable): the count is its first field, and the holder that drops
// the last reference runs ~DeviceBuffer and frees the record.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICEBUFFER_H
#define XELRT_TAVRIK_DRIVER_DEVICEBUFFER_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"

#include "llvm/ADT/FunctionExtras.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace Q::Driver {

class DeviceBuffer : public RefCounted {
public:
  /// The address of an empty buffer.
  static constexpr uint64_t EmptyAddress = ~uint64_t(0);

  DeviceBuffer(RCRef<DeviceContext> context, RCRef<DeviceBuffer> parent, uint64_t address, uint64_t byteSize,
               bool isHost, bool owning)
      : owner(std::move(context)), parent(std::move(parent)), address(byteSize == 0 ? EmptyAddress : address),
        size(byteSize), host(isHost), owning(owning) {}
  DeviceBuffer(const DeviceBuffer &) = delete;
  DeviceBuffer &operator=(const DeviceBuffer &) = delete;
  XELRT_API ~DeviceBuffer();

  DeviceContext &context() { return *owner; }
  const DeviceContext &context() const { return *owner; }
  uint64_t ptr() const { return address; }
  uint64_t byteSize() const { return size; }
  bool isHost() const { return host; }
  /// Hands the address to the caller: the buffer then neither frees nor
  /// reports it.
  uint64_t releasePtr() {
    owning = false;
    return std::exchange(address, 0);
  }

private:
  RCRef<DeviceContext> owner;
  RCRef<DeviceBuffer> parent; // the buffer this one is a range of

  uint64_t address;
  uint64_t size;
  bool host;
  bool owning;

public:
  /// When set, run in place of the free-list release (file mappings, memory
  /// made elsewhere); destroyed with the buffer.
  llvm::unique_function<void()> releaseCallback;

  /// Other contexts that copied to or from this host buffer; guarded by
  /// usersMutex.
  std::mutex usersMutex;
  std::vector<RCRef<DeviceContext>> users;
};

} // namespace Q::Driver

#endif

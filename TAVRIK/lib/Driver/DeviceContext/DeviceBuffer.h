//===- TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h - Device buffers -*- C++ -*-===//
//
// A DeviceBuffer is the unit of memory callers hold: an address on a device
// (or in pinned host memory), its size, the context that owns it and how the
// memory goes back when the last reference is dropped. It is a plain counted
// record (no vtable): the count is its first field, and the holder that drops
// the last reference runs ~DeviceBuffer and frees the record.
//
// Buffers are carved from the owning context's free lists, wrap memory made
// elsewhere, a file mapping, or a range of another buffer (which keeps its
// parent, and so the memory, alive).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_DEVICEBUFFER_H
#define XELRT_TAVRIK_DRIVER_DEVICEBUFFER_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/FunctionExtras.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace Q::Driver {

class DeviceBuffer : public RefCounted {
public:
  /// The address of an empty buffer.
  static constexpr uint64_t EmptyAddress = ~uint64_t(0);

  DeviceBuffer(RCRef<DeviceContext> context, RCRef<DeviceBuffer> parent, uint64_t address, uint64_t byteSize,
               MemorySpace space, Ownership ownership)
      : owner(std::move(context)), parent(std::move(parent)), address(byteSize == 0 ? EmptyAddress : address),
        size(byteSize), host(space == MemorySpace::Host), owning(ownership == Ownership::Owned) {}
  DeviceBuffer(const DeviceBuffer &) = delete;
  DeviceBuffer &operator=(const DeviceBuffer &) = delete;
  /// Gives owned memory back: device memory to the owning context's free
  /// list at once; host memory only once the owning context and every user
  /// context have passed this point (event handlers on each). Errors become
  /// the asynchronous error of the context concerned.
  XELRT_API ~DeviceBuffer();

  DeviceContext &context() { return *owner; }
  const DeviceContext &context() const { return *owner; }
  uint64_t ptr() const { return address; }
  uint64_t byteSize() const { return size; }
  bool isHost() const { return host; }
  /// Hands the address to the caller: the buffer then neither frees nor
  /// reports it.
  /// The buffer this one is a range of, or null.
  DeviceBuffer *parentBuffer() const { return parent.get(); }
  uint64_t releasePtr() {
    owning = false;
    return std::exchange(address, 0);
  }

  /// The range [offset, offset + len) of this buffer, keeping this buffer
  /// alive.
  XELRT_API Result<RCRef<DeviceBuffer>> createSubBuffer(uint64_t offset, uint64_t len);
  /// Copies \p byteCount bytes at \p srcOffset to the start of \p dst.
  XELRT_API Result<void> copyTo(DeviceBuffer &dst, uint64_t srcOffset, uint64_t byteCount);
  /// Copies the whole buffer to / from host memory of at least byteSize().
  XELRT_API Result<void> copyTo(void *hostDestination);
  XELRT_API Result<void> copyFrom(const void *hostSource);
  /// Makes \p context the owner, after it waits for the work queued so far
  /// on the current owner. Both must be contexts of one device.
  XELRT_API Result<void> reassignOwnershipTo(DeviceContext &context);
  /// Makes \p nativeStream wait for the work queued so far on the owning
  /// context; null synchronises the owning context.
  XELRT_API Result<void> synchronize(void *nativeStream);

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

/// Notes that \p context copied to or from \p buffer: a host buffer's memory
/// is then reused only after \p context has passed the buffer's release.
/// Ranges record on their root buffer; device memory records nothing.
XELRT_API void recordBufferUser(DeviceBuffer &buffer, DeviceContext &context);

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.cpp - Device buffers ---===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBackends.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"

#include <cstddef>
#include <functional>
#include <memory>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q::Driver {

// The count is the first field: a "Q::RCRef<Q::Driver::DeviceBuffer>" value
// holds a bare pointer that other libraries count through.
static_assert(sizeof(RCRef<DeviceBuffer>) == sizeof(void *));

namespace {
/// Host memory released by a buffer. The owning context's own handler holds
/// a share of it directly; each user context's handler holds a
/// UserHostRelease, which also keeps the owning context alive. The last
/// share, dropped once every one of those contexts has passed the release,
/// gives the memory back to the owning context's host free list. The owning
/// context's own share holds no reference to it: that would keep a context
/// alive through its own queue.
struct HostBufferRelease {
  DeviceContext *context; // alive while any share exists (see above)
  uint64_t address;

  HostBufferRelease(DeviceContext *context, uint64_t address) : context(context), address(address) {}
  HostBufferRelease(const HostBufferRelease &) = delete;
  HostBufferRelease &operator=(const HostBufferRelease &) = delete;
  ~HostBufferRelease() {
    Result<void> freed = context->hostFreeList->free(address);
    if (!freed)
      context->setAsyncError(XELRT_DRIVER_ERROR(DeviceContextSource, "operator()", freed.errorText()));
  }
};

/// A user context's share: the owning context outlives the release.
struct UserHostRelease {
  RCRef<DeviceContext> owner;
  std::shared_ptr<HostBufferRelease> release; // dropped before owner
};

/// Queues \p handler on \p context. When that cannot be done the context is
/// synchronised first, so the share the handler holds (dropped with it) does
/// not outlive work that may still use the memory; the failure becomes the
/// context's asynchronous error.
void queueShare(DeviceContext &context, std::function<void()> handler) {
  Result<void> queued = context.enqueueEventHandler(std::move(handler));
  if (queued)
    return;
  ErrorText error = XELRT_DRIVER_ERROR(DeviceContextSource, "~DeviceBuffer", queued.errorText());
  (void)context.synchronize();
  context.setAsyncError(std::move(error));
}

bool holdsHostMemory(const DeviceBuffer &buffer) {
  return buffer.isHost() || backendHoldsHostMemory(buffer.context().device().api());
}
} // namespace

DeviceBuffer::~DeviceBuffer() {
  // The record's field order is shared with the rest of the product.
  static_assert(offsetof(DeviceBuffer, owner) == 8);
  static_assert(offsetof(DeviceBuffer, parent) == 16);
  static_assert(offsetof(DeviceBuffer, address) == 24);
  static_assert(offsetof(DeviceBuffer, size) == 32);
  static_assert(offsetof(DeviceBuffer, host) == 40);
  static_assert(offsetof(DeviceBuffer, owning) == 41);

  // Only a root buffer gives memory back; a range leaves it to its parent.
  if (owning && !parent && address != 0) {
    if (releaseCallback) {
      releaseCallback();
      address = 0;
    } else if (size != 0 && owner->freeList) {
      DeviceContext &context = *owner;
      Result<void> polled = context.pollEventHandlers();
      if (!polled)
        context.setAsyncError(XELRT_DRIVER_ERROR(DeviceContextSource, "~DeviceBuffer", polled.errorText()));
      if (host) {
        auto release = std::make_shared<HostBufferRelease>(&context, address);
        {
          std::lock_guard<std::mutex> lock(usersMutex);
          queueShare(context, [share = release] {});
          for (RCRef<DeviceContext> &user : users) {
            auto share = std::make_shared<UserHostRelease>(UserHostRelease{owner, release});
            queueShare(*user, [share = std::move(share)] {});
          }
        }
        release.reset();
      } else {
        Result<void> freed = context.freeList->free(address);
        if (!freed)
          context.setAsyncError(XELRT_DRIVER_ERROR(DeviceContextSource, "~DeviceBuffer", freed.errorText()));
      }
    }
  }

  while (!users.empty())
    users.pop_back();
  if (releaseCallback) // most buffers have none: spare the empty one's reset
    releaseCallback = nullptr;
  parent.reset();
  owner.reset();
}

Result<RCRef<DeviceBuffer>> DeviceBuffer::createSubBuffer(uint64_t offset, uint64_t len) {
  if (size < len || size - len < offset)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "createSubBuffer", "offset, len and elem_size are out of range");
  Result<uint64_t> start = owner->device().offsetPointer(address, offset);
  if (!start)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "createSubBuffer", start.errorText());
  return RCRef<DeviceBuffer>::adopt(new DeviceBuffer(owner, RCRef<DeviceBuffer>::share(this), *start, len,
                                                     host ? MemorySpace::Host : MemorySpace::Device, Ownership::Owned));
}

Result<void> DeviceBuffer::copyTo(DeviceBuffer &dst, uint64_t srcOffset, uint64_t byteCount) {
  return dst.context().enqueueCopyDeviceToDevice(dst, *this, srcOffset, byteCount, true);
}

Result<void> DeviceBuffer::copyTo(void *hostDestination) {
  return owner->enqueueCopyFromDevice(hostDestination, address, size);
}

Result<void> DeviceBuffer::copyFrom(const void *hostSource) {
  return owner->enqueueCopyToDevice(address, hostSource, size);
}

Result<void> DeviceBuffer::reassignOwnershipTo(DeviceContext &context) {
  Device &from = owner->device(), &to = context.device();
  if (from.api() != to.api() || from.id() != to.id())
    return XELRT_DRIVER_ERROR(DeviceContextSource, "reassignOwnershipTo",
                              "cannot reassign a buffer between different devices");
  Result<RCRef<DeviceEvent>> event = owner->enqueueEvent();
  if (!event)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "reassignOwnershipTo", event.errorText());
  Result<void> waited = context.enqueueWaitFor(**event);
  if (!waited)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "reassignOwnershipTo", waited.errorText());
  owner = RCRef<DeviceContext>::share(&context);
  return Result<void>::success();
}

Result<void> DeviceBuffer::synchronize(void *nativeStream) {
  if (!nativeStream)
    return owner->synchronize();
  Result<RCRef<DeviceStream>> stream = owner->createExternalStream(reinterpret_cast<uint64_t>(nativeStream));
  if (!stream)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "synchronize", stream.errorText());
  Result<RCRef<DeviceEvent>> event = owner->enqueueEvent();
  if (!event)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "synchronize", event.errorText());
  Result<void> waited = (*stream)->enqueueWaitForEvent(**event);
  if (!waited)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "synchronize", waited.errorText());
  return Result<void>::success();
}

void recordBufferUser(DeviceBuffer &buffer, DeviceContext &context) {
  for (DeviceBuffer *b = &buffer; b->isHost();) {
    // A range records on the buffer that owns the memory.
    if (DeviceBuffer *parent = b->parentBuffer()) {
      b = parent;
      continue;
    }
    if (&b->context() == &context)
      return;
    std::lock_guard<std::mutex> lock(b->usersMutex);
    for (const RCRef<DeviceContext> &user : b->users)
      if (user.get() == &context)
        return;
    b->users.push_back(RCRef<DeviceContext>::share(&context));
    return;
  }
}

//===----------------------------------------------------------------------===//
// Buffers of a context
//===----------------------------------------------------------------------===//

Result<RCRef<DeviceBuffer>> DeviceContext::enqueueCreateBuffer(uint64_t byteSize) {
  RCRef<DeviceContext> self = RCRef<DeviceContext>::share(this);
  if (byteSize == 0)
    return RCRef<DeviceBuffer>::adopt(
        new DeviceBuffer(std::move(self), nullptr, 0, 0, MemorySpace::Device, Ownership::Owned));
  // Work captured into a graph takes its memory from the graph's list,
  // which never flushes on its own.
  MemoryManagerFreeList *list = isCapturing() ? graphFreeList.get() : freeList.get();
  Result<uint64_t> address = list->allocate(byteSize, static_cast<int>(AllocationKind::Device));
  if (!address)
    return address.takeError();
  return RCRef<DeviceBuffer>::adopt(
      new DeviceBuffer(std::move(self), nullptr, *address, byteSize, MemorySpace::Device, Ownership::Owned));
}

Result<RCRef<DeviceBuffer>> DeviceContext::createHostBuffer(uint64_t byteSize) {
  RCRef<DeviceContext> self = RCRef<DeviceContext>::share(this);
  if (byteSize == 0)
    return RCRef<DeviceBuffer>::adopt(
        new DeviceBuffer(std::move(self), nullptr, 0, 0, MemorySpace::Device, Ownership::Owned));
  Result<uint64_t> address = hostFreeList->allocate(byteSize, static_cast<int>(AllocationKind::PinnedHost));
  if (!address)
    return address.takeError();
  return RCRef<DeviceBuffer>::adopt(
      new DeviceBuffer(std::move(self), nullptr, *address, byteSize, MemorySpace::Host, Ownership::Owned));
}

Result<RCRef<DeviceBuffer>> DeviceContext::memmapFile(const std::filesystem::path &path) {
  Result<MappedRegion> region = memmapFileImpl(path.string());
  if (!region)
    return region.takeError();
  auto buffer = RCRef<DeviceBuffer>::adopt(new DeviceBuffer(RCRef<DeviceContext>::share(this), nullptr, region->address,
                                                            region->byteSize, MemorySpace::Device, Ownership::Owned));
  // The mapping goes when the buffer's callback does. A region without an
  // owner still gets a callback: its address never came from a free list,
  // so it must not go back to one.
  buffer->releaseCallback = [mapping = std::move(region->owner)] {};
  return buffer;
}

Result<void> DeviceContext::enqueueCopyDeviceToDevice(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset,
                                                      uint64_t byteCount, bool orderAfterSource) {
  // Compared without wrap-around: an offset or count near 2^64 must not
  // pass as a small range.
  if (byteCount > src.byteSize() || srcOffset > src.byteSize() - byteCount)
    return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueCopyDeviceToDevice", "not enough data in src");
  if (byteCount > dst.byteSize())
    return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueCopyDeviceToDevice", "not enough space in dst");
  DeviceContext &srcContext = src.context(), &dstContext = dst.context();
  llvm::StringRef srcApi = srcContext.device().api(), dstApi = dstContext.device().api();
  if (holdsHostMemory(src)) {
    // The device reads host memory that CPU work may still be writing.
    if (backendHoldsHostMemory(srcApi) && !backendHoldsHostMemory(dstApi)) {
      Result<void> synced = srcContext.synchronize();
      if (!synced)
        return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueCopyDeviceToDevice", synced.errorText());
    }
    recordBufferUser(src, dstContext);
    return dstContext.enqueueCopyToDevice(dst.ptr(), reinterpret_cast<const void *>(src.ptr() + srcOffset), byteCount);
  }
  if (holdsHostMemory(dst)) {
    if (backendHoldsHostMemory(dstApi) && !backendHoldsHostMemory(srcApi)) {
      Result<void> synced = dstContext.synchronize();
      if (!synced)
        return XELRT_DRIVER_ERROR(DeviceContextSource, "enqueueCopyDeviceToDevice", synced.errorText());
    }
    recordBufferUser(dst, srcContext);
    return srcContext.enqueueCopyFromDevice(reinterpret_cast<void *>(dst.ptr()), src.ptr() + srcOffset, byteCount);
  }
  if (srcApi != dstApi)
    return makeErrorMessage("Device API mismatch copying from \"" + srcApi + "\" to \"" + dstApi + "\"");
  return memCopyDtoD(dst, src, srcOffset, byteCount, orderAfterSource);
}

} // namespace Q::Driver

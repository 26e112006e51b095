//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryChunk.h - Chunks and blocks -*- C++ -*-===//
//
// A memory manager takes large regions (chunks) from its device and tiles
// each with blocks in address order. A block is free while a free list holds
// it (owner_ set) and in use while a caller has it (owner_ null, allocator_
// naming the list that handed it out).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYCHUNK_H
#define XELRT_TAVRIK_DRIVER_MEMORYCHUNK_H

#include <atomic>
#include <cstdint>
#include <vector>

namespace Q::Driver {

class MemoryManager;
class MemoryManagerFreeList;
struct MemoryChunk;

/// One block of a chunk. Descriptors are recycled through the manager's pool
/// instead of being freed, so a merge costs no allocation.
struct BlockDesc {
  uint64_t ptr_ = 0;
  // size_ and owner_ are atomic so diagnostics may read them without the
  // manager lock; every change still happens under it.
  std::atomic<uint64_t> size_{0};
  MemoryChunk *chunk_ = nullptr;
  BlockDesc *next_ = nullptr; // address order within the chunk
  BlockDesc *prev_ = nullptr;
  BlockDesc *nextFree_ = nullptr; // the sub-list holding the block while free
  BlockDesc *prevFree_ = nullptr;
  std::atomic<MemoryManagerFreeList *> owner_{nullptr};
  BlockDesc *hashNext_ = nullptr; // address-table bucket chain
  // The address-table bucket of bucketStart_: a block handed out again at
  // the same start needs no hashing.
  uint64_t bucketStart_ = UINT64_MAX;
  uint32_t bucket_ = 0;
  MemoryManagerFreeList *allocator_ = nullptr; // the list that handed it out
  // The size index of the sub-list, for the first block of each size.
  BlockDesc *indexLeft_ = nullptr;
  BlockDesc *indexRight_ = nullptr;
  uint32_t indexPriority_ = 0;
  uint8_t subList_ = 0; // which of its owner's two sub-lists holds it

  uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  void setSize(uint64_t size) { size_.store(size, std::memory_order_relaxed); }
  MemoryManagerFreeList *owner() const { return owner_.load(std::memory_order_relaxed); }
  void setOwner(MemoryManagerFreeList *list) { owner_.store(list, std::memory_order_relaxed); }
  bool isFree() const { return owner() != nullptr; }

  /// Clears every link for reuse from the pool.
  void reset() {
    ptr_ = 0;
    setSize(0);
    chunk_ = nullptr;
    next_ = prev_ = nextFree_ = prevFree_ = hashNext_ = indexLeft_ = indexRight_ = nullptr;
    bucketStart_ = UINT64_MAX;
    setOwner(nullptr);
    allocator_ = nullptr;
  }
};

/// One region obtained from the device, owned by its manager's chunk list.
struct MemoryChunk {
  MemoryManager *owner = nullptr;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  MemoryChunk *next = nullptr; // the next older chunk
  BlockDesc *descs_ = nullptr; // the first block in address order

  // The virtual-memory arena: physical memory is mapped under it granule by
  // granule. handles[i] is the handle mapped at granule i (0 for none), and
  // backed[i] is set exactly while one is.
  bool isVmm = false;
  uint64_t granuleSize = 0;
  std::vector<uint64_t> handles;
  std::vector<bool> backed;

  uint64_t slotCount() const { return handles.size(); }
  /// The granules [first, last] a range of the arena overlaps, clipped to
  /// the slots; false when it overlaps none.
  bool granulesOf(uint64_t ptr, uint64_t size, uint64_t &first, uint64_t &last) const {
    if (!isVmm || size == 0 || handles.empty())
      return false;
    first = (ptr - base_) / granuleSize;
    last = (ptr + size - 1 - base_) / granuleSize;
    if (last >= handles.size())
      last = handles.size() - 1;
    return first <= last;
  }
};

} // namespace Q::Driver

#endif

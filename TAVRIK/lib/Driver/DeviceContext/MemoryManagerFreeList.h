//===- TAVRIK/lib/Driver/DeviceContext/MemoryManagerFreeList.h - Free lists -*- C++ -*-===//
//
// A named sub-allocator over a MemoryManager. A list belongs to one device
// context, whose queued work runs in order, so a block freed on it can be
// handed out again by the same list at once; other lists may reuse it only
// after the device has passed the point of the free. That is why a list
// keeps two sub-lists: releases go into the primary one, and the first
// release after a flush switches primary and queues a flush handler on the
// context that moves the old sub-list to the manager's root list once the
// event recorded with it has completed.
//
// Each sub-list is sorted by size, smallest first; among equal sizes the
// newest block comes first, and allocation takes the first block that fits.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYMANAGERFREELIST_H
#define XELRT_TAVRIK_DRIVER_MEMORYMANAGERFREELIST_H

#include "TAVRIK/lib/Driver/DeviceContext/FreeSubList.h"
#include "TAVRIK/lib/Driver/DeviceContext/MemoryChunk.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/Twine.h"

#include <cstdint>
#include <string>

namespace Q::Driver {

class DeviceContext;
class MemoryManager;

class XELRT_API MemoryManagerFreeList {
public:
  /// A list of \p context (null for a root list) over \p manager whose freed
  /// blocks go on to \p parent (null for the root itself). A list with both
  /// a context and a parent registers with the manager for sibling polling.
  MemoryManagerFreeList(DeviceContext *context, MemoryManager &manager, MemoryManagerFreeList *parent,
                        bool noDeferredFlush, std::string name);
  MemoryManagerFreeList(const MemoryManagerFreeList &) = delete;
  MemoryManagerFreeList &operator=(const MemoryManagerFreeList &) = delete;
  /// Hands every block, and the ownership of the blocks still in use, to the
  /// parent.
  ~MemoryManagerFreeList();

  /// A block of at least \p size bytes: from the cache, or from the
  /// context's direct allocation of kind \p kind (1 pinned host memory,
  /// 2 device memory) when the cache cannot serve it.
  Result<uint64_t> allocate(uint64_t size, int kind);
  /// Gives back \p address (0 does nothing). Any list of the same manager
  /// accepts any of its blocks: the block returns to the list that handed
  /// it out.
  Result<void> free(uint64_t address);

  const std::string &name() const { return listName; }
  DeviceContext *context() const { return owningContext; }
  MemoryManager &manager() const { return owner; }
  MemoryManagerFreeList *parent() const { return parentList; }
  bool defersFlush() const { return !noDeferredFlush; }

  /// Whether a flush handler is queued; for tests. Takes the manager lock.
  bool isFlushPending();
  /// Bytes held in both sub-lists; for tests. Takes the manager lock.
  uint64_t heldBytes();

  /// The body of the flush handler queued by a release: moves sub-list \p id
  /// to the parent. Takes the manager lock.
  void runFlushHandler(int id);

private:
  friend class MemoryManager;

  void log(const llvm::Twine &message);
  void logStats(const llvm::Twine &message, uint64_t a, int64_t b);

  // All below run with the manager lock held.
  BlockDesc *allocateDesc(uint64_t size);
  BlockDesc *splitBlockDesc(MemoryChunk *chunk, BlockDesc *block, uint64_t size);
  void addToFreeList(BlockDesc *block);
  void removeFromSubList(BlockDesc *block);
  void mergeFreeBlockDesc(BlockDesc *block);
  Result<void> freeBlockDesc(BlockDesc *block, uint64_t userAddress);
  void flushToParent(int id);
  void flushAllToParent();
  void logReject(uint64_t request, llvm::StringRef reason);
  Result<void> checkSubListsLocked() const;

  ErrorText makeCannotSatisfyError(uint64_t request);
  Result<uint64_t> allocateFallback(uint64_t size, uint64_t request, int kind);
  /// Arena mode: polls this context's handlers, then its siblings', and
  /// tries the cache after each; an error when both attempts miss.
  Result<uint64_t> retryAfterPolling(uint64_t request);

  DeviceContext *owningContext;
  MemoryManager &owner;
  MemoryManagerFreeList *parentList;
  FreeSubList subLists[2];
  int primary = 0;
  bool flushPending = false;
  bool noDeferredFlush;
  bool registered = false;
  std::string listName;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h - Free lists -*- C++ -*-===//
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

#include "TAVRIK/lib/Driver/DeviceContext/EventHandlers.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/FreeSubList.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryChunk.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "runtime/Export.h"
#include "runtime/Result.h"
#include "runtime/ThreadSafety.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/Twine.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Q::Driver {

class DeviceContext;
class MemoryManager;

/// Whether a context's list hands its released blocks on to its parent
/// through a flush handler queued on the context (Deferred), or keeps them
/// until it is destroyed (Never: the lists of graph captures and graph pools).
enum class FreeListFlush : uint8_t { Deferred, Never };

class XELRT_API MemoryManagerFreeList {
public:
  /// A list of \p context (null for a root list) over \p manager whose freed
  /// blocks go on to \p parent (null for the root itself). A list with both
  /// a context and a parent registers with the manager for sibling polling.
  MemoryManagerFreeList(DeviceContext *context, MemoryManager &manager, MemoryManagerFreeList *parent,
                        FreeListFlush flush, std::string name);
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

  /// Whether a flush handler is queued; for tests. Takes the manager lock.
  bool isFlushPending();
  /// Bytes held in both sub-lists; for tests. Takes the manager lock.
  uint64_t heldBytes();

  // Debug checks of a list that has a context (lists without one never get
  // them); the constructor sets them from "debug.device_allocator".

  /// Guard bands of \p size bytes (rounded up to the alignment) filled with
  /// \p pattern before and after every block, checked at release.
  void enableRedzones(uint64_t size, uint8_t pattern);
  /// Every new block's bytes filled with \p pattern.
  void enablePoison(uint8_t pattern);
  uint64_t redzoneBytes() const { return redzones ? redzoneSize : 0; }

private:
  friend class MemoryManager;

  void log(const llvm::Twine &message);
  void logStats(const llvm::Twine &message, uint64_t a, int64_t b) XELRT_REQUIRES(owner.mutex);
  // The log lines of a cache hit's steps, out of line: the hit then builds
  // no text and keeps no room for it.
  [[gnu::cold, gnu::noinline]] void logAddToFreeList(const BlockDesc &block);
  [[gnu::cold, gnu::noinline]] void logMerge(uint64_t ptr, uint64_t size, const char *kind);
  [[gnu::cold, gnu::noinline]] void logFree(uint64_t ptr, uint64_t size) XELRT_REQUIRES(owner.mutex);
  [[gnu::cold, gnu::noinline]] void logFreeCompleted(uint64_t userAddress);

  /// Tells the lock analysis that the manager lock the caller holds is this
  /// list's: a manager reaching into its lists holds its own lock.
  void managerLockHeld() const XELRT_ASSERT_CAPABILITY(owner.mutex) {}

  // All below run with the manager lock held.
  BlockDesc *allocateDesc(uint64_t size) XELRT_REQUIRES(owner.mutex);
  /// A free block of exactly \p size that allocateDesc would take first
  /// from this list's own sub-lists, taken; null when there is none.
  BlockDesc *takeExactFit(uint64_t size) XELRT_REQUIRES(owner.mutex);
  /// allocateDesc, with its most common case first and inline.
  BlockDesc *allocateExactOrSearch(uint64_t size) XELRT_REQUIRES(owner.mutex);
  BlockDesc *splitBlockDesc(MemoryChunk *chunk, BlockDesc *block, uint64_t size) XELRT_REQUIRES(owner.mutex);
  // The steps of a release take the log flag as read once by their caller;
  // the short forms read it themselves.
  void addToFreeList(BlockDesc *block) XELRT_REQUIRES(owner.mutex) { addToFreeList(block, owner.logging()); }
  void addToFreeList(BlockDesc *block, bool logging) XELRT_REQUIRES(owner.mutex);
  void removeFromSubList(BlockDesc *block) XELRT_REQUIRES(owner.mutex);
  void mergeFreeBlockDesc(BlockDesc *block) XELRT_REQUIRES(owner.mutex) { mergeFreeBlockDesc(block, owner.logging()); }
  void mergeFreeBlockDesc(BlockDesc *block, bool logging) XELRT_REQUIRES(owner.mutex);
  Result<void> freeBlockDesc(BlockDesc *block, uint64_t userAddress, bool logging) XELRT_REQUIRES(owner.mutex);
  /// Switches the primary sub-list and queues the flush handler that hands
  /// the old one to the parent; the list as it was when that fails.
  Result<void> queueFlush() XELRT_REQUIRES(owner.mutex);
  /// The body of the flush handler: moves the sub-list the release that
  /// queued it switched away from to the parent. Takes the manager lock.
  void runFlushHandler();
  void flushToParent(int id) XELRT_REQUIRES(owner.mutex);
  void flushAllToParent() XELRT_EXCLUDES(owner.mutex); // takes the lock itself
  void logReject(uint64_t request, llvm::StringRef reason) XELRT_REQUIRES(owner.mutex);
  Result<void> checkSubListsLocked() const XELRT_REQUIRES(owner.mutex);

  /// allocate and free for every case: guard bands, poison, logs,
  /// self-checks, the arena, growth, misses and direct allocations.
  Result<uint64_t> allocateGeneral(uint64_t size, int kind);
  /// allocateGeneral from the moment it holds the manager lock, for
  /// \p request bytes (\p size with the guard bands, rounded); releases
  /// the lock.
  Result<uint64_t> allocateLocked(uint64_t size, uint64_t request, int kind) XELRT_RELEASE(owner.mutex);
  Result<void> freeGeneral(uint64_t address);
  /// The list a block in use goes back to when this list releases it.
  MemoryManagerFreeList *releaseTarget(BlockDesc *block);

  ErrorText makeCannotSatisfyError(uint64_t request);
  Result<uint64_t> allocateFallback(uint64_t size, uint64_t request, int kind);
  /// The user address of a new block at \p start: guard bands and poison
  /// written when on.
  Result<uint64_t> finishAllocation(uint64_t start, uint64_t size);

  // Guard bands (MemoryRedzones.cpp).
  struct RedzoneRecord {
    std::string trace; // where the block was allocated
    uint64_t size;     // the requested bytes
  };
  Result<uint64_t> prepareRedzones(uint64_t start, uint64_t size);
  bool takeRedzoneRecord(uint64_t userAddress, RedzoneRecord &record);
  Result<void> checkRedzones(uint64_t start, const RedzoneRecord &record);
  void dumpRedzone(const uint8_t *bytes, uint64_t address);
  /// Arena mode: polls this context's handlers, then its siblings', and
  /// tries the cache after each; an error when both attempts miss.
  Result<uint64_t> retryAfterPolling(uint64_t request);

  DeviceContext *owningContext;
  MemoryManager &owner;
  MemoryManagerFreeList *parentList;
  FreeSubList subLists[2];
  int primary = 0;
  bool flushPending = false;
  int flushId = 0; // the sub-list the queued flush handler moves
  /// The flush handler, made once and queued again after each run: a
  /// release that queues it allocates nothing and records its event again.
  EventHandlerNode flushHandler;
  bool noDeferredFlush;
  bool queuesFlushes;        // a release queues the flush: a context, and Deferred
  bool keepsForeignReleases; // and a parent: blocks of other contexts' lists stay here
  bool registered = false;
  std::string listName;

  /// Whether allocate and free may take their short path: no guard bands,
  /// no poison, and a manager that allows plain hits.
  bool plainHits;
  bool redzones = false;
  uint64_t redzoneSize = 0;
  uint8_t redzonePattern = 0xBA;
  bool poison = false;
  uint8_t poisonPattern = 0xFF;
  std::mutex redzoneMutex; // the records are written outside the manager lock
  std::unordered_map<uint64_t, RedzoneRecord> redzoneRecords;
};

} // namespace Q::Driver

#endif

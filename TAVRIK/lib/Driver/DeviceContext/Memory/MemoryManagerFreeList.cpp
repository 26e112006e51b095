//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.cpp - Free lists -===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "runtime/Support.h"

#include "llvm/ADT/StringExtras.h"

#include <algorithm>
#include <cstdlib>

namespace Q::Driver {

namespace {
// The call is qualified because an unqualified name would find only this overload here, which
// takes no integer.
std::string hexAddress(const void *pointer) {
  return Driver::hexAddress(uint64_t(reinterpret_cast<uintptr_t>(pointer)));
}

/// \p value rounded up to \p mask + 1 (a power of two), or none when that
/// overflows.
bool roundUpChecked(uint64_t value, uint64_t mask, uint64_t &rounded) {
  // The test comes before the addition, which could wrap. With mask 255, a value of 300 gives 555
  // and then 512, while a value within 254 of UINT64_MAX is refused and leaves rounded untouched.
  if (value > UINT64_MAX - mask)
    return false;
  rounded = (value + mask) & ~mask;
  return true;
}

/// The context's direct allocation, as a result holding the address.
Result<uint64_t> contextMemAlloc(DeviceContext &context, uint64_t byteSize, int kind) {
  uint64_t address = 0;
  Result<void> allocated = context.memAlloc(&address, byteSize, static_cast<AllocationKind>(kind));
  if (!allocated)
    return allocated.takeError();
  return address;
}
} // namespace

// Members are initialized in the order the class declares them, so noDeferredFlush must be
// declared before queuesFlushes, and that one before keepsForeignReleases, since each is computed
// from the one before.
MemoryManagerFreeList::MemoryManagerFreeList(DeviceContext *context, MemoryManager &manager,
                                             MemoryManagerFreeList *parent, FreeListFlush flush, std::string name)
    : owningContext(context), owner(manager), parentList(parent), noDeferredFlush(flush == FreeListFlush::Never),
      queuesFlushes(context && !noDeferredFlush), keepsForeignReleases(queuesFlushes && parent),
      listName(std::move(name)), plainHits(manager.allowsPlainHits()) {
  // Only a list with both a context and a parent enters the registry that sibling polling walks.
  // The registered flag lets the destructor undo exactly that.
  if (owningContext && parentList) {
    owner.registerList(this);
    registered = true;
  }
  // The list lives as long as its context, and the context runs or drops
  // its queued handlers before it destroys its lists: the handler holds no
  // reference, so a context whose flush never became ready can still die.
  flushHandler.handler = [this] { runFlushHandler(); };
  if (owningContext && isDeviceAllocatorDebugEnabled("out-of-bounds")) {
    // The guard band defaults to the manager's alignment, and a negative setting falls back to it
    // too. The pattern is cut to its low eight bits, so a setting of 256 would act as 0.
    int64_t size = getDeviceContextInt("memory_manager_redzone_size", int64_t(owner.alignment()));
    enableRedzones(size < 0 ? owner.alignment() : uint64_t(size),
                   uint8_t(getDeviceContextInt("memory_manager_redzone_pattern", 186)));
  }
  if (owningContext && isDeviceAllocatorDebugEnabled("poison-all"))
    enablePoison(uint8_t(getDeviceContextInt("memory_manager_poison_pattern", 255)));
}

MemoryManagerFreeList::~MemoryManagerFreeList() {
  // The list leaves the registry first, so that a poll of siblings can no longer find it while its
  // blocks move to the parent.
  if (registered)
    owner.unregisterList(this);
  flushAllToParent();
}

// The logging check sits here, but the caller has already built the pieces of the message. On hot
// paths the callers test logging() themselves first.
void MemoryManagerFreeList::log(const llvm::Twine &message) {
  if (owner.logging())
    owner.writeLogLine("[" + listName + "] " + message);
}

// The last argument is a signed change in bytes: allocateDesc passes minus the size it hands out,
// and logFree passes plus the size that came back.
void MemoryManagerFreeList::logStats(const llvm::Twine &message, uint64_t a, int64_t b) {
  if (owner.logging())
    owner.logStats("[" + listName + "] " + message, a, b);
}

void MemoryManagerFreeList::logAddToFreeList(const BlockDesc &block) {
  log("In addToFreeList using free buffer id: " + llvm::Twine(primary) + " address " + hexAddress(block.ptr_));
}

void MemoryManagerFreeList::logMerge(uint64_t ptr, uint64_t size, const char *kind) {
  owner.log("mergeFreeBlockDesc(" + hexAddress(ptr) + " ; " + llvm::Twine(size) + ") -  (" + kind + ")");
}

void MemoryManagerFreeList::logFree(uint64_t ptr, uint64_t size) {
  logStats("free (" + hexAddress(ptr) + " ; " + llvm::Twine(size) + ")", 0, static_cast<int64_t>(size));
}

void MemoryManagerFreeList::logFreeCompleted(uint64_t userAddress) {
  log("Completed free of " + hexAddress(userAddress) + " after queuing flush handler");
}

bool MemoryManagerFreeList::isFlushPending() {
  MemoryManagerLock lock(owner.mutex);
  return flushPending;
}

// Counts the free blocks of both sub-lists, including those waiting for a flush. Blocks in use are
// in neither and do not count.
uint64_t MemoryManagerFreeList::heldBytes() {
  MemoryManagerLock lock(owner.mutex);
  uint64_t bytes = 0;
  for (const FreeSubList &list : subLists)
    for (BlockDesc *b = list.head(); b; b = b->nextFree_)
      bytes += b->size();
  return bytes;
}

//===----------------------------------------------------------------------===//
// Sub-lists (manager lock held)
//===----------------------------------------------------------------------===//

// The three below are inlined where they are called: a cache hit is mostly
// their work, and the calls showed in its cost.
__attribute__((always_inline)) void MemoryManagerFreeList::removeFromSubList(BlockDesc *block) {
  // The sub-list is the one recorded at insertion, not the current primary, which may have flipped
  // since. Removal must come before any change of the block's size, because the sub-lists are
  // ordered by size and freeBytes_ has to drop by the amount that was added.
  subLists[block->subList_].remove(block);
  block->setOwner(nullptr);
  owner.freeBytes_ -= block->size();
  owner.freeBlocks_ -= 1;
}

__attribute__((always_inline)) void MemoryManagerFreeList::addToFreeList(BlockDesc *block, bool logging) {
  // The owner marks the block as free in this list, and mergeFreeBlockDesc relies on it to
  // recognize neighbours it may absorb. A free block has no allocator, so that field is cleared.
  block->setOwner(this);
  block->allocator_ = nullptr;
  if (logging)
    logAddToFreeList(*block);
  // New entries go to the primary sub-list. While a flush is pending, that is the one the flush
  // will not move.
  block->subList_ = static_cast<uint8_t>(primary);
  subLists[primary].insert(block);
  owner.freeBytes_ += block->size();
  owner.freeBlocks_ += 1;
}

// Cuts the wanted size off the front of a free block and returns it as a new descriptor that is in
// no sub-list. A block of 4096 bytes at 0x1000 split for 1024 gives a front at 0x1000 and leaves
// 3072 bytes at 0x1400. The size must be smaller than the block, since an equal one would leave an
// empty remainder.
BlockDesc *MemoryManagerFreeList::splitBlockDesc(MemoryChunk *chunk, BlockDesc *block, uint64_t size) {
  MemoryManagerFreeList *formerOwner = block->owner();
  formerOwner->managerLockHeld();
  // The block leaves its sub-list while it still has its old size, and goes back in below with the
  // smaller one, so that order and byte count stay right.
  formerOwner->removeFromSubList(block);
  BlockDesc *front = owner.newDesc();
  front->chunk_ = chunk;
  front->ptr_ = block->ptr_;
  front->setSize(size);
  block->ptr_ += size;
  block->setSize(block->size() - size);
  // The front takes the block's old place in the chunk's address-ordered chain. Its prev_ is
  // copied before block->prev_ is overwritten; a block without a predecessor was the head, so
  // descs_ has to move to the front.
  front->prev_ = block->prev_;
  front->next_ = block;
  if (block->prev_)
    block->prev_->next_ = front;
  else
    chunk->descs_ = front;
  block->prev_ = front;
  formerOwner->managerLockHeld();
  // The remainder goes into the primary sub-list, even when the block came from the other one.
  formerOwner->addToFreeList(block);
  return front;
}

__attribute__((always_inline)) void MemoryManagerFreeList::mergeFreeBlockDesc(BlockDesc *block, bool logging) {
  // The log reports the released range, so it is copied before the merge changes or recycles the
  // descriptor.
  uint64_t ptr = block->ptr_, size = block->size();
  BlockDesc *prev = block->prev_, *next = block->next_;
  // A neighbour is absorbed only if it is free in this very list. One in use, or free in a
  // parent's or another context's list, stays separate even though the memory adjoins.
  bool prevMine = prev && prev->owner() == this;
  bool nextMine = next && next->owner() == this;
  // The commonest release has no free neighbour of this list: tested first.
  const char *kind;
  if (!prevMine) {
    if (!nextMine) {
      addToFreeList(block, logging);
      kind = "no merge";
    } else {
      // The neighbour's descriptor survives and grows downwards. With 1024 bytes released at
      // 0x1000 and a free 3072 at 0x1400, it becomes 4096 at 0x1000. It is taken out first because
      // its size decides its place, and reinserting it puts the merged block into the primary
      // sub-list.
      removeFromSubList(next);
      next->ptr_ = block->ptr_;
      next->setSize(next->size() + size);
      next->prev_ = prev;
      if (prev)
        prev->next_ = next;
      else
        block->chunk_->descs_ = next;
      addToFreeList(next, logging);
      owner.recycleDesc(block);
      kind = "merge next";
    }
  } else if (nextMine) {
    // Both neighbours leave their sub-lists, which may differ, before prev takes in all three
    // ranges. The other two descriptors are recycled only after the links no longer pass through
    // them.
    removeFromSubList(prev);
    removeFromSubList(next);
    prev->setSize(prev->size() + size + next->size());
    prev->next_ = next->next_;
    if (next->next_)
      next->next_->prev_ = prev;
    addToFreeList(prev, logging);
    owner.recycleDesc(block);
    owner.recycleDesc(next);
    kind = "merge prev and next";
  } else {
    // Here prev keeps its start and grows at the end, so only its size and the link past the
    // released block change.
    removeFromSubList(prev);
    prev->setSize(prev->size() + size);
    prev->next_ = next;
    if (next)
      next->prev_ = prev;
    addToFreeList(prev, logging);
    owner.recycleDesc(block);
    kind = "merge prev";
  }
  if (logging)
    logMerge(ptr, size, kind);
}

// Expects the manager lock held and a size already rounded. It tries both sub-lists, then the
// parent chain, and at the root asks the manager for another chunk and searches again. The block
// it returns is in the address table with this list as its allocator; nullptr means no list could
// serve it and no chunk could be added.
BlockDesc *MemoryManagerFreeList::allocateDesc(uint64_t size) {
  if (owner.logging()) // the text is built only for the log
    log("In allocateDesc with size " + llvm::Twine(size) + " and primary free buffer id: " + llvm::Twine(primary));
  for (;;) {
    // Starts again at zero on each pass, so the log shows the visits of the last search only.
    uint64_t visited = 0;
    BlockDesc *found = nullptr;
    int foundIn = 0;
    for (int i = 0; i < 2 && !found; ++i) {
      // The primary sub-list comes first, then the other. With primary 1 the order is 1, 0. Blocks
      // waiting for their flush can thus be reused by this list before the parent gets them.
      int index = (primary + i) & 1;
      if (!owner.logging()) {
        found = subLists[index].firstFit(size);
        foundIn = index;
        continue;
      }
      // The log counts the blocks a walk visits: walk.
      for (BlockDesc *b = subLists[index].head(); b; b = b->nextFree_) {
        ++visited;
        // Sizes ascend along the list, so the first block that is large enough is also the
        // smallest that fits.
        if (b->size() >= size) {
          found = b;
          foundIn = index;
          break;
        }
      }
    }
    if (!found) {
      if (parentList) {
        parentList->managerLockHeld();
        // The parent records itself as the allocator, and that is then overwritten with this list,
        // so that a release comes back to the list that asked and not to the root.
        BlockDesc *block = parentList->allocateDesc(size);
        if (block)
          block->allocator_ = this;
        return block;
      }
      // Only a list without a parent gets here, so chunks are added at the root. After a success
      // the search starts over.
      if (owner.allocateChunk())
        continue;
      log("allocate(" + llvm::Twine(size) + ") - nullptr (" + llvm::Twine(visited) + ")");
      return nullptr;
    }
    BlockDesc *block;
    if (found->size() == size) {
      removeFromSubList(found);
      block = found;
    } else {
      block = splitBlockDesc(found->chunk_, found, size);
    }
    // Arena blocks can cover addresses that have no memory mapped yet, so the missing parts are
    // backed before the block is handed out. This comes before the address table insertion, and a
    // failure has no entry to undo.
    if (block->chunk_->isVmm && owner.hasUnbackedGranules(*block)) {
      Result<void> backed = owner.ensureRegionBacked(*block);
      if (!backed) {
        log(llvm::Twine("allocateDesc ensureRegionBacked failed: ") + backed.errorText());
        // Merging may recycle the descriptor, so the range for the log is copied first. The merge
        // also joins the block again with the remainder that a split just left next to it.
        uint64_t ptr = block->ptr_, blockSize = block->size();
        mergeFreeBlockDesc(block);
        if (owner.logging())
          logStats("free (" + hexAddress(ptr) + " ; " + llvm::Twine(blockSize) + ")", 0,
                   static_cast<int64_t>(blockSize));
        return nullptr;
      }
    }
    // The table is keyed by the block's start address, which is how a later release finds the
    // block again.
    owner.addressTable.insert(block);
    block->allocator_ = this;
    if (owner.logging())
      logStats("allocate from free buffer at id: " + llvm::Twine(foundIn) + " (" + hexAddress(block->ptr_) + " ; " +
                   llvm::Twine(size) + ")",
               visited, -static_cast<int64_t>(size));
    return block;
  }
}

__attribute__((always_inline)) BlockDesc *MemoryManagerFreeList::takeExactFit(uint64_t size) {
  // allocateDesc searches the primary sub-list first: a block that fits
  // there but is larger is its choice, not an exact fit further on.
  for (int i = 0; i < 2; ++i) {
    // With 256 bytes wanted, 512 at best in the primary sub-list and 256 in the other, this gives
    // up at the 512 and leaves allocateDesc to split it.
    BlockDesc *found = subLists[(primary + i) & 1].firstFit(size);
    if (!found)
      continue;
    // Arena blocks are refused because they may still need backing, a step that allocateDesc takes
    // care of.
    if (found->size() != size || found->chunk_->isVmm)
      return nullptr;
    removeFromSubList(found);
    owner.addressTable.insert(found);
    found->allocator_ = this;
    return found;
  }
  return nullptr;
}

__attribute__((always_inline)) BlockDesc *MemoryManagerFreeList::allocateExactOrSearch(uint64_t size) {
  // The common hit, inline: an exact fit outside the arena, with no log to
  // write, is what allocateDesc would take; anything else goes to its full
  // search.
  if (!owner.logging())
    if (BlockDesc *block = takeExactFit(size))
      return block;
  return allocateDesc(size);
}

//===----------------------------------------------------------------------===//
// Allocation
//===----------------------------------------------------------------------===//

Result<uint64_t> MemoryManagerFreeList::allocate(uint64_t size, int kind) {
  // The common hit with no diagnostics on: the rounding, the lock and an
  // exact fit, and nothing of allocateGeneral's checks. A busy lock takes
  // allocateGeneral from the start; a miss goes on where allocateGeneral
  // would, with the lock still held.
  MemoryManager &mm = owner;
  uint64_t request = (size + mm.alignMask) & ~mm.alignMask; // used only when it did not wrap
  // The lock attempt stands last, so when an earlier condition fails nothing is held and
  // allocateGeneral can take the lock itself.
  if (plainHits && size <= UINT64_MAX - mm.alignMask && owner.mutex.tryLock()) {
    managerLockHeld();
    if (request <= owner.chunkSize_)
      if (BlockDesc *block = takeExactFit(request)) {
        owner.mutex.unlock();
        return block->ptr_;
      }
    return allocateLocked(size, request, kind);
  }
  return allocateGeneral(size, kind);
}

// Adds a guard band on each side, rounds up and passes the held lock on to allocateLocked. A size
// of 1000 with bands of 256 and an alignment of 256 gives 1512, then 1536.
Result<uint64_t> MemoryManagerFreeList::allocateGeneral(uint64_t size, int kind) {
  MemoryManager &mm = owner;
  // The guard bands, then the rounding: a size near 2^64 must fail, not
  // wrap to a small block.
  uint64_t rz = redzoneBytes();
  auto overflows = [&] {
    return makeErrorMessage("Memory manager cannot satisfy allocation (request size overflows): " + mm.name() +
                            " on [" + listName + "]@" + hexAddress(this) + " (request: " + llvm::Twine(size) +
                            " bytes)");
  };
  // Written as a division because size + 2 * rz is the very sum that could wrap.
  if (rz > (UINT64_MAX - size) / 2)
    return overflows();
  uint64_t request = size + 2 * rz;
  // A disabled manager goes straight to the fallback, with a request that includes the bands but
  // is not rounded.
  if (!mm.enabled())
    return allocateFallback(size, request, kind);
  // Locked by hand, not through a guard, because allocateLocked adopts the lock. The overflow
  // return below must therefore unlock it itself.
  owner.mutex.lock();
  managerLockHeld();
  if (!roundUpChecked(request, mm.alignMask, request)) {
    owner.mutex.unlock();
    return overflows();
  }
  return allocateLocked(size, request, kind);
}

Result<uint64_t> MemoryManagerFreeList::allocateLocked(uint64_t size, uint64_t request, int kind) {
  // Takes over the lock that the caller already holds, so every return from here on releases it.
  MemoryManagerLock lock(owner.mutex, MemoryManagerLock::Adopt{});
  // A request above the chunk size can be served only if chunks grow. The arena is left out of
  // this growth.
  if (request > owner.chunkSize_ && !owner.inArenaMode()) {
    if (!owner.chunks) {
      // The switch to growing up to the whole budget is considered only before the first chunk
      // exists. It is made through static functions, so it is not kept per manager.
      if (request <= owner.maxCacheSize_)
        MemoryManager::startGrowingToMaxCacheSize();
      else
        owner.log("allocate(" + llvm::Twine(request) + ") - skip growChunkSizeTo()");
    }
    // The target is capped by the budget. With a budget of 256 MB, a request of 100 MB asks for
    // 100 MB unless growth to the maximum is on, while one of 300 MB asks for 256 MB, fails the
    // next test and goes on to the miss handling.
    owner.growChunkSizeTo(MemoryManager::growsToMaxCacheSize() ? owner.maxCacheSize_
                                                               : std::min(request, owner.maxCacheSize_));
  }
  if (request <= owner.chunkSize_) {
    // The check covers this list and its parents, then the manager itself. A broken structure ends
    // the process, since carrying on would hand out wrong memory.
    if (owner.diagnostics.selfCheck && owner.chunks) {
      Result<void> check = checkSubListsLocked();
      if (!check) {
        owner.writeLogLine(check.errorText());
        std::abort();
      }
      owner.selfCheckOrAbort();
    }
    if (BlockDesc *block = allocateExactOrSearch(request)) {
      uint64_t start = block->ptr_;
      lock.unlock();
      return finishAllocation(start, size);
    }
  }
  // The lock must be free before the polling below: a flush handler takes it in runFlushHandler,
  // and would wait for the thread that is polling it.
  lock.unlock();
  if (owner.inArenaMode() && owningContext && !owningContext->isCapturing()) {
    // Physical memory is bounded in arena mode: blocks released on this
    // context or its siblings may be waiting for their flush.
    if (Result<uint64_t> retried = retryAfterPolling(request))
      return finishAllocation(*retried, size);
  }
  // In this mode a miss is an error instead of a direct driver allocation. The error builder takes
  // the lock itself, which is another reason for releasing it above.
  if (owner.onlyModeOn)
    return makeCannotSatisfyError(request);
  return allocateFallback(size, request, kind);
}

// Shared by cache hits and direct allocations. With guard bands on, the caller's address lies one
// band after the start, and freeGeneral subtracts it again.
Result<uint64_t> MemoryManagerFreeList::finishAllocation(uint64_t start, uint64_t size) {
  if (redzones || poison)
    return prepareRedzones(start, size);
  return start;
}

Result<uint64_t> MemoryManagerFreeList::retryAfterPolling(uint64_t request) {
  MemoryManager &mm = owner;
  // Each attempt takes the lock anew and drops it on return, so that the next round of polling can
  // run handlers that need it. The chunk size is read again under that lock.
  auto retry = [&]() -> BlockDesc * {
    MemoryManagerLock lock(mm.mutex);
    managerLockHeld();
    return request <= mm.chunkSize_ ? allocateDesc(request) : nullptr;
  };
  // The list's own context is polled first; siblings are polled only if that was not enough.
  Result<void> polled = owningContext->pollEventHandlers(); // an error is not this caller's
  if (polled)
    if (BlockDesc *block = retry())
      return block->ptr_;
  mm.log("alloc miss: flushing sibling free-lists (size " + llvm::Twine(request) + ")");
  mm.pollSiblingFreeLists(owningContext);
  if (BlockDesc *block = retry())
    return block->ptr_;
  // The text is never shown: allocateLocked only tests for failure and goes on to its other ways
  // out.
  return Result<uint64_t>::error("miss");
}

// The last resort, a direct allocation by the context. Such memory never enters the address table,
// so freeGeneral later finds no block for it and gives it back through the context.
Result<uint64_t> MemoryManagerFreeList::allocateFallback(uint64_t size, uint64_t request, int kind) {
  MemoryManager &mm = owner;
  const char *reason = nullptr;
  if (mm.onlyModeOn)
    reason = "use-only-memory-manager-mode with mm disabled";
  // This check must come before isCapturing(), which needs a context. It also decides the error
  // when the manager is in only mode.
  if (!owningContext) {
    log("allocate_buffer(" + llvm::Twine(size) + ") - failed due to missing context");
    return Result<uint64_t>::error("memAlloc failed due to missing context");
  }
  if (owningContext->isCapturing())
    reason = "graph capturing in progress, no driver fallback";
  if (reason) {
    {
      MemoryManagerLock lock(mm.mutex);
      managerLockHeld();
      mm.logOom(*this, request, reason);
    }
    return makeErrorMessage(
        "[Use only memory manager mode]: Memory manager cannot satisfy allocation (memory manager is disabled): " +
        mm.name() + " on " + hexAddress(this) + " (size: " + formatByteSize(request) + ")");
  }
  // The driver is called without the manager lock, so other threads can go on using the cache. The
  // lock is taken afterwards for the log lines.
  Result<uint64_t> address = contextMemAlloc(*owningContext, request, kind);
  MemoryManagerLock lock(mm.mutex);
  managerLockHeld();
  if (address) {
    logStats("allocate_buffer(" + hexAddress(*address) + " ; " + llvm::Twine(size) + ")", 0, 0);
    // Released before the guard bands or poison are written.
    lock.unlock();
    return finishAllocation(*address, size);
  }
  log("allocate_buffer(" + llvm::Twine(size) + ") - failed with " + address.errorText());
  mm.logOom(*this, request, (llvm::Twine("device driver memAlloc failed: ") + address.errorText()).str());
  return address;
}

void MemoryManagerFreeList::logReject(uint64_t request, llvm::StringRef reason) {
  if (!owner.logging())
    return;
  logStats("allocate(" + llvm::Twine(request) + ") - reject (" + reason + ")", 0, 0);
  for (MemoryManagerFreeList *l = this; l; l = l->parentList)
    for (int index = 0; index < 2; ++index)
      if (BlockDesc *head = l->subLists[index].head())
        l->log("max block id: " + llvm::Twine(index) + ": (" + hexAddress(head->ptr_) + " ; " +
               llvm::Twine(head->size()) + ")");
}

ErrorText MemoryManagerFreeList::makeCannotSatisfyError(uint64_t request) {
  MemoryManager &mm = owner;
  MemoryManagerLock lock(mm.mutex);
  managerLockHeld();
  uint64_t used = mm.cacheSize_, chunk = mm.chunkSize_, budget = mm.maxCacheSize_;
  // Both values are unsigned, so a cache already above its budget is given as 0 available instead
  // of wrapping to a huge number.
  uint64_t available = budget > used ? budget - used : 0;
  const char *reason;
  // The first test that applies names the cause. With chunks of 64 MB, a budget of 256 MB and 224
  // MB used, a request of 48 MB fits a chunk but not the remaining 32 MB, so the capacity is
  // reported.
  if (chunk == 0)
    reason = "memory manager chunk size is zero";
  else if (chunk < request)
    reason = "request exceeds memory manager chunk size";
  else if (available < request)
    reason = "remaining memory manager capacity is insufficient";
  else
    reason = "memory manager free lists could not satisfy request";
  logReject(request, reason);
  mm.logOom(*this, request, reason);
  std::string failure =
      mm.lastChunkAllocFailure_.empty() ? std::string() : " ; last_chunk_alloc_failure: " + mm.lastChunkAllocFailure_;
  return makeErrorMessage(
      llvm::Twine("Memory manager cannot satisfy allocation (") + reason + "): " + mm.name() + " on [" + listName +
      "]@" + hexAddress(this) + " (request: " + formatByteSize(request) + " ; free: " + formatByteSize(mm.freeBytes_) +
      " ; free_blocks: " + llvm::Twine(mm.freeBlocks_) + " ; available: " + formatByteSize(available) +
      " ; chunk_size: " + formatByteSize(chunk) + " ; chunk_count: " + llvm::Twine(mm.chunkCount_) +
      " ; cache_size: " + formatByteSize(used) + " ; max_cache_size: " + formatByteSize(budget) + failure + ")");
}

//===----------------------------------------------------------------------===//
// Release and flushing
//===----------------------------------------------------------------------===//

Result<void> MemoryManagerFreeList::free(uint64_t address) {
  // A block of the cache released with no diagnostics on: the lock, the
  // address table and the block's return, nothing else. A busy lock, and
  // every other address, take freeGeneral.
  if (plainHits && address != 0 && owner.mutex.tryLock()) {
    // The guard lives only in this block. When the address is not found, the lock is released at
    // the closing brace, before freeGeneral locks it again.
    MemoryManagerLock lock(owner.mutex, MemoryManagerLock::Adopt{});
    managerLockHeld();
    if (owner.chunks)
      if (BlockDesc *block = owner.addressTable.take(address)) {
        MemoryManagerFreeList *target = releaseTarget(block);
        target->managerLockHeld();
        return target->freeBlockDesc(block, address, /*logging=*/false); // off, as plainHits says
      }
  }
  return freeGeneral(address);
}

__attribute__((always_inline)) MemoryManagerFreeList *MemoryManagerFreeList::releaseTarget(BlockDesc *block) {
  // A block released on another context than the one that took it (its
  // buffer changed owner) stays with the releasing context: only that
  // context's queue orders the reuse after the work that last touched it.
  MemoryManagerFreeList *target = block->allocator_;
  if (keepsForeignReleases && target->owningContext != owningContext)
    return this;
  return target;
}

Result<void> MemoryManagerFreeList::freeGeneral(uint64_t address) {
  // Releasing address 0 succeeds and does nothing.
  if (address == 0)
    return Result<void>::success();
  MemoryManager &mm = owner;
  uint64_t rz = redzoneBytes();
  // Without this test the subtraction below would wrap for an address smaller than the band.
  if (address < rz)
    return makeErrorMessage("Memory manager cannot free " + hexAddress(address) + ": " + mm.name() + " on [" +
                            listName + "]@" + hexAddress(this) + " (the address lies before its guard band)");
  // Goes back from the caller's address to the block's start: 0x1100 with a band of 256 gives
  // 0x1000, the key in the address table.
  uint64_t start = address - rz;
  {
    MemoryManagerLock lock(mm.mutex);
    managerLockHeld();
    if (mm.chunks) {
      if (mm.logging())
        log("Starting free of " + hexAddress(address) + " with free id: " + llvm::Twine(primary));
      if (mm.diagnostics.selfCheck) {
        Result<void> check = checkSubListsLocked();
        if (!check) {
          mm.writeLogLine(check.errorText());
          std::abort();
        }
        mm.selfCheckOrAbort();
      }
      if (BlockDesc *block = mm.addressTable.take(start)) {
        if (rz) {
          // A damaged band aborts; a failed read keeps the block out of
          // every list.
          RedzoneRecord record;
          // The record is looked for on this list, then on the one that allocated the block, since
          // a buffer may be released through another list. The allocator has to be read now, as
          // freeBlockDesc clears it.
          if (takeRedzoneRecord(address, record) || block->allocator_->takeRedzoneRecord(address, record))
            if (Result<void> intact = checkRedzones(start, record); !intact)
              return intact;
        }
        MemoryManagerFreeList *target = releaseTarget(block);
        target->managerLockHeld();
        return target->freeBlockDesc(block, address, mm.logging());
      }
      // Inside a chunk but not a block in use (a second release, or an
      // address within a block): the driver never made it, so it must not
      // be handed to the driver's release.
      if (mm.chunkContaining(start))
        return makeErrorMessage("Memory manager cannot free " + hexAddress(address) + ": " + mm.name() + " on [" +
                                listName + "]@" + hexAddress(this) +
                                " (the address lies inside a chunk but is not the start of a block in use)");
    }
  }
  // Reached for memory the cache does not hold. Its bands are checked after the lock was released,
  // and only this list is searched for a record.
  if (rz) {
    RedzoneRecord record;
    if (takeRedzoneRecord(address, record))
      if (Result<void> intact = checkRedzones(start, record); !intact)
        return intact;
  }
  if (owner.logging()) // the text is built only for the log
    log("free_buffer(" + hexAddress(address) + ")");
  if (!owningContext)
    return Result<void>::error("memFree failed due to missing context");
  // The driver gets the start it returned at allocation, not the caller's address behind the band.
  return owningContext->memFree(start, mm.isHostManager ? AllocationKind::PinnedHost : AllocationKind::Device);
}

// Inlined into both release paths.
__attribute__((always_inline)) Result<void> MemoryManagerFreeList::freeBlockDesc(BlockDesc *block, uint64_t userAddress,
                                                                                 bool logging) {
  // Copied for the log, because the merge may recycle the descriptor.
  uint64_t ptr = block->ptr_, size = block->size();
  block->allocator_ = nullptr;
  // The block is merged before the flush is queued, so it sits in the sub-list that queueFlush is
  // about to set aside. In the other order it would land in the new primary and miss that flush.
  mergeFreeBlockDesc(block, logging);
  if (logging)
    logFree(ptr, size);
  // One flush is outstanding at a time. If queuing fails the error is returned, but the block is
  // already back in the list.
  if (queuesFlushes && !flushPending)
    if (Result<void> queued = queueFlush(); !queued)
      return queued;
  if (logging)
    logFreeCompleted(userAddress);
  return Result<void>::success();
}

// Sets the current primary aside for the flush and sends later releases to the other sub-list.
// From primary 0, block A waits in 0 and primary becomes 1; block B, released meanwhile, gathers
// in 1. Once the handler has moved 0, the next release queues 1 and primary returns to 0.
Result<void> MemoryManagerFreeList::queueFlush() {
  int id = primary & 1;
  primary = id ^ 1;
  flushPending = true;
  flushId = id;
  Result<void> queued = owningContext->enqueueReusableEventHandler(flushHandler);
  if (!queued) {
    // Put the list back as it was, so a later release queues the flush
    // again: the freed blocks stay with this list until then.
    primary = id;
    flushPending = false;
    return queued;
  }
  if (owner.logging()) // the text is built only for the log
    log("Enqueued flush handler id: " + llvm::Twine(id));
  return Result<void>::success();
}

// Called from the context's event handling, which must not hold the manager lock. The move and the
// clearing of flushPending happen under one lock, so a release sees either the old flush pending
// or its sub-list emptied.
void MemoryManagerFreeList::runFlushHandler() {
  MemoryManagerLock lock(owner.mutex);
  managerLockHeld();
  if (owner.logging())
    log("Running flush handler id: " + llvm::Twine(flushId));
  flushToParent(flushId);
  flushPending = false;
}

void MemoryManagerFreeList::flushToParent(int id) {
  // A root list has nowhere to send its blocks and keeps them.
  if (!parentList || !owner.chunks)
    return;
  bool logging = owner.logging();
  BlockDesc *block = subLists[id].head();
  if (!block && !logging)
    return; // its context took the sub-list back meanwhile: nothing to move
  std::string text;
  if (logging) {
    text = "flushing id: " + std::to_string(id) + " to parent " + hexAddress(parentList);
    log(text);
  }
  uint64_t sum = 0;
  // The whole chain is detached at once and then walked from the saved head. The sub-list's own
  // removal is thus bypassed, which is why the free counters are lowered by hand in the loop.
  subLists[id].clear();
  parentList->managerLockHeld();
  while (block) {
    // Read first, because the merge relinks the block or recycles it.
    BlockDesc *next = block->nextFree_;
    block->nextFree_ = block->prevFree_ = nullptr;
    block->setOwner(nullptr);
    owner.freeBlocks_ -= 1;
    owner.freeBytes_ -= block->size();
    sum += block->size();
    // The parent adds the block to the counters again, so the totals end up unchanged. Blocks
    // still in the chain keep this list as owner, so the parent leaves them alone until their
    // turn; two adjacent ones join when the second arrives.
    parentList->mergeFreeBlockDesc(block, logging);
    block = next;
  }
  if (logging)
    logStats(text + " : Done", 0, static_cast<int64_t>(sum));
}

void MemoryManagerFreeList::flushAllToParent() {
  MemoryManagerLock lock(owner.mutex);
  log("Flush all to parent");
  flushToParent(0);
  flushToParent(1);
  if (parentList)
    owner.addressTable.forEach([&](BlockDesc *block) {
      if (block->allocator_ == this)
        block->allocator_ = parentList;
    });
}

Result<void> MemoryManagerFreeList::checkSubListsLocked() const {
  // Checks this list and each of its parents, and returns the first broken rule it meets. The
  // caller holds the manager lock.
  for (const MemoryManagerFreeList *l = this; l; l = l->parentList) {
    std::string prefix = "[" + l->listName + "] !!! selfCheck !!! ";
    for (const FreeSubList &list : l->subLists) {
      BlockDesc *head = list.head();
      if (head && head->prevFree_)
        return makeErrorMessage(prefix + "- curDesc->prevFree_ == nullptr");
      uint64_t prevSize = 0;
      BlockDesc *fast = head;
      for (BlockDesc *cur = head; cur; cur = cur->nextFree_) {
        if (!cur->isFree())
          return makeErrorMessage(prefix + "- curDesc->isFree()");
        if (cur->owner() != l)
          return makeErrorMessage(prefix + "- curDesc->owner() == this");
        // Ascending order is what makes a first fit the smallest fit.
        if (prevSize > cur->size())
          return makeErrorMessage(prefix + "- prevSize <= curDesc->size_");
        if (cur->nextFree_ && cur->nextFree_->prevFree_ != cur)
          return makeErrorMessage(prefix + "- (next == nullptr) || (next->prevFree_ == curDesc)");
        prevSize = cur->size();
        // The second pointer moves two steps for each step of cur, and meets the next block only
        // if the chain loops. For A, B, C and back to B, it stands on C when cur is B, whose next
        // is C, and the cycle is reported.
        for (int step = 0; step < 2 && fast; ++step)
          fast = fast->nextFree_;
        if (fast && fast == cur->nextFree_)
          return makeErrorMessage(prefix + "cycle - free buffers");
      }
      // The sub-list also keeps an index beside the chain, which is checked once the chain itself
      // has passed.
      Result<void> index = list.checkIndex();
      if (!index)
        return makeErrorMessage("[" + l->listName + "] " + index.errorText());
    }
  }
  return Result<void>::success();
}

} // namespace Q::Driver

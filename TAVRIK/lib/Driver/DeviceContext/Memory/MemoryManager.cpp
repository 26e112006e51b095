//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.cpp - Caching allocator -===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"

#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "runtime/Support.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Q::Driver {

// Caches device or pinned host memory: large chunks come from the ChunkSource, enter the root free
// list as one free block each, and are tiled by blocks from then on. The manager's mutex guards
// the chunks, counters and recycled block descriptors, while the list registry, the names and the
// log output have locks of their own. releaseAllChunks must run before destruction if the memory
// is to go back to the device, because the destructor frees only the records. The checking and
// out-of-memory methods walk the same chunks and lists and report what they find.
ChunkSource::~ChunkSource() = default;

namespace {
constexpr const char *VmmUnsupported = "Virtual Memory Management (VMM) is not supported on this device";
}
Result<uint64_t> ChunkSource::vmmAddressReserve(uint64_t) { return Result<uint64_t>::error(VmmUnsupported); }
Result<void> ChunkSource::vmmAddressFree(uint64_t, uint64_t) { return Result<void>::error(VmmUnsupported); }
Result<uint64_t> ChunkSource::vmmCreate(uint64_t) { return Result<uint64_t>::error(VmmUnsupported); }
Result<void> ChunkSource::vmmRelease(uint64_t) { return Result<void>::error(VmmUnsupported); }
Result<void> ChunkSource::vmmMapAndSetAccess(uint64_t, uint64_t, uint64_t) {
  return Result<void>::error(VmmUnsupported);
}
Result<void> ChunkSource::vmmUnmap(uint64_t, uint64_t) { return Result<void>::error(VmmUnsupported); }

namespace {
// Set once, by the first manager that meets a request above its chunk size
// before it has any chunk; never cleared.
std::atomic<bool> growToMaxCacheSize{false};

// Names are computed once per manager, and every manager writes its lines
// whole: two process-wide locks.
std::mutex &nameMutex() {
  // A function-local static is built on first use, so a manager created during static
  // initialisation can already lock it.
  static std::mutex m;
  return m;
}
std::mutex &logMutex() {
  static std::mutex m;
  return m;
}

void writeToStderr(llvm::StringRef text) {
  // One write under the lock keeps lines of different threads from mixing, and the flush gets the
  // text out even when the caller aborts right after it.
  std::lock_guard<std::mutex> lock(logMutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

} // namespace

std::string hexAddress(uint64_t value) { return "0x" + llvm::utohexstr(value, /*LowerCase=*/true); }

// Relaxed order is enough for this flag and its setter: it publishes no other data.
bool MemoryManager::growsToMaxCacheSize() { return growToMaxCacheSize.load(std::memory_order_relaxed); }
void MemoryManager::startGrowingToMaxCacheSize() { growToMaxCacheSize.store(true, std::memory_order_relaxed); }

// plainHits holds only with caching on and with logging, self-checks and the arena all off. The
// alignment is rounded up to a power of two and stored as a mask: 100 becomes 128 and gives mask
// 127, while 0 is raised to 64 and gives 63. The address table needs a power of two as its bucket
// count, which both 1024 and 1 are.
MemoryManager::MemoryManager(ChunkSource &device, uint64_t maxCacheSize, uint64_t chunkSize, uint64_t alignment,
                             MemorySpace space, CacheMissPolicy onMiss, MemoryManagerDiagnostics diagnostics,
                             MemoryManagerArena arena)
    : source(&device), isHostManager(space == MemorySpace::Host), onlyModeOn(onMiss == CacheMissPolicy::Fail),
      diagnostics(diagnostics), arena(arena), plainHits(maxCacheSize != 0 && chunkSize != 0 && !diagnostics.log &&
                                                        !diagnostics.selfCheck && arena.pageSize == 0),
      maxCacheSize_(maxCacheSize), chunkSize_(chunkSize), chunkSizeAtStart(chunkSize),
      // The block alignment is a power of two of at least 64 bytes.
      alignMask(std::max<uint64_t>(llvm::PowerOf2Ceil(std::max<uint64_t>(alignment, 1)), 64) - 1),
      addressTable(chunkSize != 0 ? 1024 : 1) {
  // The root list has neither a context nor a parent, so a walk up the parent links ends here.
  root = std::make_unique<MemoryManagerFreeList>(nullptr, *this, nullptr, FreeListFlush::Deferred, "mm:root");
  log(llvm::Twine("Memory manager is ") + (maxCacheSize_ != 0 ? "enabled" : "disabled"));
}

// The source is passed on by reference before its pointer is moved. Moving the unique_ptr does not
// move the object, so the stored source pointer stays good.
MemoryManager::MemoryManager(std::unique_ptr<ChunkSource> device, uint64_t maxCacheSize, uint64_t chunkSize,
                             uint64_t alignment, MemorySpace space, CacheMissPolicy onMiss,
                             MemoryManagerDiagnostics diagnostics, MemoryManagerArena arena)
    : MemoryManager(*device, maxCacheSize, chunkSize, alignment, space, onMiss, diagnostics, arena) {
  ownedSource = std::move(device);
}

MemoryManager::~MemoryManager() {
  // Logged first, because the first use of the name prints the root list's address and asks the
  // source for its API name.
  log("destructor");
  // The root list may still hold blocks of these chunks, so it goes while their records exist.
  root.reset();
  // Chunk records left when releaseAllChunks did not run: the device memory
  // is not touched here, only the records go.
  while (MemoryChunk *chunk = chunks) {
    chunks = chunk->next;
    for (BlockDesc *desc = chunk->descs_; desc;) {
      BlockDesc *next = desc->next_;
      delete desc;
      desc = next;
    }
    delete chunk;
  }
  while (BlockDesc *desc = descPool) {
    descPool = desc->next_;
    delete desc;
  }
}

// Double-checked: the acquire load pairs with the release store below, so a thread that sees
// nameReady also sees the finished string, which does not change again. Device 0 of "cuda" gives
// "cuda[0]", or "cuda[0 - host]" for pinned memory.
const std::string &MemoryManager::name() {
  if (nameReady.load(std::memory_order_acquire))
    return displayName;
  std::lock_guard<std::mutex> lock(nameMutex());
  if (!nameReady.load(std::memory_order_relaxed)) {
    displayName = (source->api() + "[" + llvm::Twine(source->id()) + (isHostManager ? " - host]" : "]")).str();
    // Written directly, not through writeLogLine, which would call name() again and block on the
    // lock held here. The log lock is taken inside the name lock, so code that holds the log lock
    // must not call name().
    writeToStderr(("##(" + displayName + ":" + hexAddress(reinterpret_cast<uintptr_t>(this)) +
                   ")##: memory_manager(chunk_size: " + llvm::Twine(chunkSizeAtStart) +
                   " ; max_cache_size: " + llvm::Twine(maxCacheSize_) +
                   " ; free_list: " + hexAddress(reinterpret_cast<uintptr_t>(root.get())) + ")\n")
                      .str());
    nameReady.store(true, std::memory_order_release);
  }
  return displayName;
}

// Does not look at diagnostics.log, so failures and out-of-memory reports appear even with logging
// off. An empty message writes nothing.
void MemoryManager::writeLogLine(const llvm::Twine &message) {
  llvm::SmallString<256> text;
  message.toVector(text);
  if (text.empty())
    return;
  writeToStderr(("##(" + name() + ")##: " + text + "\n").str());
}

// Reads the counters without locking, so the caller must keep them from changing.
void MemoryManager::logStats(const llvm::Twine &message, uint64_t a, int64_t b) {
  if (!diagnostics.log)
    return;
  writeLogLine(message + " - , " + llvm::Twine(cacheSize_) + ", " + llvm::Twine(chunkCount_) + ", " +
               llvm::Twine(freeBytes_) + ", " + llvm::Twine(freeBlocks_) + ", " + llvm::Twine(a) + ", " +
               llvm::Twine(b));
}

// The total is the manager's own budget, not the device's memory.
MemoryInfo MemoryManager::getMemoryInfo() {
  MemoryManagerLock lock(mutex);
  if (inArenaMode()) {
    // What blocks in use hold, in whole granules.
    if (!chunks)
      return MemoryInfo{maxCacheSize_, maxCacheSize_};
    std::vector<bool> used = usedGranules(*chunks);
    // Counting granules instead of block sizes means that blocks sharing one granule count once,
    // and that a partly used granule counts in full.
    uint64_t held = uint64_t(std::count(used.begin(), used.end(), true)) * chunks->granuleSize;
    // Whole granules can add up to more than the budget; the unsigned difference would then wrap,
    // so it stops at 0.
    return MemoryInfo{maxCacheSize_, maxCacheSize_ > held ? maxCacheSize_ - held : 0};
  }
  // Budget not yet taken from the device counts as free. With a budget of 100 MiB, 64 MiB cached
  // and 16 MiB of that free, the result is 16 + 36 = 52 MiB.
  uint64_t untaken = maxCacheSize_ > cacheSize_ ? maxCacheSize_ - cacheSize_ : 0;
  return MemoryInfo{maxCacheSize_, freeBytes_ + untaken};
}

size_t MemoryManager::pooledHandles() {
  MemoryManagerLock lock(mutex);
  return handlePool.size();
}

MemoryManagerStats MemoryManager::stats() {
  MemoryManagerLock lock(mutex);
  MemoryManagerStats s;
  s.maxCacheSize = maxCacheSize_;
  s.chunkSize = chunkSize_;
  s.cacheSize = cacheSize_;
  s.chunkCount = chunkCount_;
  s.freeBytes = freeBytes_;
  s.freeBlocks = freeBlocks_;
  // No counter tracks the largest free block, so every block of every chunk is visited while the
  // lock is held.
  for (MemoryChunk *chunk = chunks; chunk; chunk = chunk->next)
    for (BlockDesc *desc = chunk->descs_; desc; desc = desc->next_)
      if (desc->isFree())
        s.largestFreeBlock = std::max(s.largestFreeBlock, desc->size());
  return s;
}

// Makes the chunk one free block of its full size and puts it at the head, so the chunk list runs
// from newest to oldest. The caller holds the manager lock and adds the size to cacheSize_ itself,
// as allocateChunk does.
void MemoryManager::addChunk(MemoryChunk *chunk) {
  BlockDesc *desc = newDesc();
  desc->ptr_ = chunk->base_;
  desc->setSize(chunk->size_);
  desc->chunk_ = chunk;
  chunk->descs_ = desc;
  root->managerLockHeld();
  root->addToFreeList(desc);
  chunk->next = chunks;
  chunks = chunk;
  chunkCount_ += 1;
}

BlockDesc *MemoryManager::newDesc() {
  if (BlockDesc *desc = descPool) {
    // Unused descriptors are chained through next_, which reset() clears, so the link is read
    // first.
    descPool = desc->next_;
    desc->reset();
    return desc;
  }
  return new BlockDesc();
}

// The descriptor must already be out of its chunk, free list and address table: reset() clears
// only its own links, and neighbours still pointing at it would follow it into the pool.
void MemoryManager::recycleDesc(BlockDesc *desc) {
  desc->reset();
  desc->next_ = descPool;
  descPool = desc;
}

// Comparing the offset with the size avoids the overflow that base plus size could have near the
// top of the address space. A chunk at 0x1000 of 0x100 bytes contains 0x10ff but not 0x1100.
MemoryChunk *MemoryManager::chunkContaining(uint64_t address) const {
  for (MemoryChunk *chunk = chunks; chunk; chunk = chunk->next)
    if (address >= chunk->base_ && address - chunk->base_ < chunk->size_)
      return chunk;
  return nullptr;
}

// Only raises the chunk size, and never above the budget left: with a target of 256 MiB, a budget
// of 256 MiB and 100 MiB cached, a 64 MiB chunk size becomes 156 MiB. A smaller result changes
// nothing.
void MemoryManager::growChunkSizeTo(uint64_t target) {
  uint64_t remaining = maxCacheSize_ > cacheSize_ ? maxCacheSize_ - cacheSize_ : 0;
  uint64_t grown = std::min(target, remaining);
  if (grown <= chunkSize_)
    return;
  chunkSize_ = grown;
  // The device is asked for its figures only to print them, so without logging the query is saved.
  // If it fails, the line is written without them.
  if (!diagnostics.log)
    return;
  if (isHostManager) {
    log("growing_chunk_size_to(" + llvm::Twine(chunkSize_) + ")");
    return;
  }
  Result<MemoryInfo> info = source->getMemoryInfo();
  if (!info) {
    log("growing_chunk_size_to(" + llvm::Twine(chunkSize_) + ")");
    return;
  }
  log("growing_chunk_size_to(" + llvm::Twine(chunkSize_) + ", free: " + llvm::Twine(info->free) +
      ", total: " + llvm::Twine(info->total) + ")");
}

// Adds one chunk to the cache, or returns false with the reason in lastChunkAllocFailure_. In
// arena mode the work goes to reserveVmmArena, and none of the sizing below applies.
bool MemoryManager::allocateChunk() {
  if (inArenaMode())
    return reserveVmmArena();
  // Has to come before the size is computed, since it may raise chunkSize_ to all of the remaining
  // budget.
  if (growToMaxCacheSize.load(std::memory_order_relaxed))
    growChunkSizeTo(maxCacheSize_);

  // Cleared so that the text describes this attempt and not an earlier one.
  lastChunkAllocFailure_.clear();
  uint64_t remaining = maxCacheSize_ > cacheSize_ ? maxCacheSize_ - cacheSize_ : 0;
  std::string deviceFree = "n/a", deviceTotal = "n/a";
  // The figures concern device memory, so a host manager is bound by its budget alone. A failed
  // query is not an error either: the budget then decides, and the message shows "n/a".
  if (!isHostManager) {
    Result<MemoryInfo> info = source->getMemoryInfo();
    if (info) {
      deviceFree = formatByteSize(info->free);
      deviceTotal = formatByteSize(info->total);
      remaining = std::min(remaining, info->free);
    }
  }
  uint64_t size = std::min(remaining, chunkSize_);
  // A chunk may be smaller than asked, but not below a quarter of the chunk size or 128 KiB,
  // whichever is less. A 64 MiB chunk size gives 128 KiB, and one of 400000 bytes gives 100000.
  // The product is formed in 128 bits because chunkSize_ * 25 could overflow 64.
  uint64_t minChunk = std::min<uint64_t>(static_cast<uint64_t>((unsigned __int128)chunkSize_ * 25 / 100), 131072);
  if (size < minChunk) {
    lastChunkAllocFailure_ = "alloc_size " + formatByteSize(size) + " below min_chunk_size " +
                             formatByteSize(minChunk) + " (remaining_budget: " + formatByteSize(remaining) +
                             " ; device_free: " + deviceFree + " ; device_total: " + deviceTotal + ")";
    return false;
  }

  // Until this succeeds no chunk, block or cache counter has been touched, so a refusal leaves the
  // budget as it was and the call can be repeated.
  Result<uint64_t> address = source->chunkAlloc(size, isHostManager);
  if (!address) {
    lastChunkAllocFailure_ = "chunkAlloc(" + formatByteSize(size) + ") failed with " + address.errorText();
    log("allocate_chunk(" + llvm::Twine(size) + ") - failed with " + address.errorText());
    return false;
  }

  auto *chunk = new MemoryChunk();
  chunk->owner = this;
  chunk->base_ = *address;
  chunk->size_ = size;
  addChunk(chunk);
  cacheSize_ += size;
  logStats("allocate_chunk(" + hexAddress(*address) + " ; " + llvm::Twine(size) + ")", 0, 0);
  return true;
}

// Gives all chunks back to the device and frees the block records, including those of blocks still
// in use, so their pointers are dead afterwards. The manager object and its root list remain.
void MemoryManager::releaseAllChunks() {
  MemoryManagerLock lock(mutex);
  if (!chunks)
    return;
  // Checked while the structure is still whole; once the loop has begun, the rules no longer hold.
  selfCheckOrAbort();
  while (MemoryChunk *chunk = chunks) {
    chunks = chunk->next;
    // By now each chunk is one free block of the root list; whatever else
    // is left is unlinked too, so no list or table keeps a dangling block.
    for (BlockDesc *desc = chunk->descs_; desc;) {
      BlockDesc *next = desc->next_;
      // Free lists and hash chains are linked through the records themselves, so each block leaves
      // the one that holds it before it is deleted.
      if (MemoryManagerFreeList *list = desc->owner()) {
        list->managerLockHeld();
        list->removeFromSubList(desc);
      } else
        addressTable.take(desc->ptr_);
      delete desc;
      desc = next;
    }
    log("free_chunk(" + hexAddress(chunk->base_) + ", " + llvm::Twine(chunk->size_) + ")");
    if (chunk->isVmm) {
      releaseArena(*chunk);
    } else {
      Result<void> freed = source->chunkFree(chunk->base_, isHostManager);
      // A chunk that the device will not take back ends the process, whereas a handle that fails
      // to release further down is only logged.
      if (!freed) {
        writeLogLine(freed.errorText());
        std::abort();
      }
    }
    delete chunk;
  }
  cacheSize_ = 0;
  chunkCount_ = 0;
  // Runs after the chunks are gone and covers the physical handles that were pooled.
  for (uint64_t handle : handlePool) {
    Result<void> released = source->vmmRelease(handle);
    if (!released)
      writeLogLine(released.errorText());
  }
  handlePool.clear();
  // Leaves descPool null, so the destructor finds nothing more to free there.
  while (BlockDesc *desc = descPool) {
    descPool = desc->next_;
    delete desc;
  }
}

// The registry has its own mutex, so a list can be added or removed without the manager lock.
void MemoryManager::registerList(MemoryManagerFreeList *list) {
  std::lock_guard<std::mutex> lock(registryMutex);
  registry.push_back(list);
}

void MemoryManager::unregisterList(MemoryManagerFreeList *list) {
  // Removing a list that is not registered changes nothing.
  std::lock_guard<std::mutex> lock(registryMutex);
  registry.erase(std::remove(registry.begin(), registry.end(), list), registry.end());
}

// Describes the requesting list, then each parent up to the root, then every chunk. It takes no
// manager lock although it walks the lists, so the caller must hold it. Lines are written one at a
// time, and other managers' lines may fall between "begin" and "end".
void MemoryManager::logOom(MemoryManagerFreeList &list, uint64_t request, llvm::StringRef reason) {
  writeLogLine("oom log ===== begin =====");
  writeLogLine("oom log request=" + formatByteSize(request) + " reason=\"" + reason + "\"");
  writeLogLine("oom log mm max_cache=" + formatByteSize(maxCacheSize_) + " cache_used=" + formatByteSize(cacheSize_) +
               " free=" + formatByteSize(freeBytes_) + " free_blocks=" + llvm::Twine(freeBlocks_) +
               " chunk_size=" + formatByteSize(chunkSize_) + " chunks=" + llvm::Twine(chunkCount_));
  for (MemoryManagerFreeList *l = &list; l; l = l->parentList) {
    writeLogLine("oom log freelist=[" + l->listName + "]@" + hexAddress(reinterpret_cast<uintptr_t>(l)) +
                 " primary=" + llvm::Twine(l->primary));
    for (int index = 0; index < 2; ++index) {
      BlockDesc *head = l->subLists[index].head();
      if (!head) {
        writeLogLine("oom log   bucket=" + llvm::Twine(index) + " empty");
        continue;
      }
      uint64_t count = 0, total = 0, smallest = UINT64_MAX, largest = 0;
      uint64_t histogram[64] = {};
      std::vector<uint64_t> sizes;
      for (BlockDesc *b = head; b; b = b->nextFree_) {
        uint64_t s = b->size();
        ++count;
        total += s;
        smallest = std::min(smallest, s);
        largest = std::max(largest, s);
        // Each size counts under its floored power of two: 4096 to 8191 bytes fall under 2^12.
        // Zero has no logarithm and would index outside the array, so it goes to slot 0.
        ++histogram[s == 0 ? 0 : llvm::Log2_64(s)];
        sizes.push_back(s);
      }
      writeLogLine("oom log   bucket=" + llvm::Twine(index) + " count=" + llvm::Twine(count) +
                   " total=" + formatByteSize(total) + " smallest=" + formatByteSize(smallest) +
                   " largest=" + formatByteSize(largest));
      std::string hist;
      for (int k = 0; k < 64; ++k)
        if (histogram[k])
          hist += " 2^" + std::to_string(k) + "=" + std::to_string(histogram[k]);
      writeLogLine("oom log   bucket=" + llvm::Twine(index) + " hist" + hist);
      size_t top = std::min<size_t>(sizes.size(), 10);
      std::string topText;
      for (size_t i = 0; i < top; ++i) {
        if (i)
          topText += ",";
        // Sub-lists are in ascending order, so reading from the back gives the largest first: 64,
        // 128, 256 prints as 256, 128, 64.
        topText += formatByteSize(sizes[sizes.size() - 1 - i]);
      }
      writeLogLine("oom log   bucket=" + llvm::Twine(index) + " top" + llvm::Twine(top) + "=" + topText);
    }
  }
  // Chunk 0 is the newest.
  unsigned i = 0;
  for (MemoryChunk *chunk = chunks; chunk; chunk = chunk->next, ++i) {
    // A large free total beside a small largest block points to fragmentation: 48 MiB free in
    // pieces of at most 8 MiB cannot serve a 16 MiB request from that chunk.
    uint64_t usedBlocks = 0, used = 0, freeCount = 0, freeTotal = 0, largestFree = 0;
    for (BlockDesc *b = chunk->descs_; b; b = b->next_) {
      if (b->isFree()) {
        ++freeCount;
        freeTotal += b->size();
        largestFree = std::max(largestFree, b->size());
      } else {
        ++usedBlocks;
        used += b->size();
      }
    }
    writeLogLine("oom log chunk=" + llvm::Twine(i) + " base=" + hexAddress(chunk->base_) +
                 " size=" + formatByteSize(chunk->size_) + " in_use_blocks=" + llvm::Twine(usedBlocks) +
                 " in_use=" + formatByteSize(used) + " free_blocks=" + llvm::Twine(freeCount) +
                 " free=" + formatByteSize(freeTotal) + " largest_free=" + formatByteSize(largestFree));
  }
  writeLogLine("oom log ===== end =====");
}

// Walks each chunk in address order and returns the first broken rule. The caller holds the
// manager lock.
Result<void> MemoryManager::checkInvariantsLocked() {
  for (MemoryChunk *chunk = chunks; chunk; chunk = chunk->next) {
    BlockDesc *first = chunk->descs_;
    if (!first || first->ptr_ != chunk->base_)
      return makeErrorMessage("!!! selfCheck !!! - descs_->ptr_ == base_");
    if (first->prev_)
      return makeErrorMessage("!!! selfCheck !!! - curDesc->prev_ == nullptr");
    // Detects a loop in the next_ chain. fast moves two blocks for each one that cur moves, so in
    // a sound chain it stays ahead of cur->next_: with cur at block 0 it stands at block 2 and
    // cur->next_ at block 1. Meeting it means that the chain runs back into itself.
    BlockDesc *fast = first;
    for (BlockDesc *cur = first; cur; cur = cur->next_) {
      if (MemoryManagerFreeList *owner = cur->owner()) {
        // The owner's two sub-lists are searched for this very block, so the cost grows with the
        // square of the number of free blocks.
        bool held = false;
        for (const FreeSubList &list : owner->subLists)
          for (BlockDesc *b = list.head(); b && !held; b = b->nextFree_)
            held = b == cur;
        if (!held)
          return makeErrorMessage(" !!! selfCheck !!! owner: " + hexAddress(reinterpret_cast<uintptr_t>(owner)) +
                                  " does not contain: " + hexAddress(reinterpret_cast<uintptr_t>(cur)));
        if (cur->prevFree_ && cur->prevFree_->owner() != owner)
          return makeErrorMessage(
              "!!! selfCheck !!! - (curDesc->prevFree_ == nullptr) || (curDesc->prevFree_->owner_ == owner)");
        if (cur->nextFree_ && cur->nextFree_->owner() != owner)
          return makeErrorMessage(
              "!!! selfCheck !!! - (curDesc->nextFree_ == nullptr) || (curDesc->nextFree_->owner_ == owner)");
      } else {
        // A block in use must carry no free-list links, since following them would lead into a
        // list that no longer holds it.
        if (cur->nextFree_)
          return makeErrorMessage("!!! selfCheck !!! - curDesc->nextFree_ == nullptr");
        if (cur->prevFree_)
          return makeErrorMessage("!!! selfCheck !!! - curDesc->prevFree_ == nullptr");
      }
      if (BlockDesc *next = cur->next_) {
        // Blocks tile the chunk without gap or overlap. A block at 0x1000 of 0x400 bytes must be
        // followed by one at 0x1400, and the last must end exactly where the chunk does.
        if (cur->ptr_ + cur->size() != next->ptr_)
          return makeErrorMessage("!!! selfCheck !!! - (curDesc->ptr_ + curDesc->size_) == nextDesc->ptr_");
        if (next->prev_ != cur)
          return makeErrorMessage("!!! selfCheck !!! - nextDesc->prev_ == curDesc");
      } else if (cur->ptr_ + cur->size() != chunk->base_ + chunk->size_) {
        return makeErrorMessage(
            "!!! selfCheck !!! - (curDesc->ptr_ + curDesc->size_) == (static_cast<const char *>(base_) + size_)");
      }
      if (cur->chunk_ != chunk)
        return makeErrorMessage("!!! selfCheck !!! - curDesc->chunk_ == chunk");
      // Stops at the end of the chain; the null it leaves is excluded below, or it would match the
      // last block's null next_.
      for (int step = 0; step < 2 && fast; ++step)
        fast = fast->next_;
      if (fast && fast == cur->next_)
        return makeErrorMessage("!!! selfCheck !!! cycle - buffers");
    }
  }
  return Result<void>::success();
}

// The widest check: sub-list order, chunk tiling, the arena and the counters. It takes the lock
// itself, so the caller must not hold it, and it returns the broken rule where selfCheckOrAbort
// would end the process.
Result<void> MemoryManager::verifyInvariants() {
  MemoryManagerLock lock(mutex);
  // Every list that holds a free block, and the root, keeps sorted sub-lists.
  std::vector<MemoryManagerFreeList *> lists{root.get()};
  // Lists are found through the owners of free blocks, so apart from the root a list that holds no
  // block is not examined.
  for (MemoryChunk *chunk = chunks; chunk; chunk = chunk->next)
    for (BlockDesc *b = chunk->descs_; b; b = b->next_)
      if (MemoryManagerFreeList *owner = b->owner())
        if (std::find(lists.begin(), lists.end(), owner) == lists.end())
          lists.push_back(owner);
  for (MemoryManagerFreeList *list : lists) {
    list->managerLockHeld();
    Result<void> listCheck = list->checkSubListsLocked();
    if (!listCheck)
      return listCheck;
  }
  Result<void> chunkCheck = checkInvariantsLocked();
  if (!chunkCheck)
    return chunkCheck;
  Result<void> arenaCheck = checkArenaLocked();
  if (!arenaCheck)
    return arenaCheck;
  // The counters agree with what the lists hold.
  uint64_t bytes = 0, blocks = 0;
  // Recounts the free blocks from the chunks, independently of the running counters that it is
  // compared with.
  for (MemoryChunk *chunk = chunks; chunk; chunk = chunk->next)
    for (BlockDesc *b = chunk->descs_; b; b = b->next_)
      if (b->isFree()) {
        bytes += b->size();
        ++blocks;
      }
  if (bytes != freeBytes_ || blocks != freeBlocks_)
    return makeErrorMessage("free counters (" + llvm::Twine(freeBytes_) + " bytes, " + llvm::Twine(freeBlocks_) +
                            " blocks) differ from the free blocks (" + llvm::Twine(bytes) + " bytes, " +
                            llvm::Twine(blocks) + " blocks)");
  return Result<void>::success();
}

// Does nothing unless self-checks are on and a chunk exists. It takes no lock, so the caller holds
// it. Sub-list order and the free counters are left to verifyInvariants.
void MemoryManager::selfCheckOrAbort() {
  if (!diagnostics.selfCheck || !chunks)
    return;
  Result<void> check = checkInvariantsLocked();
  // The arena is examined only after the chunks pass, so the first broken rule is the one
  // reported.
  if (check)
    check = checkArenaLocked();
  if (!check) {
    writeLogLine(check.errorText());
    // Going on with a damaged block structure could hand out the same memory twice, so the process
    // stops once the reason is written.
    std::abort();
  }
  log("selfCheck OK");
}

} // namespace Q::Driver

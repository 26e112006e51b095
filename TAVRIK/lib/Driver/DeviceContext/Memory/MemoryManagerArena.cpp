//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerArena.cpp - The virtual-memory arena -===//
//
// On a device with virtual-memory management a device manager reserves one
// address range, several times its budget, as its only chunk, and maps
// physical memory under a block only when the block is handed out, granule
// by granule. Granules nothing needs any more are unmapped to back another
// part of the arena; their physical handles stay in a pool for reuse, so the
// physical memory held only grows, up to the budget.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "runtime/Support.h"

#include "llvm/ADT/StringExtras.h"

#include <algorithm>

namespace Q::Driver {

// Tries to reserve the budget times the address-space factor, then falls back to the budget alone.
// It returns false if a chunk already exists, if the budget is smaller than one granule, or if
// both reservations fail. No physical memory is taken here: every slot starts unbacked, and
// ensureRegionBacked fills slots later.
bool MemoryManager::reserveVmmArena() {
  if (chunks)
    return false; // reserved once
  uint64_t granule = arena.pageSize;
  // Rounded down to whole granules: with 2 MiB granules a limit of 9 MiB gives a budget of 8 MiB,
  // and a factor of 4 then gives a range of 32 MiB, or 16 slots.
  uint64_t budget = maxCacheSize_ / granule * granule;
  if (budget == 0)
    return false;
  // A zero or negative factor counts as 1, so the range is never smaller than the budget.
  uint64_t factor = uint64_t(std::max<int64_t>(arena.vaFactor, 1));
  // Dividing first detects a product that would overflow 64 bits. The range is then capped at the
  // largest multiple of the granule, so va / granule below stays exact.
  uint64_t va = budget > UINT64_MAX / factor ? UINT64_MAX / granule * granule : budget * factor;

  Result<uint64_t> address = source->vmmAddressReserve(va);
  if (!address) {
    log("vmmAddressReserve(" + formatByteSize(va) + ") failed, retrying at budget size: " + formatByteSize(budget) +
        " (" + address.errorText() + ")");
    address = source->vmmAddressReserve(budget);
    if (!address) {
      lastChunkAllocFailure_ = "vmmAddressReserve(" + formatByteSize(budget) + ") failed with " + address.errorText();
      return false;
    }
    va = budget;
  }

  auto *chunk = new MemoryChunk();
  chunk->owner = this;
  chunk->base_ = *address;
  chunk->size_ = va;
  chunk->isVmm = true;
  chunk->granuleSize = granule;
  // Handle 0 marks an empty slot. The two vectors run in parallel and must change together, which
  // checkArenaLocked verifies.
  chunk->handles.assign(va / granule, 0);
  chunk->backed.assign(va / granule, false);
  addChunk(chunk);
  if (logging())
    logStats("vmm_arena_reserve(" + hexAddress(*address) + " ; va=" + llvm::Twine(va) +
                 " ; budget=" + llvm::Twine(budget) + ")",
             0, 0);
  return true;
}

// The range from granulesOf includes last, hence the <= in the loops over it. When it reports no
// range, there is nothing to back.
bool MemoryManager::hasUnbackedGranules(const BlockDesc &block) const {
  uint64_t first, last;
  if (!block.chunk_->granulesOf(block.ptr_, block.size(), first, last))
    return false;
  for (uint64_t i = first; i <= last; ++i)
    if (!block.chunk_->backed[i])
      return true;
  return false;
}

std::vector<bool> MemoryManager::pinnedGranules(const MemoryChunk &arenaChunk) const {
  // Only granules under blocks the root list holds free may be unmapped:
  // a block in use, or held by a context's list, may still be touched.
  std::vector<bool> pinned(arenaChunk.slotCount(), false);
  // One block of another list is enough to pin a granule, even when blocks of the root list share
  // it.
  for (BlockDesc *b = arenaChunk.descs_; b; b = b->next_) {
    if (b->owner() == root.get())
      continue;
    uint64_t first, last;
    if (arenaChunk.granulesOf(b->ptr_, b->size(), first, last))
      for (uint64_t i = first; i <= last; ++i)
        pinned[i] = true;
  }
  return pinned;
}

// Unlike pinnedGranules, this goes by whether a block is free, not by who owns it: a free block
// held by a context's list pins its granules but does not mark them used.
std::vector<bool> MemoryManager::usedGranules(const MemoryChunk &arenaChunk) const {
  std::vector<bool> used(arenaChunk.slotCount(), false);
  for (BlockDesc *b = arenaChunk.descs_; b; b = b->next_) {
    if (b->isFree())
      continue;
    uint64_t first, last;
    if (arenaChunk.granulesOf(b->ptr_, b->size(), first, last))
      for (uint64_t i = first; i <= last; ++i)
        used[i] = true;
  }
  return used;
}

// Scans from the lowest slot and stops once count granules are unmapped. The result can be less
// than count, so the caller must compare.
uint64_t MemoryManager::reclaimMappedGranules(MemoryChunk &arenaChunk, uint64_t count) {
  if (count == 0 || !arenaChunk.isVmm)
    return 0;
  std::vector<bool> pinned = pinnedGranules(arenaChunk);
  uint64_t granule = arenaChunk.granuleSize, reclaimed = 0;
  for (uint64_t j = 0; j < arenaChunk.slotCount() && reclaimed < count; ++j) {
    if (!arenaChunk.backed[j] || pinned[j])
      continue;
    Result<void> unmapped = source->vmmUnmap(arenaChunk.base_ + j * granule, granule);
    if (!unmapped) {
      log(llvm::Twine("reclaimMappedGranules vmmUnmap failed: ") + unmapped.errorText());
      // The slot stays backed and counted, since its mapping may still exist.
      continue;
    }
    // The handle must reach the pool before its slot is cleared. cacheSize_ falls by one granule
    // while the pool gains one, so their sum, the physical memory held, does not change.
    handlePool.push_back(arenaChunk.handles[j]); // stays allocated for reuse
    arenaChunk.handles[j] = 0;
    arenaChunk.backed[j] = false;
    cacheSize_ -= granule;
    ++reclaimed;
  }
  return reclaimed;
}

// Undoes only the slots listed in mapped, so granules that were backed before the call keep their
// memory. The handles go to the pool rather than to the device, ready for the next attempt.
void MemoryManager::rollbackBacking(MemoryChunk &arenaChunk, const std::vector<uint64_t> &mapped) {
  uint64_t granule = arenaChunk.granuleSize;
  for (uint64_t i : mapped) {
    Result<void> unmapped = source->vmmUnmap(arenaChunk.base_ + i * granule, granule);
    if (!unmapped)
      log(llvm::Twine("ensureRegionBacked rollback vmmUnmap failed: ") + unmapped.errorText());
    handlePool.push_back(arenaChunk.handles[i]);
    arenaChunk.handles[i] = 0;
    arenaChunk.backed[i] = false;
    cacheSize_ -= granule;
  }
}

// Counts the unbacked granules of the block, reclaims others if the budget cannot cover them, then
// maps one granule at a time. On failure the granules mapped by this call are rolled back, but
// reclaimed ones stay unmapped, with their handles in the pool.
Result<void> MemoryManager::ensureRegionBacked(BlockDesc &block) {
  MemoryChunk &arenaChunk = *block.chunk_;
  uint64_t first, last;
  if (!arenaChunk.granulesOf(block.ptr_, block.size(), first, last))
    return Result<void>::success();
  uint64_t need = 0;
  for (uint64_t i = first; i <= last; ++i)
    need += arenaChunk.backed[i] ? 0 : 1;
  if (need == 0)
    return Result<void>::success();

  uint64_t granule = arenaChunk.granuleSize;
  uint64_t pooled = handlePool.size();
  // Pooled handles still occupy physical memory, so they count against the budget although
  // cacheSize_ covers mapped granules only.
  uint64_t committed = cacheSize_ + granule * pooled;
  // With 2 MiB granules, a 16 MiB budget, 10 MiB mapped and one pooled handle, 12 MiB is committed
  // and 1 + 4 / 2 = 3 granules are available; a need of 5 reclaims 2. The comparison keeps the
  // unsigned subtraction from wrapping.
  uint64_t available = pooled + (maxCacheSize_ > committed ? (maxCacheSize_ - committed) / granule : 0);
  if (need > available) {
    uint64_t reclaimed = reclaimMappedGranules(arenaChunk, need - available);
    if (reclaimed < need - available)
      return makeErrorMessage("ensureRegionBacked: out of physical budget (need " + formatByteSize(need * granule) +
                              ", reclaimed " + formatByteSize(reclaimed * granule) + ")");
  }

  std::vector<uint64_t> mapped;
  for (uint64_t i = first; i <= last; ++i) {
    if (arenaChunk.backed[i])
      continue;
    uint64_t handle;
    // Pooled handles go first because reusing one adds no physical memory, while vmmCreate adds a
    // granule.
    if (!handlePool.empty()) {
      handle = handlePool.back();
      handlePool.pop_back();
    } else {
      Result<uint64_t> created = source->vmmCreate(granule);
      if (!created) {
        rollbackBacking(arenaChunk, mapped);
        return makeErrorMessage(llvm::Twine("ensureRegionBacked: vmmCreate failed: ") + created.errorText());
      }
      handle = *created;
    }
    Result<void> mappedHere = source->vmmMapAndSetAccess(arenaChunk.base_ + i * granule, granule, handle);
    if (!mappedHere) {
      // This handle is in no slot yet, so rollbackBacking would not find it; without this push it
      // would be lost.
      handlePool.push_back(handle);
      rollbackBacking(arenaChunk, mapped);
      return makeErrorMessage(llvm::Twine("ensureRegionBacked: vmmMapAndSetAccess failed: ") + mappedHere.errorText());
    }
    arenaChunk.handles[i] = handle;
    arenaChunk.backed[i] = true;
    cacheSize_ += granule;
    // Recorded only once the slot and the counter are updated, because rollbackBacking reverses
    // both.
    mapped.push_back(i);
  }
  return Result<void>::success();
}

// Unmaps and releases each backed slot before giving up the address range. Failures are logged and
// do not stop the teardown. Pooled handles belong to no slot, so this loop does not reach them.
void MemoryManager::releaseArena(MemoryChunk &arenaChunk) {
  uint64_t granule = arenaChunk.granuleSize;
  for (uint64_t i = 0; i < arenaChunk.slotCount(); ++i) {
    if (!arenaChunk.backed[i])
      continue;
    Result<void> unmapped = source->vmmUnmap(arenaChunk.base_ + i * granule, granule);
    if (!unmapped)
      log(llvm::Twine("vmmUnmap failed: ") + unmapped.errorText());
    Result<void> released = source->vmmRelease(arenaChunk.handles[i]);
    if (!released)
      log(llvm::Twine("vmmRelease failed: ") + released.errorText());
  }
  arenaChunk.handles.clear();
  arenaChunk.backed.clear();
  Result<void> freed = source->vmmAddressFree(arenaChunk.base_, arenaChunk.size_);
  if (!freed)
    log(llvm::Twine("vmmAddressFree failed: ") + freed.errorText());
}

// Checks two rules: a slot is backed exactly when its handle is non-zero, and cacheSize_ equals
// the mapped bytes. Three backed granules of 2 MiB require a cacheSize_ of 6 MiB, however many
// handles are pooled.
Result<void> MemoryManager::checkArenaLocked() const {
  if (!inArenaMode())
    return Result<void>::success();
  uint64_t mapped = 0;
  for (MemoryChunk *chunk = chunks; chunk; chunk = chunk->next) {
    if (!chunk->isVmm)
      continue;
    for (uint64_t i = 0; i < chunk->slotCount(); ++i) {
      if (chunk->backed[i] != (chunk->handles[i] != 0))
        return makeErrorMessage("selfCheck failed: VMM slot " + llvm::Twine(i) +
                                " backed-bit/handle mismatch (handle=" + llvm::Twine(chunk->handles[i]) + ")");
      if (chunk->backed[i])
        mapped += chunk->granuleSize;
    }
  }
  if (mapped != cacheSize_)
    return makeErrorMessage("selfCheck failed: cacheSize_ (" + llvm::Twine(cacheSize_) +
                            ") does not match mapped VMM physical (" + llvm::Twine(mapped) + ")");
  return Result<void>::success();
}

} // namespace Q::Driver

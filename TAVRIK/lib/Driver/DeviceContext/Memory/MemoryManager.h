//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h - Caching allocator -*- C++ -*-===//
//
// A caching allocator per device and memory kind. Memory from the device is
// expensive to obtain and must not be released while queued work may still
// touch it, so the manager takes large chunks and carves blocks out of them
// for named free lists (MemoryManagerFreeList). Its own root list ("mm:root")
// holds what every list may reuse.
//
// One lock (the manager lock) guards the chunks, the contents of every free
// list of the manager, the address table and the counters; a second one
// guards the registry of lists that belong to contexts.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYMANAGER_H
#define XELRT_TAVRIK_DRIVER_MEMORYMANAGER_H

#include "TAVRIK/lib/Driver/DeviceContext/Memory/ChunkSource.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryAddressTable.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryChunk.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryInfo.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryKind.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerMutex.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/Twine.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Q::Driver {

class DeviceContext;
class MemoryManagerFreeList;

/// An address as the manager's logs and reports write it: "0x" and
/// lower-case hexadecimal digits.
std::string hexAddress(uint64_t value);

/// Diagnostics of a manager, read from configuration by the factories.
struct MemoryManagerDiagnostics {
  bool log = false;       // "memory_manager_log"
  bool selfCheck = false; // "memory_manager_self_check"
};

/// What a manager does with a request its cache cannot serve: allocate
/// directly through the list's context, or, in "memory_manager_only" mode,
/// fail.
enum class CacheMissPolicy : uint8_t { AllocateDirectly, Fail };

/// The virtual-memory arena of a device manager: off when pageSize is 0.
struct MemoryManagerArena {
  uint64_t pageSize = 0; // granule of the mappings
  int64_t vaFactor = 4;  // "memory_manager_vmm_va_factor": address space per budget byte
};

/// Counters of a manager, copied under its lock.
struct MemoryManagerStats {
  uint64_t maxCacheSize = 0;
  uint64_t chunkSize = 0;
  uint64_t cacheSize = 0;
  uint64_t chunkCount = 0;
  uint64_t freeBytes = 0;
  uint64_t freeBlocks = 0;
  uint64_t largestFreeBlock = 0;
};

class XELRT_API MemoryManager {
public:
  /// A manager over \p device. It caches only when both \p maxCacheSize and
  /// \p chunkSize are non-zero; \p alignment is raised to at least 64.
  MemoryManager(ChunkSource &device, uint64_t maxCacheSize, uint64_t chunkSize, uint64_t alignment, MemorySpace space,
                CacheMissPolicy onMiss, MemoryManagerDiagnostics diagnostics, MemoryManagerArena arena = {});
  /// The same over a source the manager owns.
  MemoryManager(std::unique_ptr<ChunkSource> device, uint64_t maxCacheSize, uint64_t chunkSize, uint64_t alignment,
                MemorySpace space, CacheMissPolicy onMiss, MemoryManagerDiagnostics diagnostics,
                MemoryManagerArena arena = {});
  MemoryManager(const MemoryManager &) = delete;
  MemoryManager &operator=(const MemoryManager &) = delete;
  ~MemoryManager();

  uint64_t alignment() const { return alignMask + 1; }
  bool isCaching() const { return maxCacheSize_ != 0; }
  bool isHost() const { return isHostManager; }
  bool onlyMode() const { return onlyModeOn; }
  bool inArenaMode() const { return arena.pageSize != 0; }
  /// Physical handles allocated but not mapped; for tests.
  size_t pooledHandles();
  ChunkSource &device() const { return *source; }
  MemoryManagerFreeList &rootFreeList() { return *root; }
  uint32_t addressTableBucketCount() const { return addressTable.bucketCount(); }

  /// {budget, free}: the cached free bytes plus the budget not yet taken.
  MemoryInfo getMemoryInfo();
  MemoryManagerStats stats();

  /// Gives every chunk back to the device; run before the device deletes the
  /// manager, when every list has handed its blocks to the root list.
  void releaseAllChunks();

  /// "cuda[0]" for a device manager, "cuda[0 - host]" for a host manager.
  /// The first call writes the manager's header line to standard error.
  const std::string &name();

  /// Checks that the chunks are tiled by their blocks and that every free
  /// block sits, sorted, in one sub-list of its owner; the first broken rule
  /// is the error text. Takes the manager lock.
  Result<void> verifyInvariants();

  /// Runs the ready event handlers of every registered list's context other
  /// than \p own, so their pending flushes reach the root list.
  void pollSiblingFreeLists(DeviceContext *own);

  /// Writes one line of this manager's log (plain form), whatever the log
  /// flag; \p message empty writes nothing.
  void writeLogLine(const llvm::Twine &message);

  /// Whether any manager has seen a first request above its chunk size that
  /// fits its budget: from then on every chunk allocation of every manager
  /// first grows the chunk size to the whole remaining budget.
  static bool growsToMaxCacheSize();

  /// Whether "memory_manager_log" is on for this manager.
  bool logging() const { return diagnostics.log; }
  /// Whether a cache hit may skip every diagnostic and the arena: the
  /// manager caches, and neither logs, checks itself nor maps an arena.
  /// Fixed at construction.
  bool allowsPlainHits() const { return plainHits; }

private:
  friend class MemoryManagerFreeList;

  static void startGrowingToMaxCacheSize();
  bool enabled() const { return maxCacheSize_ != 0 && chunkSizeAtStart != 0; }
  void log(const llvm::Twine &message) {
    if (diagnostics.log)
      writeLogLine(message);
  }
  /// The statistics form: the message and the four counters, then \p a and
  /// \p b. Manager lock held.
  void logStats(const llvm::Twine &message, uint64_t a, int64_t b) XELRT_REQUIRES(mutex);

  // All below run with the manager lock held.
  bool allocateChunk() XELRT_REQUIRES(mutex);
  void growChunkSizeTo(uint64_t target) XELRT_REQUIRES(mutex);
  BlockDesc *newDesc() XELRT_REQUIRES(mutex);
  /// Links \p chunk (base and size set) in front of the chunk list and makes
  /// all of it one free block of the root list. Callers hold the lock.
  void addChunk(MemoryChunk *chunk) XELRT_REQUIRES(mutex);
  void recycleDesc(BlockDesc *desc) XELRT_REQUIRES(mutex);
  /// The chunk that contains \p address, or null.
  MemoryChunk *chunkContaining(uint64_t address) const XELRT_REQUIRES(mutex);

  // The virtual-memory arena (MemoryManagerArena.cpp), manager lock held.
  bool reserveVmmArena() XELRT_REQUIRES(mutex);
  bool hasUnbackedGranules(const BlockDesc &block) const XELRT_REQUIRES(mutex);
  Result<void> ensureRegionBacked(BlockDesc &block) XELRT_REQUIRES(mutex);
  uint64_t reclaimMappedGranules(MemoryChunk &arenaChunk, uint64_t count) XELRT_REQUIRES(mutex);
  std::vector<bool> pinnedGranules(const MemoryChunk &arenaChunk) const XELRT_REQUIRES(mutex);
  std::vector<bool> usedGranules(const MemoryChunk &arenaChunk) const XELRT_REQUIRES(mutex);
  void rollbackBacking(MemoryChunk &arenaChunk, const std::vector<uint64_t> &mapped) XELRT_REQUIRES(mutex);
  void releaseArena(MemoryChunk &arenaChunk) XELRT_REQUIRES(mutex);
  Result<void> checkArenaLocked() const XELRT_REQUIRES(mutex);
  void logOom(MemoryManagerFreeList &list, uint64_t request, llvm::StringRef reason) XELRT_REQUIRES(mutex);
  void selfCheckOrAbort() XELRT_REQUIRES(mutex);
  Result<void> checkInvariantsLocked() XELRT_REQUIRES(mutex);

  void registerList(MemoryManagerFreeList *list);
  void unregisterList(MemoryManagerFreeList *list);

  std::unique_ptr<ChunkSource> ownedSource;
  ChunkSource *source;
  bool isHostManager;
  bool onlyModeOn;
  MemoryManagerDiagnostics diagnostics;
  MemoryManagerArena arena;
  bool plainHits;
  std::vector<uint64_t> handlePool;

  uint64_t maxCacheSize_;
  uint64_t chunkSize_;
  uint64_t chunkSizeAtStart;
  uint64_t alignMask;

  std::mutex registryMutex;
  std::vector<MemoryManagerFreeList *> registry;

  MemoryManagerMutex mutex; // the manager lock
  uint64_t cacheSize_ XELRT_GUARDED_BY(mutex) = 0;
  MemoryChunk *chunks XELRT_GUARDED_BY(mutex) = nullptr;
  std::unique_ptr<MemoryManagerFreeList> root;
  BlockDesc *descPool XELRT_GUARDED_BY(mutex) = nullptr;
  MemoryAddressTable addressTable;
  uint64_t freeBytes_ XELRT_GUARDED_BY(mutex) = 0;
  uint64_t freeBlocks_ XELRT_GUARDED_BY(mutex) = 0;
  uint64_t chunkCount_ XELRT_GUARDED_BY(mutex) = 0;
  std::string lastChunkAllocFailure_ XELRT_GUARDED_BY(mutex);

  std::atomic<bool> nameReady{false};
  std::string displayName;
};

} // namespace Q::Driver

#endif

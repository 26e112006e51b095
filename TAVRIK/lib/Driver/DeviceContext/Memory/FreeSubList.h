//===- TAVRIK/lib/Driver/DeviceContext/Memory/FreeSubList.h - Free blocks sorted by size -*- C++ -*-===//
//
// One sub-list of a free list: free blocks linked in ascending size order,
// the newest of equal blocks first, and allocation takes the first block
// that fits. Walking the list to insert or to find that block costs its
// length; an ordered index over the first block of each size (a treap,
// linked through the blocks themselves, so it allocates nothing) finds the
// same block in logarithmic time.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_FREESUBLIST_H
#define XELRT_TAVRIK_DRIVER_FREESUBLIST_H

#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryChunk.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include <cstdint>

namespace Q::Driver {

class XELRT_API FreeSubList {
public:
  BlockDesc *head() const { return first; }
  bool empty() const { return first == nullptr; }

  /// Links \p block before the first block of equal or larger size.
  void insert(BlockDesc *block);
  /// Unlinks \p block, which this sub-list holds.
  void remove(BlockDesc *block);
  /// The first block of at least \p size bytes, as a walk from the head
  /// would find it, or null.
  BlockDesc *firstFit(uint64_t size) const;
  /// Forgets every block (their links are the caller's to clear).
  void clear() { first = last = root = nullptr; }

  /// Whether the index names exactly the first block of each size; the
  /// broken rule otherwise.
  Result<void> checkIndex() const;

private:
  void indexInsert(BlockDesc *node);
  BlockDesc **indexFind(uint64_t size);
  void indexErase(BlockDesc *node);
  void indexReplace(BlockDesc *old, BlockDesc *now);

  BlockDesc *first = nullptr;
  BlockDesc *last = nullptr;
  BlockDesc *root = nullptr; // index root
  uint32_t nextPriority = 0x9e3779b9;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/Memory/FreeSubList.h - Free blocks sorted by size -*- C++ -*-===//
//
// One sub-list of a free list: free blocks linked in ascending size order,
// the newest of equal blocks first, and allocation takes the first block
// that fits. Walking the list to insert or to find that block costs its
// length; an ordered index over the first block of each size (a treap,
// linked through the blocks themselves, so it allocates nothing) finds the
// same block in logarithmic time. A short list (the common case: a context
// reusing what it just released) is cheaper to walk than to index, so the
// index exists only while the list is long.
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

  // The short-list paths are inline: they are a cache hit's whole work here.

  /// Links \p block before the first block of equal or larger size.
  __attribute__((always_inline)) void insert(BlockDesc *block) {
    if (indexed || count + 1 >= IndexFrom)
      return insertIndexed(block);
    BlockDesc *before = firstFit(block->size());
    link(block, before ? before->prevFree_ : last, before);
    ++count;
  }
  /// Unlinks \p block, which this sub-list holds.
  __attribute__((always_inline)) void remove(BlockDesc *block) {
    if (indexed)
      return removeIndexed(block);
    unlink(block);
    --count;
  }
  /// The first block of at least \p size bytes, as a walk from the head
  /// would find it, or null.
  __attribute__((always_inline)) BlockDesc *firstFit(uint64_t size) const {
    if (indexed)
      return indexedFirstFit(size);
    BlockDesc *b = first;
    while (b && b->size() < size)
      b = b->nextFree_;
    return b;
  }
  /// Forgets every block (their links are the caller's to clear).
  void clear() {
    first = last = root = nullptr;
    count = 0;
    indexed = false;
  }
  /// Whether the size index is kept; for tests.
  bool isIndexed() const { return indexed; }

  /// The list is indexed from IndexFrom blocks on, and walked again once it
  /// is down to IndexUntil (apart, so a list near one length does not build
  /// and drop the index on every change).
  static constexpr uint32_t IndexFrom = 32;
  static constexpr uint32_t IndexUntil = 8;

  /// Whether the index names exactly the first block of each size; the
  /// broken rule otherwise.
  Result<void> checkIndex() const;

private:
  void link(BlockDesc *block, BlockDesc *after, BlockDesc *before) {
    block->prevFree_ = after;
    block->nextFree_ = before;
    if (after)
      after->nextFree_ = block;
    else
      first = block;
    if (before)
      before->prevFree_ = block;
    else
      last = block;
  }
  void unlink(BlockDesc *block) {
    if (block->prevFree_)
      block->prevFree_->nextFree_ = block->nextFree_;
    else
      first = block->nextFree_;
    if (block->nextFree_)
      block->nextFree_->prevFree_ = block->prevFree_;
    else
      last = block->prevFree_;
    block->nextFree_ = block->prevFree_ = nullptr;
  }
  // The indexed paths keep every register of their callers: a hit on a
  // short list then spills nothing for the calls it does not make.
  [[clang::preserve_most]] void insertIndexed(BlockDesc *block);
  [[clang::preserve_most]] void removeIndexed(BlockDesc *block);
  [[clang::preserve_most]] BlockDesc *indexedFirstFit(uint64_t size) const;
  void indexInsert(BlockDesc *node);
  BlockDesc **indexFind(uint64_t size);
  void indexErase(BlockDesc *node);
  void indexReplace(BlockDesc *old, BlockDesc *now);
  void buildIndex();

  BlockDesc *first = nullptr;
  BlockDesc *last = nullptr;
  BlockDesc *root = nullptr; // index root, while indexed
  uint32_t nextPriority = 0x9e3779b9;
  uint32_t count = 0;
  bool indexed = false;
};

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/Memory/FreeSubList.cpp - Free blocks sorted by size -===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/FreeSubList.h"

namespace Q::Driver {

namespace {
// Index nodes are the first blocks of their size: keys are distinct.

/// Splits \p tree into the nodes below \p size and the rest.
void split(BlockDesc *tree, uint64_t size, BlockDesc *&below, BlockDesc *&rest) {
  if (!tree) {
    below = rest = nullptr;
  } else if (tree->size() < size) {
    split(tree->indexRight_, size, tree->indexRight_, rest);
    below = tree;
  } else {
    split(tree->indexLeft_, size, below, tree->indexLeft_);
    rest = tree;
  }
}

/// Joins two trees, every key of \p low below every key of \p high.
BlockDesc *join(BlockDesc *low, BlockDesc *high) {
  if (!low)
    return high;
  if (!high)
    return low;
  if (low->indexPriority_ > high->indexPriority_) {
    low->indexRight_ = join(low->indexRight_, high);
    return low;
  }
  high->indexLeft_ = join(low, high->indexLeft_);
  return high;
}

bool startsGroup(const BlockDesc *block) { return !block->prevFree_ || block->prevFree_->size() != block->size(); }
} // namespace

void FreeSubList::indexInsert(BlockDesc *node) {
  // A new pseudo-random priority (xorshift) keeps the tree balanced in
  // expectation whatever order the sizes come in.
  nextPriority ^= nextPriority << 13;
  nextPriority ^= nextPriority >> 17;
  nextPriority ^= nextPriority << 5;
  node->indexPriority_ = nextPriority;
  BlockDesc **link = &root;
  while (*link && (*link)->indexPriority_ > node->indexPriority_)
    link = node->size() < (*link)->size() ? &(*link)->indexLeft_ : &(*link)->indexRight_;
  split(*link, node->size(), node->indexLeft_, node->indexRight_);
  *link = node;
}

BlockDesc **FreeSubList::indexFind(uint64_t size) {
  BlockDesc **link = &root;
  while (*link && (*link)->size() != size)
    link = size < (*link)->size() ? &(*link)->indexLeft_ : &(*link)->indexRight_;
  return link;
}

void FreeSubList::indexErase(BlockDesc *node) {
  BlockDesc **link = indexFind(node->size());
  *link = join(node->indexLeft_, node->indexRight_);
  node->indexLeft_ = node->indexRight_ = nullptr;
}

void FreeSubList::indexReplace(BlockDesc *old, BlockDesc *now) {
  BlockDesc **link = indexFind(old->size());
  now->indexLeft_ = old->indexLeft_;
  now->indexRight_ = old->indexRight_;
  now->indexPriority_ = old->indexPriority_;
  *link = now;
  old->indexLeft_ = old->indexRight_ = nullptr;
}

void FreeSubList::buildIndex() {
  root = nullptr;
  for (BlockDesc *b = first; b; b = b->nextFree_)
    if (startsGroup(b))
      indexInsert(b);
  indexed = true;
}

BlockDesc *FreeSubList::indexedFirstFit(uint64_t size) const {
  BlockDesc *best = nullptr;
  for (BlockDesc *node = root; node;) {
    if (node->size() >= size) {
      best = node;
      node = node->indexLeft_;
    } else {
      node = node->indexRight_;
    }
  }
  return best;
}

void FreeSubList::insertIndexed(BlockDesc *block) {
  uint64_t size = block->size();
  BlockDesc *before = firstFit(size);
  link(block, before ? before->prevFree_ : last, before);
  ++count;
  if (!indexed) {
    buildIndex(); // the list has just reached IndexFrom blocks
    return;
  }
  block->indexLeft_ = block->indexRight_ = nullptr;
  if (before && before->size() == size)
    indexReplace(before, block); // the newest of its size comes first
  else
    indexInsert(block);
}

void FreeSubList::removeIndexed(BlockDesc *block) {
  if (startsGroup(block)) {
    BlockDesc *next = block->nextFree_;
    if (next && next->size() == block->size())
      indexReplace(block, next);
    else
      indexErase(block);
  }
  unlink(block);
  if (--count <= IndexUntil) {
    root = nullptr; // the nodes' index links are rebuilt with the index
    indexed = false;
  }
}

Result<void> FreeSubList::checkIndex() const {
  uint64_t groups = 0, blocks = 0;
  for (BlockDesc *b = first; b; b = b->nextFree_) {
    ++blocks;
    if (!b->nextFree_ && b != last)
      return makeErrorMessage("!!! selfCheck !!! - the last free block is the tail");
    if (!indexed || !startsGroup(b))
      continue;
    ++groups;
    if (firstFit(b->size()) != b)
      return makeErrorMessage("!!! selfCheck !!! - the size index names the first block of each size");
  }
  if (blocks != count)
    return makeErrorMessage("!!! selfCheck !!! - the free block count is the list's length");
  if ((indexed && count <= IndexUntil) || (!indexed && count >= IndexFrom))
    return makeErrorMessage("!!! selfCheck !!! - a long list is indexed, a short one walked");
  if (!indexed)
    return Result<void>::success();
  // Every node is such a block: count them.
  uint64_t nodes = 0;
  BlockDesc *stack[128];
  int depth = 0;
  if (root)
    stack[depth++] = root;
  while (depth > 0) {
    BlockDesc *n = stack[--depth];
    ++nodes;
    for (BlockDesc *child : {n->indexLeft_, n->indexRight_})
      if (child) {
        if (depth == 128)
          return makeErrorMessage("!!! selfCheck !!! - the size index is too deep");
        stack[depth++] = child;
      }
  }
  if (nodes != groups)
    return makeErrorMessage("!!! selfCheck !!! - the size index holds one node per size");
  return Result<void>::success();
}

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryAddressTable.h - Blocks in use -*- C++ -*-===//
//
// The blocks a memory manager has handed out, by start address, so a release
// finds its block without walking the chunks. A fixed array of bucket chains
// (intrusive through BlockDesc::hashNext_); new entries go to the head of
// their chain, where a block released soon after its allocation is found
// first. The newest entry is also kept aside: it heads its chain, so the
// release of the block handed out last, the commonest, needs no hashing.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYADDRESSTABLE_H
#define XELRT_TAVRIK_DRIVER_MEMORYADDRESSTABLE_H

#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryChunk.h"
#include "runtime/Export.h"

#include <cstdint>
#include <memory>

namespace Q::Driver {

class MemoryAddressTable {
public:
  /// \p bucketCount must be a power of two.
  explicit MemoryAddressTable(uint32_t bucketCount) : mask(bucketCount - 1), buckets(new BlockDesc *[bucketCount]()) {}

  /// The 64-to-32-bit integer hash that spreads block addresses (which share
  /// their low alignment bits) over the buckets.
  static uint32_t hash(uint64_t k) {
    k = (~k) + (k << 18);
    k = k ^ (k >> 31);
    k = k * 21;
    k = k ^ (k >> 11);
    k = k * 65;
    k = k ^ (k >> 22);
    return static_cast<uint32_t>(k);
  }

  uint32_t bucketCount() const { return mask + 1; }
  uint32_t bucketOf(uint64_t address) const { return hash(address) & mask; }

  void insert(BlockDesc *block) {
    if (block->bucketStart_ != block->ptr_) {
      block->bucket_ = bucketOf(block->ptr_);
      block->bucketStart_ = block->ptr_;
    }
    BlockDesc *&head = buckets[block->bucket_];
    block->hashNext_ = head;
    head = block;
    newest = block;
  }

  /// Unlinks and returns the block starting at \p address, or null.
  BlockDesc *take(uint64_t address) {
    if (BlockDesc *block = newest; block && block->ptr_ == address) {
      buckets[block->bucket_] = block->hashNext_; // it heads its chain
      block->hashNext_ = nullptr;
      newest = nullptr;
      return block;
    }
    BlockDesc **link = &buckets[bucketOf(address)];
    for (BlockDesc *block = *link; block; link = &block->hashNext_, block = *link)
      if (block->ptr_ == address) {
        *link = block->hashNext_;
        block->hashNext_ = nullptr;
        if (block == newest)
          newest = nullptr;
        return block;
      }
    return nullptr;
  }

  template <typename Fn> void forEach(Fn &&fn) const {
    for (uint32_t i = 0; i <= mask; ++i)
      for (BlockDesc *block = buckets[i]; block; block = block->hashNext_)
        fn(block);
  }

private:
  uint32_t mask;
  std::unique_ptr<BlockDesc *[]> buckets;
  BlockDesc *newest = nullptr; // the last entry inserted, while it is in the table
};

} // namespace Q::Driver

#endif

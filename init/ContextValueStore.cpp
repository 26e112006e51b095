//===- init/ContextValueStore.cpp - Values attached to the context --------===//
#include "init/ContextValueStore.h"

#include "runtime/Result.h"

#include <cstdlib>
#include <cstring>
#include <new>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q {

static_assert(offsetof(ContextValueStore::Entry, holder) == 8);

namespace {
// Scoped lock, so the early returns in insert and lookup release the mutex as well.
struct StoreLock {
  explicit StoreLock(pthread_mutex_t &m) : m(m) { pthread_mutex_lock(&m); }
  ~StoreLock() { pthread_mutex_unlock(&m); }
  pthread_mutex_t &m;
};

/// The bucket a key starts probing at (the sibling libraries hash the same
/// way, so they find what this library inserted).
uint32_t hashKey(uint64_t key) {
  // The multiplication spreads small, consecutive type indexes over the word, and the shift folds
  // high bits into the low ones, which are all the bucket mask keeps.
  uint64_t x = key * 0xbf58476d1ce4e5b9ull;
  return uint32_t(x ^ (x >> 31));
}

constexpr uint32_t MinBuckets = 64;
} // namespace

// Values live in an array in insertion order, and a hash index maps a type index to a position in
// it. Both start without heap memory; the placeholder marks an array that must not be freed.
ContextValueStore::ContextValueStore() : entries(inlinePlaceholder()) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // A value's constructor may attach or look up other values on this thread.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  std::memset(mutexPadding, 0, sizeof mutexPadding);
}

ContextValueStore::~ContextValueStore() {
  destroyAllNewestFirst();
  if (entries != inlinePlaceholder())
    std::free(entries);
  std::free(buckets); // the bitmap lives in the same block
  pthread_mutex_destroy(&mutex);
}

// Linear probing: returns the key's bucket, or the free bucket where it belongs. It needs a
// power-of-two bucket count above zero and at least one free bucket, or the loop would not end.
uint32_t ContextValueStore::probe(uint64_t key, bool &found) const {
  uint32_t mask = numBuckets - 1;
  uint32_t bucket = hashKey(key) & mask;
  while (isOccupied(bucket)) {
    if (buckets[bucket].key == key) {
      found = true;
      return bucket;
    }
    bucket = (bucket + 1) & mask;
  }
  found = false;
  return bucket;
}

void ContextValueStore::growIndex() {
  uint32_t newCount = numBuckets ? numBuckets * 2 : MinBuckets;
  if (newCount < MinBuckets)
    newCount = MinBuckets;
  size_t bucketBytes = size_t(newCount) * sizeof(Bucket);
  // One bit per bucket: 64 buckets need two 32-bit words. calloc's zeroes mark all buckets free.
  size_t bitmapBytes = size_t(newCount / 32) * sizeof(uint32_t);
  auto *block = static_cast<char *>(std::calloc(1, bucketBytes + bitmapBytes));
  if (!block)
    fatalInternalError("out of memory growing the context value index");

  Bucket *oldBuckets = buckets;
  uint32_t *oldOccupied = occupied;
  uint32_t oldCount = numBuckets;
  // The new table must be in place before the loop, because probe reads these members. Array
  // positions are copied unchanged.
  buckets = reinterpret_cast<Bucket *>(block);
  occupied = reinterpret_cast<uint32_t *>(block + bucketBytes);
  numBuckets = newCount;
  for (uint32_t i = 0; i < oldCount; ++i) {
    if (!(oldOccupied[i / 32] >> (i % 32) & 1))
      continue;
    bool found;
    uint32_t bucket = probe(oldBuckets[i].key, found);
    buckets[bucket] = oldBuckets[i];
    occupied[bucket / 32] |= 1u << (bucket % 32);
  }
  std::free(oldBuckets);
}

void ContextValueStore::eraseFromIndex(uint64_t key) {
  if (numBuckets == 0)
    return;
  bool found;
  uint32_t hole = probe(key, found);
  if (!found)
    return;
  // Shift later members of the probe run back, so no tombstones remain and
  // every key stays reachable from its home bucket.
  uint32_t mask = numBuckets - 1;
  for (uint32_t next = (hole + 1) & mask; isOccupied(next); next = (next + 1) & mask) {
    uint32_t home = hashKey(buckets[next].key) & mask;
    // An entry whose home lies after the hole, up to its own bucket, must stay, or probing from
    // its home would miss it. With the hole at 5 and an entry at 6, home 6 stays and home 5 moves
    // back. The second form handles wrap-around: hole 62, entry at 1, home 63 stays.
    bool homeInGap = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (homeInGap)
      continue;
    buckets[hole] = buckets[next];
    hole = next;
  }
  occupied[hole / 32] &= ~(1u << (hole % 32));
  buckets[hole] = {};
  --numOccupied;
}

void ContextValueStore::growEntries() {
  uint32_t newCapacity = capacity ? capacity * 2 : 4;
  auto *grown = static_cast<Entry *>(std::malloc(size_t(newCapacity) * sizeof(Entry)));
  if (!grown)
    fatalInternalError("out of memory growing the context value store");
  for (uint32_t i = 0; i < numEntries; ++i) {
    // Holders are moved one by one, not copied as bytes, and each old entry is destroyed before
    // its block is freed.
    new (&grown[i]) Entry{entries[i].key, std::move(entries[i].holder)};
    entries[i].~Entry();
  }
  if (entries != inlinePlaceholder())
    std::free(entries);
  entries = grown;
  capacity = newCapacity;
}

bool ContextValueStore::insert(TypedValueHolder holder) {
  StoreLock lock(mutex);
  uint64_t key = uint16_t(holder.getTypeIndex());
  bool found = false;
  if (numBuckets != 0)
    probe(key, found);
  if (found)
    return false; // the holder destroys the value that was not kept

  // Keeps the index under three quarters full, which leaves probe a free bucket. No buckets gives
  // 4 >= 0, so the first insert allocates; with 64, the 48th entry triggers growth to 128.
  if (uint64_t(numOccupied + 1) * 4 >= uint64_t(numBuckets) * 3)
    growIndex();
  // Probed again because growth may have changed the key's bucket.
  uint32_t bucket = probe(key, found);
  buckets[bucket] = {key, numEntries, 0};
  occupied[bucket / 32] |= 1u << (bucket % 32);
  ++numOccupied;

  if (numEntries == capacity)
    growEntries();
  new (&entries[numEntries]) Entry{key, std::move(holder)};
  ++numEntries;
  return true;
}

void *ContextValueStore::lookup(uint16_t typeIndex) {
  // The lock covers the search only; the returned pointer is good until its value is removed.
  StoreLock lock(mutex);
  if (numBuckets == 0)
    return nullptr;
  bool found;
  uint32_t bucket = probe(typeIndex, found);
  return found ? entries[buckets[bucket].position].holder.get() : nullptr;
}

void ContextValueStore::removeNewest(bool lock) {
  if (lock)
    pthread_mutex_lock(&mutex);
  if (numEntries == 0) {
    if (lock)
      pthread_mutex_unlock(&mutex);
    return;
  }
  // Only the last entry is ever removed, so the positions recorded in the index for the others
  // stay right.
  Entry &newest = entries[numEntries - 1];
  eraseFromIndex(newest.key);
  TypedValueHolder holder = std::move(newest.holder);
  newest.~Entry();
  --numEntries;
  if (lock)
    pthread_mutex_unlock(&mutex);
  // The value goes after the store is consistent again: its destructor may
  // look at the store.
  holder.reset();
}

void ContextValueStore::popBack() { removeNewest(/*lock=*/true); }

// Runs unlocked, so no other thread may be using the store. The count is read afresh each round,
// so a value attached by a destructor is destroyed too.
void ContextValueStore::destroyAllNewestFirst() {
  while (numEntries != 0)
    removeNewest(/*lock=*/false);
}

} // namespace Q

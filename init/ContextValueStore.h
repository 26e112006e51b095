//===- init/ContextValueStore.h - Values attached to the context -*- C++ -*-===//
//
// The process context owns the runtime's services as type-erased values, at
// most one per value type, keyed by the type's registered index. The host and
// the sibling libraries read and attach values directly in this memory, so
// the layout (88 bytes inside the 152-byte context) is shared with them:
//
//    0  recursive POSIX mutex (48 bytes)
//   48  index buckets {key, position} (16 bytes each), or null
//   56  occupancy bitmap of the buckets (32-bit words, same allocation)
//   64  occupied buckets     68  number of buckets (0 or a power of two >= 64)
//   72  entries {key, holder} (64 bytes each); the end of the store while
//       there is no array
//   80  number of entries    84  capacity of the entry array
//
// Entries keep insertion order; the store is emptied newest first.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_CONTEXTVALUESTORE_H
#define XELRT_INIT_CONTEXTVALUESTORE_H

#include "runtime/Export.h"
#include "runtime/TypedValueHolder.h"

#include <cstdint>
#include <pthread.h>
#include <utility>

namespace Q {

/// How a type is kept in a context: specialise with
///   static uint16_t typeIndex();          its registered index
///   static void deleteValue(T *value);    destroys and frees a heap value
template <typename T> struct ContextValueType;

class XELRT_API ContextValueStore {
public:
  struct Bucket {
    uint64_t key;
    uint32_t position;
    uint32_t padding;
  };
  struct Entry {
    uint64_t key;
    TypedValueHolder holder;
  };

  ContextValueStore();
  ContextValueStore(const ContextValueStore &) = delete;
  ContextValueStore &operator=(const ContextValueStore &) = delete;
  /// Destroys the remaining values newest first, then frees the arrays.
  ~ContextValueStore();

  /// Appends \p holder under its type index unless that index is present;
  /// a value that is not kept is destroyed. Returns whether it was kept.
  bool insert(TypedValueHolder holder);
  /// The object stored under \p typeIndex, or null.
  void *lookup(uint16_t typeIndex);
  /// Removes the newest entry and destroys its value.
  void popBack();
  /// Destroys every value, newest first, without taking the mutex (the
  /// owner is being destroyed, so nobody else can reach the store).
  void destroyAllNewestFirst();

  uint32_t size() const { return numEntries; }
  uint32_t bucketCount() const { return numBuckets; }
  /// The type index of entry \p position (insertion order).
  uint16_t typeIndexAt(uint32_t position) const { return uint16_t(entries[position].key); }

  /// Builds a T on the heap and attaches it unless a T is present.
  template <typename T, typename... Args> bool emplace(Args &&...args) {
    T *value = new T(std::forward<Args>(args)...);
    return insert(
        TypedValueHolder(value, ContextValueType<T>::typeIndex(), [](T *v) { ContextValueType<T>::deleteValue(v); }));
  }
  template <typename T> T *lookup() { return static_cast<T *>(lookup(ContextValueType<T>::typeIndex())); }

private:
  Entry *inlinePlaceholder() { return reinterpret_cast<Entry *>(this + 1); }
  bool isOccupied(uint32_t bucket) const { return occupied[bucket / 32] >> (bucket % 32) & 1; }
  /// The bucket holding \p key, or the empty bucket where it would go.
  uint32_t probe(uint64_t key, bool &found) const;
  void growIndex();
  void eraseFromIndex(uint64_t key);
  void growEntries();
  void removeNewest(bool lock);

  pthread_mutex_t mutex;
  uint8_t mutexPadding[48 - sizeof(pthread_mutex_t)];
  Bucket *buckets = nullptr;
  uint32_t *occupied = nullptr;
  uint32_t numOccupied = 0;
  uint32_t numBuckets = 0;
  Entry *entries;
  uint32_t numEntries = 0;
  uint32_t capacity = 0;
};

static_assert(sizeof(ContextValueStore::Bucket) == 16);
static_assert(sizeof(ContextValueStore::Entry) == 64);
static_assert(sizeof(ContextValueStore) == 88, "the store is shared with the sibling libraries");

} // namespace Q

#endif

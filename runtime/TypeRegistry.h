//===- runtime/TypeRegistry.h - Process-wide value-type registry -*- C++ -*-===//
//
// Every asynchronous value and every object kept in a context or a state slot
// is tagged with a 16-bit type index instead of a vtable. Indexes are handed
// out once per process per type name, together with the payload's destroy
// function, from one table that every library of the product shares through
// the globals library. The table's layout is part of that binary interface.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_TYPEREGISTRY_H
#define XELRT_RUNTIME_TYPEREGISTRY_H

#include "runtime/Export.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Compiler.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Q::Detail {

constexpr uint16_t NoTypeIndex = 0xFFFF;

using DestroyFn = void (*)(void *payload);

/// One registered type. The name is the registrant's static text.
struct TypeRecord {
  uint64_t nameLength;
  const char *name;
  DestroyFn destroy; // null: nothing to destroy

  llvm::StringRef getName() const { return {name, size_t(nameLength)}; }
};

/// The process-wide table. Records live in chunks that double in size; old
/// chunks are never freed, so readers need no lock.
struct TypeInfoTable {
  struct Chunk {
    TypeRecord *records;
    uint64_t capacity;
  };
  static constexpr unsigned NumChunks = 32;
  static constexpr uint64_t FirstChunkCapacity = 64;

  /// An empty table with room for 64 records in chunk 0.
  XELRT_API TypeInfoTable();

  pthread_mutex_t registrationMutex;
  uint8_t padding0[48 - sizeof(pthread_mutex_t)];
  llvm::StringMap<uint64_t> names;
  /// Low 32 bits: current chunk; high 32 bits: number of records.
  std::atomic<uint64_t> published;
  pthread_mutex_t appendMutex;
  uint8_t padding1[48 - sizeof(pthread_mutex_t)];
  Chunk chunks[NumChunks];

  uint32_t size() const { return uint32_t(published.load(std::memory_order_acquire) >> 32); }
};

/// The table shared by every library in the process.
XELRT_API TypeInfoTable &getTypeInfoTable();

namespace Impl {
/// The table once this library has asked the globals library for it.
XELRT_API extern std::atomic<TypeInfoTable *> CachedTypeInfoTable;
} // namespace Impl

/// The index of \p name, registering it with \p destroy on first use.
XELRT_API uint16_t getOrRegisterTypeIndex(uint64_t nameLength, const char *name, DestroyFn destroy);
inline uint16_t getOrRegisterTypeIndex(llvm::StringRef name, DestroyFn destroy) {
  return getOrRegisterTypeIndex(name.size(), name.data(), destroy);
}

/// The record of \p index, or null when no such index was handed out.
/// Takes no lock: records are published by an acquire load of the
/// published word, and arrays are never freed.
inline const TypeRecord *lookupTypeRecord(const TypeInfoTable &table, uint16_t index) {
  uint64_t word = table.published.load(std::memory_order_acquire);
  if (index >= uint32_t(word >> 32))
    return nullptr;
  return &table.chunks[uint32_t(word)].records[index];
}

/// The same, for a library that has not asked for the table yet.
XELRT_API const TypeRecord *lookupTypeRecordUncached(uint16_t index);

inline const TypeRecord *lookupTypeRecord(uint16_t index) {
  TypeInfoTable *table = Impl::CachedTypeInfoTable.load(std::memory_order_acquire);
  if (LLVM_UNLIKELY(!table))
    return lookupTypeRecordUncached(index);
  return lookupTypeRecord(*table, index);
}

/// A payload type's process-lifetime index cache. Threads that both find it
/// empty both register and get the same index, because registration is
/// serialised; so relaxed atomics are enough.
class TypeIndexCache {
public:
  constexpr TypeIndexCache(llvm::StringLiteral name, DestroyFn destroy) : name(name), destroy(destroy) {}

  uint16_t get() {
    uint16_t index = cached.load(std::memory_order_relaxed);
    if (LLVM_UNLIKELY(index == NoTypeIndex))
      return registerOnFirstUse();
    return index;
  }

  bool isRegistered() const { return cached.load(std::memory_order_relaxed) != NoTypeIndex; }

private:
  // Out of line, so that the callers' common path keeps no registers for it.
  __attribute__((noinline)) uint16_t registerOnFirstUse() {
    uint16_t index = getOrRegisterTypeIndex(name, destroy);
    cached.store(index, std::memory_order_relaxed);
    return index;
  }

  llvm::StringLiteral name;
  DestroyFn destroy;
  std::atomic<uint16_t> cached{NoTypeIndex};
};

} // namespace Q::Detail

#endif

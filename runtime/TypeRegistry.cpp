//===- runtime/TypeRegistry.cpp - Process-wide value-type registry --------===//
#include "runtime/TypeRegistry.h"

#include "platform/globals/NexoGlobals.h"
#include "runtime/Result.h"

#include <cstring>
#include <mutex>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q::Detail {

static_assert(sizeof(TypeRecord) == 24);
static_assert(sizeof(llvm::StringMap<uint64_t>) == 24);
static_assert(sizeof(TypeInfoTable) == 640);
static_assert(offsetof(TypeInfoTable, names) == 48);
static_assert(offsetof(TypeInfoTable, published) == 72);
static_assert(offsetof(TypeInfoTable, appendMutex) == 80);
static_assert(offsetof(TypeInfoTable, chunks) == 128);

TypeInfoTable::TypeInfoTable() : published(0) {
  pthread_mutex_init(&registrationMutex, nullptr);
  pthread_mutex_init(&appendMutex, nullptr);
  for (Chunk &chunk : chunks)
    chunk = {nullptr, 0};
  chunks[0] = {new TypeRecord[FirstChunkCapacity], FirstChunkCapacity};
}

static TypeInfoTable *makeTypeInfoTable() { return new TypeInfoTable(); }

std::atomic<TypeInfoTable *> Impl::CachedTypeInfoTable{nullptr};

TypeInfoTable &getTypeInfoTable() {
  // The globals library hands every caller the same table; keep our own
  // pointer so later lookups skip the call.
  static TypeInfoTable *table = [] {
    TypeInfoTable *shared = Globals::getTypeInfoTableSingleton(&makeTypeInfoTable);
    Impl::CachedTypeInfoTable.store(shared, std::memory_order_release);
    return shared;
  }();
  return *table;
}

const TypeRecord *lookupTypeRecordUncached(uint16_t index) { return lookupTypeRecord(getTypeInfoTable(), index); }

namespace {
struct MutexGuard {
  explicit MutexGuard(pthread_mutex_t &m) : m(m) { pthread_mutex_lock(&m); }
  ~MutexGuard() { pthread_mutex_unlock(&m); }
  pthread_mutex_t &m;
};
} // namespace

/// Appends \p record and returns its index; the append mutex orders writers
/// of the published word.
static uint16_t appendRecord(TypeInfoTable &table, const TypeRecord &record) {
  MutexGuard guard(table.appendMutex);
  uint64_t word = table.published.load(std::memory_order_acquire);
  uint32_t chunkNumber = uint32_t(word);
  uint32_t count = uint32_t(word >> 32);
  // 0xFFFF means "no type": the index space ends one short of it.
  if (count >= NoTypeIndex)
    fatalInternalError("value-type registry is full: cannot register more than 65535 types");

  TypeInfoTable::Chunk &chunk = table.chunks[chunkNumber];
  if (count < chunk.capacity) {
    chunk.records[count] = record;
  } else {
    // Readers may still hold the old array: copy into a new one of twice the
    // size and never free the old.
    uint64_t capacity = chunk.capacity * 2;
    auto *records = new TypeRecord[capacity];
    std::memcpy(records, chunk.records, count * sizeof(TypeRecord));
    records[count] = record;
    ++chunkNumber;
    table.chunks[chunkNumber] = {records, capacity};
  }
  table.published.store((uint64_t(count + 1) << 32) | chunkNumber, std::memory_order_seq_cst);
  return uint16_t(count);
}

uint16_t getOrRegisterTypeIndex(uint64_t nameLength, const char *name, DestroyFn destroy) {
  TypeInfoTable &table = getTypeInfoTable();
  llvm::StringRef key(name, size_t(nameLength));
  MutexGuard guard(table.registrationMutex);
  auto found = table.names.find(key);
  if (found != table.names.end())
    return uint16_t(found->second);
  uint16_t index = appendRecord(table, TypeRecord{nameLength, name, destroy});
  table.names.try_emplace(key, index);
  return index;
}

} // namespace Q::Detail

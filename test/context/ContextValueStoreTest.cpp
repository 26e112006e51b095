//===- test/context/ContextValueStoreTest.cpp - Values of the context -----===//
#include "init/ContextValueStore.h"
#include "init/Context.h"
#include "runtime/TypeRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace Q;

namespace {

// Checks how a context keeps typed values: one per type, found through a hash index, destroyed in
// a fixed order, and laid out at fixed byte offsets. The tests fill a store, alone or inside a
// context, with small objects whose deleter appends their id to a log, so the log shows what was
// destroyed and when. The log must outlive the store, because destroying the store still writes to
// it. Test type numbers map to registry indexes that stay the same across tests in a process.
struct Tracked {
  int id;
};
using Log = std::vector<int>;

/// The index of a type of this test, registered on first use.
uint16_t testType(int n) {
  // Filled in order up to n, so asking for type 9 first also registers 0 to 8, and a later request
  // for a given n returns the same index.
  static std::vector<uint16_t> indexes;
  while (int(indexes.size()) <= n) {
    std::string name = "test.context.value." + std::to_string(indexes.size());
    char *kept = strdup(name.c_str()); // the registry keeps the text for the process
    indexes.push_back(Detail::getOrRegisterTypeIndex(name.size(), kept, nullptr));
  }
  return indexes[n];
}

// The deleter holds a bare pointer to the log and records the id before freeing the object, since
// the id is gone afterwards.
TypedValueHolder tracked(int type, int id, Log *log) {
  return TypedValueHolder(new Tracked{id}, testType(type), [log](Tracked *t) {
    log->push_back(t->id);
    delete t;
  });
}

// A missing value gives -1, which no test uses as an id, so it can't be confused with id 0.
int idOf(void *value) { return value ? static_cast<Tracked *>(value)->id : -1; }

// Copies the bytes out rather than casting the pointer, which avoids alignment and aliasing
// trouble at arbitrary offsets.
template <typename T> T readAt(const void *object, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char *>(object) + offset, sizeof value);
  return value;
}

TEST(ContextValueStore, ASecondValueOfATypeIsDestroyedAndTheFirstStays) {
  Log log;
  {
    ContextValueStore store;
    EXPECT_TRUE(store.insert(tracked(0, 1, &log)));
    EXPECT_FALSE(store.insert(tracked(0, 2, &log)));
    // The refused value is already gone here, while the store is still alive.
    EXPECT_EQ(log, Log{2});
    EXPECT_EQ(idOf(store.lookup(testType(0))), 1);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.lookup(testType(1)), nullptr);
  }
  EXPECT_EQ(log, (Log{2, 1}));
}

TEST(ContextValueStore, TheContextDestroysNewestFirstAndTheFrontSlotLast) {
  Log log;
  auto *context = new Context();
  context->front() = tracked(9, 100, &log);
  context->store().insert(tracked(1, 1, &log));
  context->store().insert(tracked(2, 2, &log));
  context->store().insert(tracked(3, 3, &log));
  EXPECT_EQ(context->store().typeIndexAt(0), testType(1));
  EXPECT_EQ(context->store().typeIndexAt(2), testType(3));
  // A new context starts with a count of one, so this single release destroys it.
  context->release();
  EXPECT_EQ(log, (Log{3, 2, 1, 100}));
}

TEST(ContextValueStore, AnEmptyFrontSlotIsSkipped) {
  Log log;
  auto *context = new Context();
  EXPECT_TRUE(context->front().empty());
  EXPECT_EQ(context->front().getTypeIndex(), -1);
  context->store().insert(tracked(1, 1, &log));
  context->release();
  EXPECT_EQ(log, Log{1});
}

TEST(ContextValueStore, TheIndexStartsAt64BucketsAndDoublesAtThree4ths) {
  Log log;
  ContextValueStore store;
  EXPECT_EQ(store.bucketCount(), 0u);
  store.insert(tracked(0, 0, &log));
  EXPECT_EQ(store.bucketCount(), 64u);
  // With this loop 47 types are stored. One more makes 48, which is three quarters of 64, and the
  // index doubles.
  for (int i = 1; i < 47; ++i)
    store.insert(tracked(i, i, &log));
  EXPECT_EQ(store.bucketCount(), 64u);
  store.insert(tracked(47, 47, &log)); // the 48th type
  EXPECT_EQ(store.bucketCount(), 128u);
}

// Removing keys shifts their probe runs back: every key that is left stays
// reachable, and removed keys are gone, after each single removal.
TEST(ContextValueStore, PoppingKeepsEveryRemainingKeyReachable) {
  Log log;
  constexpr int Count = 300;
  ContextValueStore store;
  for (int i = 0; i < Count; ++i)
    ASSERT_TRUE(store.insert(tracked(i, i, &log)));
  // Doubling at 48, 96 and 192 entries leads to 512 buckets; the next step would come at 384,
  // beyond the 300 inserted.
  EXPECT_EQ(store.bucketCount(), 512u);
  for (int remaining = Count; remaining > 0; --remaining) {
    for (int i = 0; i < remaining; ++i)
      ASSERT_EQ(idOf(store.lookup(testType(i))), i) << "after removing down to " << remaining;
    // In the first round this type was never inserted; in later rounds it is the one just popped.
    ASSERT_EQ(store.lookup(testType(remaining)), nullptr);
    store.popBack();
    ASSERT_EQ(log.back(), remaining - 1);
  }
  EXPECT_EQ(store.size(), 0u);
  // A removed type can be attached again.
  EXPECT_TRUE(store.insert(tracked(5, 55, &log)));
  EXPECT_EQ(idOf(store.lookup(testType(5))), 55);
}

// The sibling libraries read the context by offset.
TEST(ContextValueStore, TheContextHasTheSharedLayout) {
  Log log;
  auto *context = new Context();
  const char *base = reinterpret_cast<const char *>(context);
  EXPECT_EQ(readAt<int32_t>(context, 0), 1);
  EXPECT_EQ(reinterpret_cast<const char *>(&context->front()), base + 8);
  EXPECT_EQ(reinterpret_cast<const char *>(&context->store()), base + 64);
  EXPECT_EQ(readAt<int>(context, 80), PTHREAD_MUTEX_RECURSIVE) << "the store mutex is recursive";
  // While empty, the entry pointer refers to inline storage directly behind its own size and
  // capacity fields.
  EXPECT_EQ(readAt<const char *>(context, 136), base + 152) << "no entry array yet";
  EXPECT_EQ(readAt<uint32_t>(context, 132), 0u);

  context->store().insert(tracked(1, 1, &log));
  context->store().insert(tracked(2, 2, &log));
  EXPECT_EQ(readAt<uint32_t>(context, 128), 2u); // occupied buckets
  EXPECT_EQ(readAt<uint32_t>(context, 132), 64u);
  EXPECT_EQ(readAt<uint32_t>(context, 144), 2u); // entries
  EXPECT_GE(readAt<uint32_t>(context, 148), 2u);
  // Entries are 64 bytes apart, each starting with the type index, followed by the value pointer
  // at offset 8.
  auto *entries = readAt<const char *>(context, 136);
  EXPECT_EQ(readAt<uint64_t>(entries, 0), testType(1));
  EXPECT_EQ(readAt<uint64_t>(entries, 64), testType(2));
  EXPECT_EQ(idOf(readAt<void *>(entries, 64 + 8)), 2);

  // A key is found where the shared hash puts it.
  auto *buckets = readAt<const char *>(context, 112);
  uint64_t key = testType(2);
  uint64_t x = key * 0xbf58476d1ce4e5b9ull;
  uint32_t bucket = uint32_t(x ^ (x >> 31)) & 63;
  // Linear probing from the home bucket, wrapping at 64. The loop ends only because the key is
  // known to be present.
  while (readAt<uint64_t>(buckets, bucket * 16) != key)
    bucket = (bucket + 1) & 63;
  // Beside the key, a bucket stores the entry's position, which is 1 for the second insertion.
  EXPECT_EQ(readAt<uint32_t>(buckets, bucket * 16 + 8), 1u);
  context->release();
}

TEST(ContextValueStore, HostsCountReferencesDirectly) {
  Log log;
  auto *context = new Context();
  context->store().insert(tracked(1, 1, &log));
  // Raises the count from 1 to 2 through the first four bytes, so the first release below must
  // destroy nothing.
  reinterpret_cast<std::atomic<int32_t> *>(context)->fetch_add(1);
  context->release();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(context->useCount(), 1);
  context->release();
  EXPECT_EQ(log, Log{1});
}

} // namespace

//===- test/runtime/TypeRegistryTest.cpp - Value-type registry ------------===//
#include "runtime/TypeRegistry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

using namespace Q::Detail;

namespace {

// Names must outlive the process: the table keeps the caller's pointer.
const char *persistentName(const std::string &name) { return (new std::string(name))->c_str(); }

// Compares table sizes before and after instead of expecting a fixed count, because tests that ran
// earlier in the process leave their names in the shared table.
TEST(TypeRegistryTest, SameNameSameIndexOneRecord) {
  uint32_t before = getTypeInfoTable().size();
  uint16_t a = getOrRegisterTypeIndex("test.same", nullptr);
  uint16_t b = getOrRegisterTypeIndex("test.same", nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(getTypeInfoTable().size(), before + 1);
  const TypeRecord *record = lookupTypeRecord(a);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->getName(), "test.same");
}

// Both registrations pass the same pointer and differ in length alone: 13 characters for the whole
// text, 9 for the prefix. A comparison that ran on to the terminating null would merge them.
TEST(TypeRegistryTest, NamesAreComparedWithTheirLength) {
  static const char text[] = "test.prefixed";
  uint16_t longer = getOrRegisterTypeIndex(sizeof text - 1, text, nullptr);
  uint16_t prefix = getOrRegisterTypeIndex(9, text, nullptr); // "test.pref"
  EXPECT_NE(longer, prefix);
  EXPECT_EQ(lookupTypeRecord(prefix)->getName(), "test.pref");
}

// The low 32 bits of the published word select the current chunk, which is how the test sees the
// table move from one chunk to the next.
TEST(TypeRegistryTest, ChunksDoubleAndOldReadersStayValid) {
  TypeInfoTable &table = getTypeInfoTable();
  uint16_t first = getOrRegisterTypeIndex("test.first", nullptr);
  const TypeRecord *oldChunk = table.chunks[uint32_t(table.published.load())].records;
  uint32_t chunkBefore = uint32_t(table.published.load());
  // Each pass builds its name from the current size, so it is new and adds one record. The loop
  // stops once the table holds more records than the first chunk can.
  while (table.size() <= TypeInfoTable::FirstChunkCapacity)
    getOrRegisterTypeIndex(persistentName("test.fill." + std::to_string(table.size())), nullptr);
  uint64_t word = table.published.load();
  EXPECT_GT(uint32_t(word), chunkBefore);
  EXPECT_EQ(table.chunks[1].capacity, 128u);
  // Indexes below 64 resolve through the new chunk, and a reader that still
  // holds the old array reads the same record.
  EXPECT_EQ(lookupTypeRecord(first)->getName(), "test.first");
  // The old array can be indexed directly with the type index when it was chunk 0, the case
  // checked here.
  if (chunkBefore == 0)
    EXPECT_EQ(oldChunk[first].getName(), "test.first");
}

// Threads race to register one name. Each writes its own element of the vector, so no lock is
// needed, and the joins come before the reads.
TEST(TypeRegistryTest, ConcurrentRegistrationsAgree) {
  std::vector<uint16_t> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[t] = getOrRegisterTypeIndex("test.concurrent", nullptr); });
  for (auto &thread : threads)
    thread.join();
  for (uint16_t index : seen)
    EXPECT_EQ(index, seen[0]);
}

// The last check registers the name without the cache and gets the same index, so the cache has no
// numbering of its own.
TEST(TypeRegistryTest, IndexCacheRegistersOnce) {
  static TypeIndexCache cache("test.cached", nullptr);
  uint16_t index = cache.get();
  EXPECT_EQ(cache.get(), index);
  EXPECT_EQ(getOrRegisterTypeIndex("test.cached", nullptr), index);
}

// Another library of the product, with its own copy of the registration
// code, shares the table through the globals library.
TEST(TypeRegistryTest, SecondLibrarySharesTheTable) {
  // Registered here before the library is loaded, so the library's later call has to find this
  // entry and not add one.
  uint16_t ours = getOrRegisterTypeIndex("long", nullptr);
  // RTLD_NOW makes a missing symbol fail here, where dlerror() can report it. RTLD_LOCAL keeps the
  // library's symbols out of global lookup, so its functions are reached through dlsym.
  void *library = dlopen(SECOND_REGISTRANT_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto registerName = reinterpret_cast<uint16_t (*)(const char *)>(dlsym(library, "secondRegistrantRegister"));
  auto tableOf = reinterpret_cast<const void *(*)()>(dlsym(library, "secondRegistrantTable"));
  ASSERT_TRUE(registerName && tableOf);
  EXPECT_EQ(tableOf(), &getTypeInfoTable());
  EXPECT_EQ(registerName("long"), ours);
  // The opposite direction: the name is registered by the library first and then found from this
  // side.
  uint16_t theirs = registerName("test.from-second-library");
  EXPECT_EQ(getOrRegisterTypeIndex("test.from-second-library", nullptr), theirs);
}

// The threadsafe style runs the statement in a freshly executed child process, so filling the
// table does not use up the indexes of this process. The loop stops at NoTypeIndex records, and
// the registration after it must abort.
TEST(TypeRegistryDeathTest, TheIndexSpaceEndsBeforeNoType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TypeInfoTable &table = getTypeInfoTable();
        while (table.size() < NoTypeIndex)
          getOrRegisterTypeIndex(persistentName("test.many." + std::to_string(table.size())), nullptr);
        getOrRegisterTypeIndex("test.one-too-many", nullptr);
      },
      "value-type registry is full");
}

} // namespace

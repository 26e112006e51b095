//===- test/driver/memory/FreeSubListTest.cpp - The size index finds what a walk finds -===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/FreeSubList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

using namespace Q;
using namespace Q::Driver;

namespace {

// The reference: a plain vector kept in the order the linked list must have
// (each new block before the first block of equal or larger size), searched
// by a walk from the front.
struct Reference {
  std::vector<BlockDesc *> order;
  // Searching with >= puts a new block ahead of its equals: inserting a 128 into 64, 128, 256
  // gives 64, new 128, old 128, 256. With > the newest block would land last among its equals and
  // the comparison with the list would fail.
  void insert(BlockDesc *b) {
    auto at = std::find_if(order.begin(), order.end(), [&](BlockDesc *o) { return o->size() >= b->size(); });
    order.insert(at, b);
  }
  // The block must be present, because erasing the end iterator is undefined.
  void remove(BlockDesc *b) { order.erase(std::find(order.begin(), order.end(), b)); }
  // The order is ascending, so the first block that is large enough is also the smallest that
  // fits, and the newest among equals. Null means that nothing fits.
  BlockDesc *firstFit(uint64_t size) const {
    for (BlockDesc *b : order)
      if (b->size() >= size)
        return b;
    return nullptr;
  }
};

TEST(FreeSubList, IndexAndOrderMatchTheWalkOverRandomOperations) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    FreeSubList list;
    Reference reference;
    // The pool owns the descriptors for the whole run, while the list and the reference only hold
    // pointers to them. Each one is allocated separately so that its address survives the vector's
    // growth.
    std::vector<std::unique_ptr<BlockDesc>> pool;
    std::vector<BlockDesc *> held;
    // Few distinct sizes, so equal blocks are common.
    auto size = [&] { return uint64_t(64) * (1 + random() % (seed == 1 ? 8 : 300)); };
    for (int step = 0; step < 4000; ++step) {
      unsigned op = random() % 3;
      // Two steps in three insert, so the list grows by about a third of a block per step and ends
      // some 1300 blocks long.
      if (op < 2 || held.empty()) {
        pool.push_back(std::make_unique<BlockDesc>());
        BlockDesc *b = pool.back().get();
        b->setSize(size());
        list.insert(b);
        reference.insert(b);
        held.push_back(b);
      } else {
        size_t i = random() % held.size();
        list.remove(held[i]);
        reference.remove(held[i]);
        held.erase(held.begin() + i);
      }
      // Half of the queries fall between two sizes: 128 - 32 = 96 must be answered by a 128 block
      // if one is free. The smallest query is 32, never zero.
      uint64_t query = size() - 32 * (random() % 2);
      ASSERT_EQ(list.firstFit(query), reference.firstFit(query)) << "seed " << seed << " step " << step;
      ASSERT_TRUE(list.checkIndex()) << list.checkIndex().errorText();
    }
    std::vector<BlockDesc *> linked;
    for (BlockDesc *b = list.head(); b; b = b->nextFree_)
      linked.push_back(b);
    // Comparing pointers rather than sizes also checks the order among equal blocks.
    EXPECT_EQ(linked, reference.order);
  }
}

TEST(FreeSubList, TheIndexComesAndGoesWithTheLengthAndFindsWhatTheWalkFinds) {
  std::mt19937 random(4);
  FreeSubList list;
  Reference reference;
  std::vector<std::unique_ptr<BlockDesc>> pool;
  std::vector<BlockDesc *> held;
  // A failed ASSERT returns from this lambda only, so the loops below carry on after it.
  auto check = [&](const char *phase) {
    // The largest block here is 64 * 12 = 768, so the query for 64 * 13 = 832 must find nothing,
    // and 65 must skip every block of 64.
    for (uint64_t query : {uint64_t(1), uint64_t(64), uint64_t(65), uint64_t(64 * 7), uint64_t(64 * 13)})
      ASSERT_EQ(list.firstFit(query), reference.firstFit(query)) << phase << " length " << held.size();
    ASSERT_TRUE(list.checkIndex()) << list.checkIndex().errorText();
    std::vector<BlockDesc *> linked;
    for (BlockDesc *b = list.head(); b; b = b->nextFree_)
      linked.push_back(b);
    ASSERT_EQ(linked, reference.order) << phase;
  };
  // Later cycles start from the two blocks left over, so the index has to be built again after it
  // was dropped.
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Grow past the length where the index is built...
    while (held.size() < FreeSubList::IndexFrom + 5) {
      pool.push_back(std::make_unique<BlockDesc>());
      BlockDesc *b = pool.back().get();
      b->setSize(64 * (1 + random() % 12));
      list.insert(b);
      reference.insert(b);
      held.push_back(b);
      // Growing switches the index on at IndexFrom, while shrinking keeps it until only IndexUntil
      // blocks are left. For a length between the two, the right answer depends on the direction.
      EXPECT_EQ(list.isIndexed(), held.size() >= FreeSubList::IndexFrom) << "growing to " << held.size();
      check("growing");
    }
    // ... and shrink past the length where it is dropped.
    while (held.size() > 2) {
      size_t i = random() % held.size();
      list.remove(held[i]);
      reference.remove(held[i]);
      held.erase(held.begin() + i);
      EXPECT_EQ(list.isIndexed(), held.size() > FreeSubList::IndexUntil) << "shrinking to " << held.size();
      check("shrinking");
    }
  }
}

TEST(FreeSubList, EqualBlocksNewestFirstAndExactFits) {
  FreeSubList list;
  BlockDesc a, b, c, d;
  a.setSize(128);
  b.setSize(128);
  c.setSize(64);
  d.setSize(256);
  // The list becomes a, then b a, then c b a, and finally c b a d.
  for (BlockDesc *x : {&a, &b, &c, &d})
    list.insert(x);
  EXPECT_EQ(list.head(), &c);
  EXPECT_EQ(c.nextFree_, &b) << "a new block of a size goes before the older ones";
  EXPECT_EQ(b.nextFree_, &a);
  EXPECT_EQ(list.firstFit(65), &b);
  EXPECT_EQ(list.firstFit(64), &c);
  EXPECT_EQ(list.firstFit(257), nullptr);
  // This unlinks a block from the middle, so a query for 100 must now reach the older block of
  // 128. The next removal takes the head instead.
  list.remove(&b);
  EXPECT_EQ(list.firstFit(100), &a);
  list.remove(&c);
  EXPECT_EQ(list.head(), &a);
  EXPECT_TRUE(list.checkIndex());
}

} // namespace

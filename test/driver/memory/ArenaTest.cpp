//===- test/driver/memory/ArenaTest.cpp - The virtual-memory arena ---------------===//
//
// A device manager in arena mode over a test source whose reservations,
// handles and mappings are counted: granules of 2 MiB, a budget of a few
// granules.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "test/support/TestChunkSource.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Q;
using namespace Q::Driver;

namespace {
// Follows a memory manager that reserves one address range and maps granules into it as blocks
// need them. Blocks are taken through the root list or a child list, and the counters of the test
// source tell reservations, created handles and mappings apart. Two limits matter throughout: the
// address range may be several times the budget, while mapped granules plus pooled handles must
// stay within it. Freeing a block keeps its granule mapped; unmapping happens on reclaim, on
// rollback or when the arena is released.
constexpr uint64_t MiB = 1024 * 1024, Granule = 2 * MiB;

class ArenaTest : public ::testing::Test {
protected:
  // Replaces the manager and its lists. The child goes first because it refers to the old manager,
  // and root is cleared because it points into it. A test whose old manager has already reserved
  // an arena calls releaseAllChunks before coming here again.
  void make(uint64_t granules, int64_t vaFactor = 4, bool log = false) {
    root = nullptr;
    child.reset();
    manager = std::make_unique<MemoryManager>(device, granules * Granule, granules * Granule, 256, MemorySpace::Device,
                                              CacheMissPolicy::Fail, MemoryManagerDiagnostics{log, false},
                                              MemoryManagerArena{Granule, vaFactor});
    root = &manager->rootFreeList();
    // The list has no context, so nothing queues a flush for it; its free blocks reach the root
    // list when it is destroyed.
    child = std::make_unique<MemoryManagerFreeList>(nullptr, *manager, root, FreeListFlush::Deferred, "freeList");
  }
  void SetUp() override { make(2); }
  // The order matters: the child returns its blocks to the root list before the chunks are
  // released, and only then can the source's counters be expected to be zero. A test must have
  // given back its blocks by now.
  void TearDown() override {
    child.reset();
    ASSERT_TRUE(manager->verifyInvariants()) << manager->verifyInvariants().errorText();
    manager->releaseAllChunks();
    EXPECT_EQ(device.vm.live, 0) << "every handle released";
    EXPECT_TRUE(device.vm.reservations.empty()) << "the arena's range freed";
    EXPECT_TRUE(device.vm.mapped.empty());
  }

  // Failure is recorded without ending the test and gives 0. The invariants are verified after
  // each step, so a broken list shows at the call that broke it.
  uint64_t take(MemoryManagerFreeList &list, uint64_t size) {
    Result<uint64_t> r = list.allocate(size, 2);
    EXPECT_TRUE(r) << r.errorText();
    Result<void> check = manager->verifyInvariants();
    EXPECT_TRUE(check) << check.errorText();
    return r ? *r : 0;
  }
  void give(MemoryManagerFreeList &list, uint64_t address) {
    ASSERT_TRUE(list.free(address));
    Result<void> check = manager->verifyInvariants();
    EXPECT_TRUE(check) << check.errorText();
  }

  Testing::TestChunkSource device{"cuda", 0};
  std::unique_ptr<MemoryManager> manager;
  MemoryManagerFreeList *root = nullptr;
  std::unique_ptr<MemoryManagerFreeList> child;
};

TEST_F(ArenaTest, TheArenaIsReservedOnceAtTheFirstMissAndBackedOnDemand) {
  EXPECT_EQ(manager->getMemoryInfo().free, 2 * Granule) << "no arena yet";
  uint64_t a = take(*child, MiB);
  ASSERT_EQ(device.vm.reservations.size(), 1u);
  // The first block sits at the very start of the reserved range.
  EXPECT_EQ(device.vm.reservations.begin()->first, a);
  // The range is 16 MiB for a budget of 4 MiB; address space alone costs no device memory.
  EXPECT_EQ(device.vm.reservations.begin()->second, 4 * 2 * Granule) << "four times the budget";
  MemoryManagerStats s = manager->stats();
  EXPECT_EQ(s.chunkCount, 1u);
  EXPECT_EQ(s.cacheSize, Granule) << "one granule mapped";
  EXPECT_EQ(device.vm.created, 1);
  // Free memory is counted in whole granules: a uses 1 MiB, but its granule of 2 MiB is taken off
  // the 4 MiB budget.
  EXPECT_EQ(manager->getMemoryInfo().free, Granule);
  uint64_t b = take(*child, MiB);
  EXPECT_EQ(device.vm.created, 1) << "the second block shares the granule";
  give(*child, a);
  give(*child, b);
  EXPECT_EQ(device.vm.reserveCalls, 1);
}

TEST_F(ArenaTest, AFactorBelowOneReservesTheBudgetAndAFailedReservationRetriesAtIt) {
  make(2, /*vaFactor=*/0);
  // The mapping outlives the block, so the reservation can still be inspected afterwards.
  give(*child, take(*child, MiB));
  EXPECT_EQ(device.vm.reservations.begin()->second, 2 * Granule);
  child.reset();
  manager->releaseAllChunks();

  make(2);
  // The first request, 16 MiB, is above this limit of 4 MiB and is refused; the second, at the
  // budget's size, just passes.
  device.vm.refuseReservationsAbove = 2 * Granule;
  give(*child, take(*child, MiB));
  EXPECT_EQ(device.vm.reservations.begin()->second, 2 * Granule) << "the budget's size after the refusal";
}

// The first block covers bytes 0 up to 2 MiB, end excluded. Counting the end as used would create
// a second handle already for a.
TEST_F(ArenaTest, ABlockEndingOnAGranuleBoundaryDoesNotTouchTheNext) {
  uint64_t a = take(*child, Granule);
  EXPECT_EQ(device.vm.created, 1);
  uint64_t b = take(*child, Granule);
  EXPECT_EQ(device.vm.created, 2);
  EXPECT_EQ(b, a + Granule);
  give(*child, a);
  give(*child, b);
}

TEST_F(ArenaTest, ReclaimingSparesGranulesStillInUseOrHeldByAList) {
  make(3, 4, /*log=*/true);
  // Granule 0 holds a and b, granule 1 holds c; one granule of budget left.
  uint64_t a = take(*root, MiB), b = take(*root, MiB), c = take(*root, Granule);
  ASSERT_EQ(manager->stats().cacheSize, 2 * Granule);
  give(*root, a);

  // Two more granules are needed; granule 0 cannot be reclaimed while b
  // uses it.
  ::testing::internal::CaptureStderr();
  // The block needs granules 2 and 3, but two of three budgeted granules are mapped, so one would
  // have to be reclaimed. Granule 0 is half used by b and granule 1 is filled by c, hence
  // "reclaimed 0B".
  Result<uint64_t> refused = root->allocate(2 * Granule, 2);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_NE(log.find("[mm:root] allocateDesc ensureRegionBacked failed: ensureRegionBacked: out of physical budget "
                     "(need 4MB, reclaimed 0B)"),
            std::string::npos)
      << log;
  EXPECT_NE(std::string(refused.errorText()).find("Memory manager cannot satisfy allocation ("), std::string::npos);
  EXPECT_TRUE(manager->verifyInvariants());

  // A block another list holds free pins its granule too.
  give(*root, b);
  uint64_t held = take(*child, MiB);
  give(*child, held);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(root->allocate(2 * Granule, 2));
  ::testing::internal::GetCapturedStderr();
  // Neither refused request unmapped anything on its way to failing.
  EXPECT_EQ(device.vm.unmaps, 0);

  // Once the child hands its blocks to the root list, granule 0 is
  // reclaimed, and its handle backs one of the two new granules without a
  // device allocation.
  child.reset();
  int createdBefore = device.vm.created;
  uint64_t d = take(*root, 2 * Granule);
  EXPECT_EQ(device.vm.unmaps, 1);
  // Two granules are needed: one takes the handle reclaimed from granule 0, the other is created,
  // which brings the mapped total to the budget of three.
  EXPECT_EQ(device.vm.created, createdBefore + 1);
  EXPECT_EQ(manager->pooledHandles(), 0u);
  MemoryManagerStats s = manager->stats();
  EXPECT_EQ(s.cacheSize, 3 * Granule);
  EXPECT_LE(s.cacheSize + manager->pooledHandles() * Granule, s.maxCacheSize);
  EXPECT_EQ(manager->getMemoryInfo().free, 0u) << "granules under c and d are in use";
  give(*root, c);
  give(*root, d);
  EXPECT_EQ(manager->getMemoryInfo().free, 3 * Granule) << "nothing in use; the mappings stay";
  EXPECT_EQ(manager->stats().cacheSize, 3 * Granule);
}

TEST_F(ArenaTest, FailedBackingRollsBackAndMisses) {
  make(4);
  uint64_t a = take(*child, MiB);              // reserves the arena, maps granule 0
  // One map call has been made, so the limit is 2: the next call succeeds and the one after it
  // fails.
  device.vm.failMapAfter = device.vm.maps + 1; // the second granule of the next block fails
  ::testing::internal::CaptureStderr();
  Result<uint64_t> r = child->allocate(2 * Granule, 2);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(manager->stats().cacheSize, Granule) << "the granule mapped by the failed call was unmapped again";
  EXPECT_EQ(manager->pooledHandles(), 2u) << "its handle, and the one that failed to map, wait in the pool";
  device.vm.failMapAfter = -1;
  // Creating handles now fails, so this allocation can succeed only with the two pooled ones.
  device.vm.failCreate = true;
  uint64_t b = take(*child, 2 * Granule); // backed from the pool alone
  EXPECT_EQ(manager->pooledHandles(), 0u);
  give(*child, a);
  give(*child, b);
}

TEST_F(ArenaTest, ReleasingTheArenaUnmapsReleasesAndFreesTheRange) {
  // A block of 3 MiB spans two granules, so the release has more than one mapping to undo.
  give(*child, take(*child, 3 * MiB));
  child.reset();
  manager->releaseAllChunks();
  EXPECT_EQ(device.vm.live, 0);
  EXPECT_TRUE(device.vm.mapped.empty());
  EXPECT_TRUE(device.vm.reservations.empty());
  EXPECT_EQ(manager->stats().cacheSize, 0u);
  make(2); // for TearDown
}

} // namespace

//===- test/driver/memory/FreeListTest.cpp - Best fit, splitting, merging, growth -===//
//
// Lists without a context: no flush is queued and the direct allocation is
// unavailable, so what happens is the cache alone.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "test/support/TestChunkSource.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <memory>

using namespace Q;
using namespace Q::Driver;

namespace {
constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// Formats an address the way the expected log lines spell it: a 0x prefix and lowercase digits
// without padding.
std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// Each test gets a manager with a 4 MiB budget and 1 MiB chunks over a fake chunk source, plus one
// list on top of the manager's root list. Tests that need other sizes call makeManager again
// before they allocate anything.
class FreeListTest : public ::testing::Test {
protected:
  void makeManager(uint64_t budget, uint64_t chunk, bool onlyMode = false, bool log = false) {
    // The list holds on to the manager it was built with, so it has to go before that manager is
    // replaced.
    list.reset();
    manager = std::make_unique<MemoryManager>(device, budget, chunk, 64, MemorySpace::Device,
                                              onlyMode ? CacheMissPolicy::Fail : CacheMissPolicy::AllocateDirectly,
                                              MemoryManagerDiagnostics{log, false});
    // The null context is what makes the direct allocation fail with "missing context", so a
    // request that leaves the cache shows up as that error.
    list = std::make_unique<MemoryManagerFreeList>(nullptr, *manager, &manager->rootFreeList(), FreeListFlush::Deferred,
                                                   "freeList");
  }
  void SetUp() override { makeManager(4 * MiB, MiB); }
  void TearDown() override {
    // A test that has already destroyed its manager leaves the pointer null and skips these
    // checks.
    if (manager) {
      // Destroying the list first moves its blocks to the root list, so the invariants are checked
      // on that final state and no list is left pointing into chunks about to be released.
      list.reset();
      ASSERT_TRUE(manager->verifyInvariants()) << manager->verifyInvariants().errorText();
      manager->releaseAllChunks();
      EXPECT_TRUE(device.live.empty());
    }
  }

  // Allocates through the fixture's list and checks the manager's invariants after the step. A
  // failure is recorded but does not stop the test; the caller then gets address 0.
  uint64_t alloc(uint64_t size) {
    Result<uint64_t> r = list->allocate(size, 2);
    EXPECT_TRUE(r) << r.errorText();
    EXPECT_TRUE(manager->verifyInvariants()) << manager->verifyInvariants().errorText();
    return r ? *r : 0;
  }
  // Expects the release to succeed, so tests of refused releases call list->free directly.
  void release(uint64_t address) {
    Result<void> r = list->free(address);
    EXPECT_TRUE(r) << r.errorText();
    EXPECT_TRUE(manager->verifyInvariants()) << manager->verifyInvariants().errorText();
  }

  // Members are destroyed in reverse order, so the device outlives the manager and the manager
  // outlives the list.
  Testing::TestChunkSource device;
  std::unique_ptr<MemoryManager> manager;
  std::unique_ptr<MemoryManagerFreeList> list;
};

TEST_F(FreeListTest, BlocksAreCarvedInAddressOrderAndRoundedToTheAlignment) {
  uint64_t a = alloc(100);
  uint64_t b = alloc(64);
  EXPECT_EQ(device.chunkAllocCalls, 1);
  ASSERT_EQ(device.live.size(), 1u);
  EXPECT_EQ(a, device.live.begin()->first);
  // 100 bytes round up to 128, the next multiple of 64, so the second block starts 128 bytes after
  // the first.
  EXPECT_EQ(b, a + 128);
  MemoryManagerStats s = manager->stats();
  EXPECT_EQ(s.cacheSize, MiB);
  EXPECT_EQ(s.chunkCount, 1u);
  EXPECT_EQ(s.freeBlocks, 1u);
  // The two blocks use 128 + 64 = 192 bytes, and the rest of the chunk stays one free block.
  EXPECT_EQ(s.freeBytes, MiB - 192);
  MemoryInfo info = manager->getMemoryInfo();
  EXPECT_EQ(info.total, 4 * MiB);
  // Free memory counts the 3 MiB of budget not yet turned into chunks as well as the unused part
  // of the existing chunk.
  EXPECT_EQ(info.free, 3 * MiB + MiB - 192);
}

TEST_F(FreeListTest, TakesTheSmallestFittingBlockAndTheNewestOfEqualOnes) {
  // Free blocks of 256, 128, 192, 128 bytes, kept apart by blocks in use.
  uint64_t a = alloc(256), g1 = alloc(64), c = alloc(128), g2 = alloc(64), e = alloc(192), g3 = alloc(64),
           h = alloc(128), g4 = alloc(64);
  release(a);
  release(c);
  release(e);
  release(h);
  // Both c and h hold 128 bytes, and h was released last.
  EXPECT_EQ(alloc(128), h) << "equal sizes: the newest first";
  EXPECT_EQ(alloc(100), c) << "exact fit taken whole";
  uint64_t before = manager->stats().freeBlocks;
  // With c and h taken again, the candidates are 256 at a, 192 at e and the rest of the chunk. The
  // 192 is the smallest, and cutting 64 from it leaves 128 at e + 64, so the number of free blocks
  // does not change.
  EXPECT_EQ(alloc(64), e) << "smallest fitting block, cut at its front";
  EXPECT_EQ(manager->stats().freeBlocks, before) << "the rest of the block stays free";
  EXPECT_EQ(alloc(128), e + 64) << "the rest is reused";
  // The blocks handed out again above stay in use. TearDown copes with that, as the destroyed list
  // passes them to the root.
  for (uint64_t p : {g1, g2, g3, g4})
    release(p);
}

TEST_F(FreeListTest, LeftRightMiddleReleasesMergeIntoOneBlock) {
  makeManager(4 * MiB, MiB, false, /*log=*/true);
  // The first three blocks are adjacent, and the guard separates them from the unused rest of the
  // chunk.
  uint64_t left = alloc(128), middle = alloc(256), right = alloc(64), guard = alloc(64);
  uint64_t blocksBefore = manager->stats().freeBlocks;
  ::testing::internal::CaptureStderr();
  // The outer blocks go first, while the middle one is still in use, so neither finds a free
  // neighbour. Only the release of the middle one can join both sides, which the log lines below
  // confirm.
  release(left);
  release(right);
  release(middle);
  std::string log = ::testing::internal::GetCapturedStderr();
  for (const std::string &line :
       {"##(test[0])##: mergeFreeBlockDesc(" + hex(left) + " ; 128) -  (no merge)\n",
        "##(test[0])##: mergeFreeBlockDesc(" + hex(right) + " ; 64) -  (no merge)\n",
        "##(test[0])##: mergeFreeBlockDesc(" + hex(middle) + " ; 256) -  (merge prev and next)\n",
        "##(test[0])##: [freeList] free (" + hex(middle) + " ; 256) - , 1048576, 1, " + std::to_string(MiB - 64) +
            ", 2, 0, 256\n",
        "##(test[0])##: [freeList] Completed free of " + hex(middle) + " after queuing flush handler\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "in\n" << log;
  // Three releases add a single block beside the rest of the chunk: 128 + 256 + 64 = 448 bytes.
  EXPECT_EQ(manager->stats().freeBlocks, blocksBefore + 1);
  EXPECT_EQ(list->heldBytes(), 448u);
  EXPECT_EQ(alloc(448), left) << "the merged block is one block again";
  release(guard);
}

TEST_F(FreeListTest, NeighboursMergeOnlyWithinTheirOwnList) {
  // A second list over the same manager and root, so both lists carve their blocks from the same
  // chunk.
  MemoryManagerFreeList other(nullptr, *manager, &manager->rootFreeList(), FreeListFlush::Deferred, "other");
  uint64_t a = alloc(128);
  Result<uint64_t> b = other.allocate(128, 2);
  ASSERT_TRUE(b);
  // The two blocks touch, so only their different lists can keep them from merging.
  EXPECT_EQ(*b, a + 128);
  uint64_t guard = alloc(64);
  release(a);
  ASSERT_TRUE(other.free(*b));
  EXPECT_EQ(list->heldBytes(), 128u);
  EXPECT_EQ(other.heldBytes(), 128u);
  // Not reused across lists while each holds its block...
  uint64_t c = alloc(256);
  // Had the two 128-byte neighbours merged, the 256-byte request would have fitted exactly at a.
  EXPECT_NE(c, a);
  release(c);
  release(guard);
  EXPECT_TRUE(manager->verifyInvariants());
}

TEST_F(FreeListTest, DestroyingAListHandsItsBlocksAndItsOutstandingOnesToTheRoot) {
  auto other = std::make_unique<MemoryManagerFreeList>(nullptr, *manager, &manager->rootFreeList(),
                                                       FreeListFlush::Deferred, "other");
  Result<uint64_t> kept = other->allocate(128, 2);
  Result<uint64_t> freed = other->allocate(128, 2);
  ASSERT_TRUE(kept && freed);
  ASSERT_TRUE(other->free(*freed));
  // The list goes away while one of its blocks is free and the other is still in use.
  other.reset();
  EXPECT_TRUE(manager->verifyInvariants());
  EXPECT_EQ(alloc(128), *freed) << "the root list hands the block to every list";
  // The block still in use now belongs to the root list; releasing it
  // through any list of the manager returns it there.
  release(*kept);
  EXPECT_EQ(list->heldBytes(), 0u);
  // The block allocated again above lies between the two free ones, so they cannot merge and the
  // count is 2.
  EXPECT_EQ(manager->stats().freeBlocks, 2u) << "the root holds it beside the rest of the chunk";
}

TEST_F(FreeListTest, ReleaseErrors) {
  uint64_t a = alloc(256);
  // Releasing address 0 succeeds and does nothing the test has to undo.
  EXPECT_TRUE(list->free(0));
  // An address inside a chunk has to be the start of a block in use. Here a + 64 falls in the
  // middle of a 256-byte block.
  Result<void> inside = list->free(a + 64);
  ASSERT_FALSE(inside);
  EXPECT_NE(std::string(inside.errorText()).find("lies inside a chunk but is not the start of a block in use"),
            std::string::npos);
  release(a);
  Result<void> twice = list->free(a);
  EXPECT_FALSE(twice) << "a second release is refused, not handed to the driver";
  // This address lies in no chunk, so it goes on to the direct release, which fails for lack of a
  // context.
  Result<void> foreign = list->free(0x10);
  ASSERT_FALSE(foreign);
  EXPECT_STREQ(foreign.errorText(), "memFree failed due to missing context");
  EXPECT_EQ(device.chunkFreeCalls, 0);
}

TEST_F(FreeListTest, SizesThatOverflowAreErrors) {
  // UINT64_MAX - 62 is the smallest size that overflows: rounding up to 64 adds 63 and passes the
  // top of the range. One less, 2^64 - 64, is already a multiple of 64.
  for (uint64_t size : {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 62}) {
    Result<uint64_t> r = list->allocate(size, 2);
    ASSERT_FALSE(r) << size;
    EXPECT_NE(std::string(r.errorText()).find("request size overflows"), std::string::npos) << r.errorText();
  }
  EXPECT_EQ(device.chunkAllocCalls, 0);
}

TEST_F(FreeListTest, FirstRequestAboveTheChunkSizeGrowsEveryManagerToItsBudget) {
  makeManager(8 * MiB, MiB, false, /*log=*/true);
  // The flag is read through the class, so it is shared between managers. The test needs it unset
  // at this point to show that the request below sets it.
  EXPECT_FALSE(MemoryManager::growsToMaxCacheSize());
  ::testing::internal::CaptureStderr();
  // 2 MiB exceeds the 1 MiB chunk size but fits the 8 MiB budget, so the chunk grows to the whole
  // budget, not just to the size requested.
  uint64_t big = alloc(2 * MiB);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(MemoryManager::growsToMaxCacheSize());
  EXPECT_NE(log.find("##(test[0])##: growing_chunk_size_to(8388608, free: 1073741824, total: 1073741824)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(manager->stats().chunkSize, 8 * MiB);
  EXPECT_EQ(device.live.begin()->second, 8 * MiB);
  release(big);

  // A second manager grows at its first chunk.
  Testing::TestChunkSource otherDevice("other", 1);
  MemoryManager other(otherDevice, 4 * MiB, MiB, 64, MemorySpace::Device, CacheMissPolicy::AllocateDirectly, {});
  MemoryManagerFreeList otherList(nullptr, other, &other.rootFreeList(), FreeListFlush::Deferred, "freeList");
  // 64 bytes would fit a 1 MiB chunk. The chunk still takes this manager's full 4 MiB budget
  // because the shared flag is already set.
  Result<uint64_t> small = otherList.allocate(64, 2);
  ASSERT_TRUE(small);
  EXPECT_EQ(otherDevice.live.begin()->second, 4 * MiB);
  ASSERT_TRUE(otherList.free(*small));
}

TEST_F(FreeListTest, RequestsAboveTheBudgetSkipTheCache) {
  makeManager(2 * MiB, MiB, false, /*log=*/true);
  ::testing::internal::CaptureStderr();
  // 3 MiB can never fit a 2 MiB budget, so the request must neither set the growth flag nor
  // allocate a chunk. It goes to the direct allocation, which has no context.
  Result<uint64_t> r = list->allocate(3 * MiB, 2);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.errorText(), "memAlloc failed due to missing context");
  EXPECT_NE(log.find("##(test[0])##: allocate(3145728) - skip growChunkSizeTo()\n"), std::string::npos) << log;
  EXPECT_NE(log.find("##(test[0])##: [freeList] allocate_buffer(3145728) - failed due to missing context\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(MemoryManager::growsToMaxCacheSize());
  EXPECT_EQ(device.chunkAllocCalls, 0);
}

TEST_F(FreeListTest, ChunksAreAddedUntilTheBudgetIsUsed) {
  // The first two requests each fill a chunk completely, so the 512 KiB one needs a third. That
  // makes 3 MiB of the 4 MiB budget.
  uint64_t a = alloc(MiB), b = alloc(MiB), c = alloc(512 * KiB);
  EXPECT_EQ(device.chunkAllocCalls, 3);
  EXPECT_EQ(manager->stats().cacheSize, 3 * MiB);
  release(b);
  release(a);
  release(c);
}

TEST_F(FreeListTest, ExhaustedBudgetInOnlyModeReportsAndLogsTheOutOfMemoryState) {
  makeManager(MiB, MiB, /*onlyMode=*/true);
  // 768 KiB of the only chunk is taken, leaving 256 KiB free and no budget for another chunk. The
  // 512 KiB request therefore cannot be met, and only mode rules out the direct allocation.
  uint64_t a = alloc(768 * KiB);
  ::testing::internal::CaptureStderr();
  Result<uint64_t> r = list->allocate(512 * KiB, 2);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  std::string base = hex(device.live.begin()->first);
  char listAddress[32], rootAddress[32];
  // The expected text must spell list addresses as %p does, so they are formatted with it instead
  // of with hex.
  std::snprintf(listAddress, sizeof listAddress, "%p", static_cast<void *>(list.get()));
  std::snprintf(rootAddress, sizeof rootAddress, "%p", static_cast<void *>(&manager->rootFreeList()));
  EXPECT_EQ(std::string(r.errorText()),
            std::string("Memory manager cannot satisfy allocation (remaining memory manager capacity is "
                        "insufficient): test[0] on [freeList]@") +
                listAddress +
                " (request: 512KB ; free: 256KB ; free_blocks: 1 ; available: 0B ; chunk_size: 1MB ; chunk_count: 1 "
                "; cache_size: 1MB ; max_cache_size: 1MB ; last_chunk_alloc_failure: alloc_size 0B below "
                "min_chunk_size 128KB (remaining_budget: 0B ; device_free: 1023MB ; device_total: 1GB))");
  // The log is compared as one contiguous text, so the order is fixed too: the requesting list,
  // the root list, then the chunks. The free 256KB appears under the root, in the 2^18 histogram
  // entry, because the requesting list holds nothing.
  std::string expected = std::string("##(test[0])##: oom log ===== begin =====\n"
                                     "##(test[0])##: oom log request=512KB reason=\"remaining memory manager "
                                     "capacity is insufficient\"\n"
                                     "##(test[0])##: oom log mm max_cache=1MB cache_used=1MB free=256KB "
                                     "free_blocks=1 chunk_size=1MB chunks=1\n"
                                     "##(test[0])##: oom log freelist=[freeList]@") +
                         listAddress +
                         " primary=0\n"
                         "##(test[0])##: oom log   bucket=0 empty\n"
                         "##(test[0])##: oom log   bucket=1 empty\n"
                         "##(test[0])##: oom log freelist=[mm:root]@" +
                         rootAddress +
                         " primary=0\n"
                         "##(test[0])##: oom log   bucket=0 count=1 total=256KB smallest=256KB largest=256KB\n"
                         "##(test[0])##: oom log   bucket=0 hist 2^18=1\n"
                         "##(test[0])##: oom log   bucket=0 top1=256KB\n"
                         "##(test[0])##: oom log   bucket=1 empty\n"
                         "##(test[0])##: oom log chunk=0 base=" +
                         base +
                         " size=1MB in_use_blocks=1 in_use=768KB free_blocks=1 free=256KB largest_free=256KB\n"
                         "##(test[0])##: oom log ===== end =====\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  release(a);
}

TEST_F(FreeListTest, FailedChunkAllocationIsNamedInTheError) {
  makeManager(MiB, MiB, /*onlyMode=*/true);
  // The budget is untouched here, so the reason differs from the exhausted case and the error
  // carries the device's own failure text.
  device.failChunkAlloc = true;
  ::testing::internal::CaptureStderr();
  Result<uint64_t> r = list->allocate(64, 2);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  std::string text = r.errorText();
  EXPECT_NE(text.find("(memory manager free lists could not satisfy request)"), std::string::npos) << text;
  EXPECT_NE(text.find(" ; last_chunk_alloc_failure: chunkAlloc(1MB) failed with injected chunk allocation failure)"),
            std::string::npos)
      << text;
  device.failChunkAlloc = false;
  // Once the device works again the same manager must serve requests, so one failed chunk does not
  // disable it.
  release(alloc(64));
}

TEST_F(FreeListTest, DisabledManagerGoesStraightToTheDirectAllocation) {
  // Dropping the list before the manager keeps the order they depend on, and the null manager
  // makes TearDown skip its checks.
  list.reset();
  manager.reset();
  // With a zero budget the Fail policy does not apply: the error below comes from the direct
  // allocation, not from the cache.
  MemoryManager disabled(device, 0, 0, 64, MemorySpace::Device, CacheMissPolicy::Fail, {});
  MemoryManagerFreeList noContext(nullptr, disabled, &disabled.rootFreeList(), FreeListFlush::Deferred, "freeList");
  Result<uint64_t> r = noContext.allocate(64, 2);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.errorText(), "memAlloc failed due to missing context");
  EXPECT_EQ(device.chunkAllocCalls, 0);
}

TEST_F(FreeListTest, SelfCheckRunsOnEveryCacheAllocationAndRelease) {
  list.reset();
  // Built by hand because makeManager leaves the self-check off.
  manager =
      std::make_unique<MemoryManager>(device, 4 * MiB, MiB, 64, MemorySpace::Device, CacheMissPolicy::AllocateDirectly,
                                      MemoryManagerDiagnostics{/*log=*/true, /*selfCheck=*/true});
  list = std::make_unique<MemoryManagerFreeList>(nullptr, *manager, &manager->rootFreeList(), FreeListFlush::Deferred,
                                                 "freeList");
  ::testing::internal::CaptureStderr();
  uint64_t a = alloc(128); // no chunk yet: nothing to check
  release(a);
  std::string log = ::testing::internal::GetCapturedStderr();
  size_t checks = 0;
  // Stepping one past each match keeps the search from finding the same line again.
  for (size_t at = 0; (at = log.find("##(test[0])##: selfCheck OK\n", at)) != std::string::npos; ++at)
    ++checks;
  // Only the release counts, as the allocation found no chunk to check. The invariant checks made
  // by alloc and release add no such line.
  EXPECT_EQ(checks, 1u) << log;
}

TEST_F(FreeListTest, ReleasingAllChunksGivesThemBack) {
  release(alloc(MiB));
  release(alloc(MiB));
  // The second request may reuse the first chunk, so only a lower bound is fixed here. The check
  // below compares releases with the actual number of allocations.
  EXPECT_GE(device.chunkAllocCalls, 1);
  list.reset();
  manager->releaseAllChunks();
  EXPECT_EQ(device.chunkFreeCalls, device.chunkAllocCalls);
  EXPECT_EQ(manager->stats().cacheSize, 0u);
  EXPECT_EQ(manager->stats().freeBlocks, 0u);
  // Leaves the pointer null so that TearDown does not repeat the release.
  manager.reset();
}

} // namespace

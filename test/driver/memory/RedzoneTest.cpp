//===- test/driver/memory/RedzoneTest.cpp - Guard bands and poison fills ---------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "test/support/TestChunkSource.h"
#include "test/support/TestDevice.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Q;
using namespace Q::Driver;

namespace {
constexpr uint64_t MiB = 1024 * 1024;

class RedzoneTest : public ::testing::Test {
protected:
  // Replaces the manager and the list together. The old list goes first because it was built on
  // the old manager, and the new one is created last for the same reason. A test may call this
  // again after SetUp to change the memory space, alignment or budget.
  void make(bool host, uint64_t alignment = 64, uint64_t budget = 4 * MiB, bool log = false) {
    retireList();
    // A zero budget comes with a zero chunk size, which turns caching off and leaves allocations
    // to the context.
    manager = std::make_unique<MemoryManager>(source, budget, budget ? MiB : 0, alignment,
                                              host ? MemorySpace::Host : MemorySpace::Device,
                                              CacheMissPolicy::AllocateDirectly, MemoryManagerDiagnostics{log, false});
    list = std::make_unique<MemoryManagerFreeList>(context.get(), *manager, &manager->rootFreeList(),
                                                   FreeListFlush::Deferred, host ? "hostFreeList" : "freeList");
  }
  void SetUp() override {
    // In this style a death test starts the binary afresh and runs the test again up to the death
    // statement, instead of continuing in a forked copy of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make(/*host=*/true);
  }
  /// A list lives as long as the flush it queued on the context: the flush
  /// runs before the list goes.
  void retireList() {
    // There is no list yet when SetUp calls make() for the first time.
    if (!list)
      return;
    context->completeAll();
    EXPECT_TRUE(context->pollEventHandlers());
    list.reset();
  }
  void TearDown() override {
    // The invariants are checked once the list is gone and its queued flush has run, so what the
    // flush did to the manager is covered too.
    retireList();
    if (manager)
      EXPECT_TRUE(manager->verifyInvariants());
  }
  // Reads the address directly in this process, for device memory as well, so it relies on the
  // test sources handing out addresses that the host can read.
  static bool filled(uint64_t address, uint64_t size, uint8_t value) {
    for (uint64_t i = 0; i < size; ++i)
      if (reinterpret_cast<const uint8_t *>(address)[i] != value)
        return false;
    return true;
  }

  // Members are destroyed in reverse order, so the list goes before the manager, and the manager
  // before the context, device and chunk source that it draws on.
  Testing::TestChunkSource source;
  RCRef<Testing::TestDevice> device = RCRef<Testing::TestDevice>::adopt(new Testing::TestDevice("test", 64 * MiB, 0));
  RCRef<Testing::TestContext> context = Testing::makeContext(*device);
  std::unique_ptr<MemoryManager> manager;
  std::unique_ptr<MemoryManagerFreeList> list;
};

TEST_F(RedzoneTest, BandsSurroundTheUserRangeAndTheBlockKeepsTheAlignment) {
  list->enableRedzones(64, 0xBA);
  Result<uint64_t> user = list->allocate(100, 1);
  ASSERT_TRUE(user);
  // The block is laid out as band in bytes 0 to 63, user range in 64 to 163 and band in 164 to
  // 227. The block start is what gets aligned; the user address stays aligned as well because the
  // band is a multiple of the alignment.
  uint64_t start = *user - 64;
  EXPECT_EQ(start % 64, 0u);
  EXPECT_TRUE(filled(start, 64, 0xBA)) << "underflow band";
  EXPECT_TRUE(filled(*user + 100, 64, 0xBA)) << "overflow band: bytes 164 to 227 of the block";
  // The second block has a band of its own, so subtracting 64 gives its start, which shows how
  // much space the first one took.
  Result<uint64_t> next = list->allocate(1, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - 64, start + 256) << "64 + 100 + 64 = 228 bytes, rounded up to 256";
  ASSERT_TRUE(list->free(*user)) << "intact bands pass";
  ASSERT_TRUE(list->free(*next));
}

TEST_F(RedzoneTest, SizeIsRoundedUpToTheAlignmentAndOnlyListsWithAContextGetBands) {
  // The manager is built before the capture starts, so its own log lines stay out of the text
  // searched below.
  make(true, 256, 4 * MiB, /*log=*/true);
  ::testing::internal::CaptureStderr();
  list->enableRedzones(300, 0xBA);
  std::string log = ::testing::internal::GetCapturedStderr();
  // 300 is not a multiple of 256, so it goes up to 2 * 256 = 512.
  EXPECT_EQ(list->redzoneBytes(), 512u);
  EXPECT_NE(log.find("[hostFreeList] memory_manager_redzone_size must be a multiple of 256 rounding up to 512\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[hostFreeList] redzone checks enabled\n"), std::string::npos);
  // The root list has no context to write the bands through, so the request is accepted but the
  // band size stays zero.
  manager->rootFreeList().enableRedzones(64, 0xBA);
  manager->rootFreeList().enablePoison(0xFF);
  EXPECT_EQ(manager->rootFreeList().redzoneBytes(), 0u);
}

TEST_F(RedzoneTest, SizesThatOverflowWithTheBandsAreErrors) {
  list->enableRedzones(64, 0xBA);
  // The bands add 128 bytes. The first two sizes wrap in that sum, the second exactly to zero. The
  // third only reaches UINT64_MAX - 22, and wraps when that is rounded up to a multiple of 64, so
  // both steps need an overflow check.
  for (uint64_t size : {UINT64_MAX, UINT64_MAX - 127, UINT64_MAX - 150}) {
    Result<uint64_t> r = list->allocate(size, 1);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.errorText()).find("request size overflows"), std::string::npos) << size;
  }
}

TEST_F(RedzoneTest, PoisonFillsEveryNewBlock) {
  list->enablePoison(0xFF);
  Result<uint64_t> user = list->allocate(1024, 1);
  ASSERT_TRUE(user);
  EXPECT_TRUE(filled(*user, 1024, 0xFF));
  // Wiping the first fill makes the second check meaningful: a reused block that was not filled
  // again would still hold zeros.
  std::memset(reinterpret_cast<void *>(*user), 0, 1024);
  ASSERT_TRUE(list->free(*user));
  user = list->allocate(1024, 1);
  EXPECT_TRUE(filled(*user, 1024, 0xFF)) << "reused blocks are filled again";
  ASSERT_TRUE(list->free(*user));
}

TEST_F(RedzoneTest, DeviceMemoryIsWrittenAndReadThroughTheContext) {
  make(/*host=*/false);
  list->enableRedzones(64, 0xBA);
  list->enablePoison(0x5A);
  // Taken as a baseline, so that only the synchronizations of the allocation itself are counted.
  int syncs = context->synchronizations.load();
  Result<uint64_t> user = list->allocate(100, 2);
  ASSERT_TRUE(user);
  EXPECT_EQ(context->fills.load(), 3) << "two bands and the poison";
  // One synchronization serves all three fills.
  EXPECT_EQ(context->synchronizations.load(), syncs + 1);
  EXPECT_TRUE(filled(*user, 100, 0x5A));
  ASSERT_TRUE(list->free(*user));
  EXPECT_EQ(context->copiesFromDevice.load(), 2) << "both bands read back";

  // The underflow band is written first, so its failure is the one reported, with the context's
  // own message appended. TearDown then checks that the failed allocation left the manager
  // consistent.
  context->failFills = true;
  Result<uint64_t> failed = list->allocate(100, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::string(failed.errorText()), "failed writing underflow redzone pattern: cannot fill");
}

TEST_F(RedzoneTest, DirectAllocationsGetBandsToo) {
  make(/*host=*/false, 64, /*budget=*/0); // the cache is off: the context allocates
  list->enableRedzones(64, 0xBA);
  Result<uint64_t> user = list->allocate(100, 2);
  ASSERT_TRUE(user) << user.errorText();
  // The two bands and the user range come from a single driver allocation.
  EXPECT_EQ(context->directAllocs.load(), 1);
  EXPECT_TRUE(filled(*user + 100, 64, 0xBA));
  ASSERT_TRUE(list->free(*user));
  EXPECT_EQ(context->directFrees.load(), 1) << "the band's start goes back to the driver";
}

using RedzoneDeathTest = RedzoneTest;

TEST_F(RedzoneDeathTest, AWriteOneBytePastTheEndIsReportedAtRelease) {
  list->enableRedzones(64, 0xBA);
  Result<uint64_t> user = list->allocate(100, 1);
  ASSERT_TRUE(user);
  // Index 100 is the first byte after the 100 requested, and so the first byte of the overflow
  // band. That is why the bracketed 00 opens its row in the report.
  reinterpret_cast<uint8_t *>(*user)[100] = 0;
  // The statement runs only in the death test's child process. In this process the block is never
  // freed, and TearDown checks the manager with it still allocated.
  EXPECT_DEATH((void)list->free(*user), "MemoryManager detected a device buffer overflow after address\\+size: "
                                        "0x[0-9a-f]+\\+100 \\(0x[0-9a-f]+\\)(.|\n)*Redzone size: 64 bytes, fill "
                                        "pattern: ba(.|\n)*=>0x[0-9a-f]+:\\[00\\]ba ba(.|\n)*Stack trace at the point "
                                        "of the device buffer allocation");
}

TEST_F(RedzoneDeathTest, AWriteBeforeTheStartIsReportedAtRelease) {
  list->enableRedzones(64, 0xBA);
  Result<uint64_t> user = list->allocate(100, 1);
  ASSERT_TRUE(user);
  // This is the last byte of the underflow band, byte 63 of the block. With 16 bytes to a row it
  // is the last in its row, so fifteen intact ba values come before the bracket.
  reinterpret_cast<uint8_t *>(*user)[-1] = 0x11;
  EXPECT_DEATH((void)list->free(*user), "MemoryManager detected a device buffer underflow before address: "
                                        "0x[0-9a-f]+(.|\n)*=>0x[0-9a-f]+: ba ba ba ba ba ba ba ba ba ba ba ba ba ba "
                                        "ba\\[11");
}

} // namespace

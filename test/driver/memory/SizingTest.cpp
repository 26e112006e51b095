//===- test/driver/memory/SizingTest.cpp - Manager budgets and chunk sizes -------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerSizing.h"
#include "test/support/TestChunkSource.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Q;
using namespace Q::Driver;

namespace {
constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t MiB = uint64_t(1) << 20;

// One row of the table: the inputs and the figures expected from them. The name becomes part of
// the test's name, so it must be unique and contain only letters, digits and underscores.
struct DeviceCase {
  const char *name;
  DeviceMemoryManagerConfig config;
  DeviceMemoryFacts device;
  uint64_t budget;
  uint64_t chunk;
  bool onlyMode;
};

// The false flags and the empty granularity keep these cases away from the arena sizing, which has
// its own test below.
DeviceMemoryFacts gpu(uint64_t freeMemory) { return DeviceMemoryFacts{"cuda", freeMemory, false, false, {}}; }

// The size is in bytes and signed, so a case can also pass a negative value.
DeviceMemoryManagerConfig withSize(int64_t size) {
  DeviceMemoryManagerConfig c;
  c.size = size;
  return c;
}
// An empty optional leaves the setting at its default, which differs from zero: a zero size
// percentage disables the manager.
DeviceMemoryManagerConfig withPercents(std::optional<int64_t> size, std::optional<int64_t> chunk) {
  DeviceMemoryManagerConfig c;
  c.sizePercent = size;
  c.chunkPercent = chunk;
  return c;
}
DeviceMemoryManagerConfig onlyMode() {
  DeviceMemoryManagerConfig c;
  c.onlyMode = true;
  return c;
}

// The largest multiple of the granule that fits in 64 bits. Rounding UINT64_MAX up would wrap to
// zero, so a saturated budget has to stop here.
const uint64_t maxMultiple = UINT64_MAX - (UINT64_MAX % MemoryManagerGranule);

const DeviceCase deviceCases[] = {
    {"NothingConfigured", {}, gpu(80 * GiB), 72 * GiB, 72 * GiB, false},
    {"TenPercentChunks", withPercents(std::nullopt, 10), gpu(80 * GiB), 72 * GiB, 7731150848, false},
    {"SizeRoundsUpTo256KiB", withSize(1000), gpu(80 * GiB), 262144, 262144, false},
    {"SizeZeroDisables", withSize(0), gpu(80 * GiB), 0, 0, false},
    {"PercentZeroDisables", withPercents(0, std::nullopt), gpu(80 * GiB), 0, 0, false},
    {"NoFreeMemoryDisables", {}, gpu(0), 0, 0, false},
    {"ChunkPercentZeroIsOne", withPercents(std::nullopt, 0), gpu(100 * MemoryManagerGranule * 100 / 90),
     100 * MemoryManagerGranule, MemoryManagerGranule, false},
    {"ChunkPercent250IsAll", withPercents(std::nullopt, 250), gpu(80 * GiB), 72 * GiB, 72 * GiB, false},
    {"OnlyModeKept", onlyMode(), gpu(GiB), 966524928, 966524928, true},
    {"OnlyModeIgnoredOnCpu", onlyMode(), DeviceMemoryFacts{"cpu", GiB, false, false, {}}, 966524928, 966524928, false},
    // Unsound values: a negative size is unset, percentages are clamped,
    // products saturate.
    {"NegativeSizeIsUnset", withSize(-5), gpu(80 * GiB), 72 * GiB, 72 * GiB, false},
    {"PercentAbove100Clamped", withPercents(150, std::nullopt), gpu(80 * GiB), 80 * GiB, 80 * GiB, false},
    {"NegativePercentDisables", withPercents(-5, std::nullopt), gpu(80 * GiB), 0, 0, false},
    {"NegativeChunkPercentIsOne", withPercents(100, -5), gpu(100 * MemoryManagerGranule), 100 * MemoryManagerGranule,
     MemoryManagerGranule, false},
    {"HugeFreeMemorySaturates", withPercents(100, std::nullopt), gpu(UINT64_MAX), maxMultiple, maxMultiple, false},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the bytes of the struct.
void PrintTo(const DeviceCase &c, std::ostream *os) { *os << c.name; }

class DeviceSizing : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceSizing, MatchesTheConfiguredFigures) {
  const DeviceCase &c = GetParam();
  MemoryManagerSizing sizing = sizeDeviceMemoryManager(c.config, c.device);
  EXPECT_EQ(sizing.budget, c.budget);
  EXPECT_EQ(sizing.chunk, c.chunk);
  EXPECT_EQ(sizing.onlyMode, c.onlyMode);
  // Budget and chunk must be whole granules whichever setting they came from. Zero passes too, so
  // disabled cases need no exception.
  EXPECT_EQ(sizing.budget % MemoryManagerGranule, 0u);
  EXPECT_EQ(sizing.chunk % MemoryManagerGranule, 0u);
  // Even the clamped and saturated cases are silent; the warning belongs to an explicit size that
  // exceeds free memory.
  EXPECT_TRUE(sizing.warning.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceSizing, ::testing::ValuesIn(deviceCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DeviceSizingWarning, SizeAboveFreeMemoryFallsBackToThePercentage) {
  DeviceMemoryManagerConfig config = withSize(int64_t(2 * GiB));
  MemoryManagerSizing sizing = sizeDeviceMemoryManager(config, gpu(GiB));
  EXPECT_EQ(sizing.warning, "DeviceContext.MemoryManager: Requested maximum memory manager size (2GB) does not fit "
                            "into available free memory (1GB), using 90% of all free memory instead.\n");
  EXPECT_EQ(sizing.budget, 966524928u); // 90 % of 1 GiB, rounded up to 256 KiB
  // The size is still set to 2 GiB and still does not fit, so the percentage is used only as the
  // fallback, and the message names it in place of the default 90.
  config.sizePercent = 50;
  EXPECT_NE(sizeDeviceMemoryManager(config, gpu(GiB)).warning.find("using 50% of all"), std::string::npos);
  EXPECT_EQ(sizeDeviceMemoryManager(config, gpu(GiB)).budget, GiB / 2);
}

// 90 % of 1 GiB is 921.6 MiB, rounded up to whole pages: four of 256 MiB, 461 of 2 MiB, or 231 of
// 4 MiB. A requested page of 3 MiB becomes 4 MiB because it must be a multiple of the 2 MiB
// granularity.
TEST(DeviceSizingArena, BudgetIsAMultipleOfThePage) {
  struct ArenaCase {
    std::optional<int64_t> pageMB;
    std::optional<uint64_t> granularity;
    uint64_t page;
    uint64_t budget;
  } cases[] = {
      {std::nullopt, 2 * MiB, 256 * MiB, 256 * MiB * 4}, // 90 % of 1 GiB rounded up to whole pages
      {0, 2 * MiB, 2 * MiB, 922 * MiB},                  // page at least 1 MiB, then the granularity
      {3, 2 * MiB, 4 * MiB, 924 * MiB},
      {std::nullopt, std::nullopt, 0, 0}, // no granularity: off
  };
  for (const ArenaCase &c : cases) {
    DeviceMemoryManagerConfig config;
    config.vmmPageMB = c.pageMB;
    DeviceMemoryFacts device{"cuda", GiB, true, true, c.granularity};
    MemoryManagerSizing sizing = sizeDeviceMemoryManager(config, device);
    // This holds for the last case too: without a granularity the arena mode stays selected, but
    // page and budget are zero.
    EXPECT_TRUE(sizing.vmm);
    EXPECT_EQ(sizing.vmmPageSize, c.page);
    EXPECT_EQ(sizing.budget, c.budget);
    EXPECT_EQ(sizing.chunk, sizing.budget);
  }
  // The configuration and the device must both allow the arena. Each of the two calls takes away
  // one of them and leaves the other in place.
  DeviceMemoryManagerConfig off;
  off.vmm = false;
  EXPECT_FALSE(sizeDeviceMemoryManager(off, DeviceMemoryFacts{"cuda", GiB, true, true, 2 * MiB}).vmm);
  EXPECT_FALSE(sizeDeviceMemoryManager({}, DeviceMemoryFacts{"cuda", GiB, false, true, 2 * MiB}).vmm);
}

TEST(HostSizing, DefaultsMetalAndUnsoundValues) {
  struct HostCase {
    const char *api;
    HostMemoryManagerConfig config;
    uint64_t budget;
    uint64_t chunk;
  } cases[] = {
      {"cuda", {}, 16 * GiB, 1374420992},
      {"metal", {}, 0, 0},
      {"cpu", {int64_t(1000), std::nullopt}, 262144, 262144},
      {"cpu", {int64_t(-1), std::nullopt}, 16 * GiB, 1374420992},
      {"cpu", {int64_t(GiB), int64_t(200)}, GiB, GiB},
      {"cpu", {int64_t(GiB), int64_t(0)}, GiB, 0},
      {"cpu", {INT64_MAX, int64_t(100)}, uint64_t(INT64_MAX) + 1, uint64_t(INT64_MAX) + 1},
  };
  for (const HostCase &c : cases) {
    MemoryManagerSizing sizing = sizeHostMemoryManager(c.config, c.api);
    EXPECT_EQ(sizing.budget, c.budget) << c.api;
    EXPECT_EQ(sizing.chunk, c.chunk) << c.api;
  }
}

TEST(ManagerConstruction, AlignmentAndAddressTable) {
  Testing::TestChunkSource device;
  // 64 is the minimum, so 16 and 0 are raised to it, while the larger 256 is kept.
  struct {
    uint64_t given, expected;
  } alignments[] = {{16, 64}, {64, 64}, {256, 256}, {0, 64}};
  for (auto a : alignments) {
    MemoryManager manager(device, 4 * MiB, MiB, a.given, MemorySpace::Device, CacheMissPolicy::AllocateDirectly, {});
    EXPECT_EQ(manager.alignment(), a.expected);
    EXPECT_TRUE(manager.isCaching());
    EXPECT_EQ(manager.addressTableBucketCount(), 1024u);
  }
  // A zero budget turns caching off. The address table then shrinks to one bucket, and the memory
  // information reports zeros.
  MemoryManager disabled(device, 0, 0, 64, MemorySpace::Device, CacheMissPolicy::AllocateDirectly, {});
  EXPECT_FALSE(disabled.isCaching());
  EXPECT_EQ(disabled.addressTableBucketCount(), 1u);
  MemoryInfo info = disabled.getMemoryInfo();
  EXPECT_EQ(info.total, 0u);
  EXPECT_EQ(info.free, 0u);
}

TEST(ManagerConstruction, FirstLogLineIsTheHeader) {
  Testing::TestChunkSource device("cuda", 3);
  ::testing::internal::CaptureStderr();
  // Created with new so that the delete below can run the destructor inside the second capture.
  auto *manager = new MemoryManager(device, 4 * MiB, MiB, 64, MemorySpace::Host, CacheMissPolicy::AllocateDirectly,
                                    {/*log=*/true, false});
  std::string text = ::testing::internal::GetCapturedStderr();
  // The header contains two addresses known only at run time, so the expected text is formatted
  // here with %p. The whole output is compared, so an additional log line would fail the test.
  char header[256];
  std::snprintf(header, sizeof header,
                "##(cuda[3 - host]:%p)##: memory_manager(chunk_size: 1048576 ; max_cache_size: 4194304 ; "
                "free_list: %p)\n",
                static_cast<void *>(manager), static_cast<void *>(&manager->rootFreeList()));
  EXPECT_EQ(text, std::string(header) + "##(cuda[3 - host])##: Memory manager is enabled\n");
  ::testing::internal::CaptureStderr();
  delete manager;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "##(cuda[3 - host])##: destructor\n##(cuda[3 - host])##: [mm:root] Flush all to parent\n");
}

// With 1024 buckets the bucket is the hash modulo 1024: 720020139 leaves 683. The fixed values pin
// the hash itself, so any change to it shows here even if lookups still work.
TEST(AddressTable, BucketsFollowTheIntegerHash) {
  // Values from an independent evaluation of the 64-to-32-bit hash.
  struct {
    uint64_t address;
    uint32_t hash;
    uint32_t bucket;
  } cases[] = {{0, 720020139, 683},
               {1, 357654460, 956},
               {0x1000, 363334632, 1000},
               {0x7f0000000000, 2369468566u, 150},
               {0xdeadbeef00, 1090246794, 138},
               {UINT64_MAX, 532412650, 234}};
  MemoryAddressTable table(1024);
  for (auto c : cases) {
    EXPECT_EQ(MemoryAddressTable::hash(c.address), c.hash);
    EXPECT_EQ(table.bucketOf(c.address), c.bucket);
  }
}

// The newest entry is taken without hashing; every other entry, one behind
// it in the same chain included, by its hash. A taken entry is gone, and the
// table never looks at a descriptor it no longer holds (AddressSanitizer sees
// the deleted one).
TEST(AddressTable, TakeFindsEachBlockWhateverItsAgeAndOnlyOnce) {
  // With only four buckets, the searches below soon find addresses that collide and one that does
  // not.
  MemoryAddressTable table(4);
  // Only the address is set, since the table finds blocks by it.
  auto blockAt = [](uint64_t address) {
    auto block = std::make_unique<BlockDesc>();
    block->ptr_ = address;
    return block;
  };
  // Two addresses sharing a bucket and one in another.
  uint64_t first = 0x100000, sameBucket = first + 0x100, otherBucket = first + 0x100;
  while (table.bucketOf(sameBucket) != table.bucketOf(first))
    sameBucket += 0x100;
  // Ending in a different bucket also guarantees that this address differs from both of the
  // others.
  while (table.bucketOf(otherBucket) == table.bucketOf(first))
    otherBucket += 0x100;
  auto a = blockAt(first), b = blockAt(sameBucket), c = blockAt(otherBucket);
  table.insert(a.get());
  table.insert(b.get());
  table.insert(c.get()); // the newest

  EXPECT_EQ(table.take(first), a.get()); // behind b in its chain
  EXPECT_EQ(table.take(first), nullptr);
  EXPECT_EQ(table.take(otherBucket), c.get());
  // Deletes the block that was the newest entry. If the table still remembered it as newest, the
  // last take(otherBucket) below would read freed memory.
  c.reset();
  EXPECT_EQ(table.take(sameBucket), b.get());
  EXPECT_EQ(table.take(sameBucket), nullptr);
  EXPECT_EQ(table.take(otherBucket), nullptr);

  table.insert(b.get());
  table.insert(a.get()); // the newest, ahead of b
  // Here the newest entry shares the chain with the one wanted, so the take must pass over it and
  // leave it in place for the next call.
  EXPECT_EQ(table.take(sameBucket), b.get());
  EXPECT_EQ(table.take(first), a.get());
  int left = 0;
  // Counting what is left catches an entry that a take returned but did not unlink.
  table.forEach([&](BlockDesc *) { ++left; });
  EXPECT_EQ(left, 0);
}

} // namespace

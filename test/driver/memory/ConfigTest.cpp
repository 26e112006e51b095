//===- test/driver/memory/ConfigTest.cpp - Manager sizes read from configuration -===//
//
// The driver reads its configuration once per process, so each scenario runs
// in a forked child that sets its "device-context." keys through the
// environment before anything reads them, builds a device and reports what
// its managers were given.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "test/support/TestDevice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Q;
using namespace Q::Driver;

namespace {
constexpr uint64_t GiB = uint64_t(1) << 30;

// A row holds the inputs first (environment, api, freeMemory) and then the figures the managers
// must report for them. A null stderrContains is also a check: the child's output must then not
// mention DeviceContext.MemoryManager.
struct Scenario {
  const char *name;
  std::vector<std::pair<const char *, const char *>> environment;
  const char *api;
  uint64_t freeMemory;
  uint64_t budget, chunk;
  bool onlyMode;
  uint64_t hostBudget, hostChunk;
  const char *stderrContains; // or null
};

// Sizes come out as multiples of 262144 bytes, rounded up, so 1000 becomes 262144. By default the
// device budget is 90% of free memory, 72 of 80 GiB. 90% of 1 GiB is 966367641.6, which rounds up
// to 3687 * 262144 = 966524928. A 10% chunk of 72 GiB gives 29492 * 262144 = 7731150848.
// Percentages are held to 0..100: 400 acts as 100, and -3 as 0.
const Scenario scenarios[] = {
    {"Defaults", {}, "cuda", 80 * GiB, 72 * GiB, 72 * GiB, false, 16 * GiB, 1374420992, nullptr},
    {"SizeInBytes",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_SIZE", "1000"}},
     "cuda",
     80 * GiB,
     262144,
     262144,
     false,
     16 * GiB,
     1374420992,
     nullptr},
    {"UnparsableSizeIsUnset",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_SIZE", "abc"}},
     "cuda",
     80 * GiB,
     72 * GiB,
     72 * GiB,
     false,
     16 * GiB,
     1374420992,
     nullptr},
    {"NegativeSizeIsUnset",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_SIZE", "-4096"}},
     "cuda",
     80 * GiB,
     72 * GiB,
     72 * GiB,
     false,
     16 * GiB,
     1374420992,
     nullptr},
    {"SizeAboveFreeMemory",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_SIZE", "2147483648"}},
     "cuda",
     GiB,
     966524928,
     966524928,
     false,
     16 * GiB,
     1374420992,
     "DeviceContext.MemoryManager: Requested maximum memory manager size (2GB) does not fit into available free "
     "memory (1GB), using 90% of all free memory instead.\n"},
    {"PercentZeroDisables",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_SIZE_PERCENT", "0"}},
     "cuda",
     80 * GiB,
     0,
     0,
     false,
     16 * GiB,
     1374420992,
     nullptr},
    {"PercentClamped",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_SIZE_PERCENT", "400"}},
     "cuda",
     80 * GiB,
     80 * GiB,
     80 * GiB,
     false,
     16 * GiB,
     1374420992,
     nullptr},
    {"ChunkPercent",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_CHUNK_PERCENT", "10"}},
     "cuda",
     80 * GiB,
     72 * GiB,
     7731150848,
     false,
     16 * GiB,
     1374420992,
     nullptr},
    {"OnlyMode",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_ONLY", "1"}},
     "cuda",
     80 * GiB,
     72 * GiB,
     72 * GiB,
     true,
     16 * GiB,
     1374420992,
     nullptr},
    {"OnlyModeIgnoredOnCpu",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_ONLY", "1"}},
     "cpu",
     80 * GiB,
     72 * GiB,
     72 * GiB,
     false,
     16 * GiB,
     1374420992,
     nullptr},
    {"HostSize",
     {{"VORLANT_DEVICE_CONTEXT_HOST_MEMORY_MANAGER_SIZE", "1000"}},
     "cuda",
     80 * GiB,
     72 * GiB,
     72 * GiB,
     false,
     262144,
     262144,
     nullptr},
    {"MetalHasNoHostManager", {}, "metal", 80 * GiB, 72 * GiB, 72 * GiB, false, 0, 0, nullptr},
    {"HostChunkPercentClamped",
     {{"VORLANT_DEVICE_CONTEXT_HOST_MEMORY_MANAGER_CHUNK_PERCENT", "-3"}},
     "cuda",
     80 * GiB,
     72 * GiB,
     72 * GiB,
     false,
     16 * GiB,
     0,
     nullptr},
    {"LogStartsWithTheHeader",
     {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_LOG", "true"}},
     "cuda",
     80 * GiB,
     72 * GiB,
     72 * GiB,
     false,
     16 * GiB,
     1374420992,
     ")##: memory_manager(chunk_size: 77309411328 ; max_cache_size: 77309411328 ; free_list: 0x"},
};

/// What a child found wrong, or the empty text.
std::string runScenario(const Scenario &s) {
  // Total memory is set to twice the free memory, which is where the 160GB beside 80GB in the
  // expected log line comes from.
  auto device = RCRef<Testing::TestDevice>::adopt(new Testing::TestDevice(s.api, 2 * s.freeMemory, s.freeMemory));
  MemoryManager &deviceManager = getDeviceMemoryManager(*device);
  // The host manager is dereferenced in every scenario, so the metal row expects a manager whose
  // sizes are zero, not a null pointer.
  MemoryManagerStats d = deviceManager.stats(), h = device->hostMemoryManager->stats();
  std::string wrong;
  // Mismatches are collected as text instead of raised as test failures, because a failure
  // recorded in the forked child would not reach the parent's test results. Booleans are compared
  // as 0 and 1.
  auto check = [&](const char *what, uint64_t got, uint64_t want) {
    if (got != want)
      wrong += std::string(what) + " " + std::to_string(got) + " (expected " + std::to_string(want) + "); ";
  };
  check("device budget", d.maxCacheSize, s.budget);
  check("device chunk", d.chunkSize, s.chunk);
  check("only mode", deviceManager.onlyMode(), s.onlyMode);
  // A budget of zero is what turns caching off, so the expected value follows from the budget and
  // needs no field of its own.
  check("caching", deviceManager.isCaching(), s.budget != 0);
  check("host budget", h.maxCacheSize, s.hostBudget);
  check("host chunk", h.chunkSize, s.hostChunk);
  return wrong;
}

class ConfiguredSizing : public ::testing::TestWithParam<Scenario> {};

// The parent never touches the configuration itself. It drains the child's standard error through
// a pipe, checks the exit status, and then searches the collected text.
TEST_P(ConfiguredSizing, ChildSeesTheFigures) {
  const Scenario &s = GetParam();
  int out[2];
  // The pipe has to exist before the fork so that both processes hold its ends.
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's standard error goes to the pipe; its verdict is the exit
    // status, its findings the last line.
    dup2(out[1], 2);
    close(out[0]);
    // Setting the keys after the fork leaves the parent's environment as it was for the next
    // scenario. The last argument makes the row's value replace an inherited one.
    for (auto &[key, value] : s.environment)
      setenv(key, value, 1);
    std::string wrong = runScenario(s);
    std::fprintf(stderr, "\nverdict: %s\n", wrong.empty() ? "ok" : wrong.c_str());
    std::fflush(stderr);
    // _exit ends the child without running exit handlers or returning into the test runner, which
    // would otherwise carry on with the remaining tests in a second process.
    _exit(wrong.empty() ? 0 : 1);
  }
  // The parent must drop its own write end, or read would never report end of file and the loop
  // below would hang.
  close(out[1]);
  std::string text;
  char chunk[4096];
  // Reading to the end comes before waitpid: a child that filled the pipe would block on writing
  // while the parent waited for it to exit.
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal fails here as well as one that found a mismatch. The collected
  // text, including the verdict line, becomes the failure message.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  if (s.stderrContains)
    EXPECT_NE(text.find(s.stderrContains), std::string::npos) << text;
  else
    EXPECT_EQ(text.find("DeviceContext.MemoryManager"), std::string::npos) << text;
  if (std::string(s.name) == "LogStartsWithTheHeader") {
    // The host manager's header comes first, then the line that caused it.
    EXPECT_EQ(text.rfind("##(cuda[0 - host]:0x", 0), 0u) << text;
    // The host header, the enabling message and the start of the device header must follow one
    // another directly, so this pins their order too.
    EXPECT_NE(text.find("##(cuda[0 - host])##: Memory manager is enabled\n##(cuda[0]:0x"), std::string::npos) << text;
    EXPECT_NE(text.find("##(cuda[0])##: initial memInfo(free: 80GB, total: 160GB)\n"), std::string::npos) << text;
  }
}

// GoogleTest finds this overload through the namespace of Scenario, so it has to stay beside the
// type. Failure messages then show the row's name instead of its raw bytes.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// The child runs no pipe here, so a failure shows only as a nonzero exit status, without saying
// which condition was false.
TEST(ConfiguredDebugChecks, ContextListsGetBandsAndPoisonFromTheConfiguration) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("VORLANT_DEBUG_DEVICE_ALLOCATOR", "poison-all,out-of-bounds", 1);
    setenv("VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_REDZONE_SIZE", "100", 1);
    setenv("VORLANT_DEVICE_CONTEXT_HOST_MEMORY_MANAGER_SIZE", "67108864", 1);
    auto device = RCRef<Testing::TestDevice>::adopt(new Testing::TestDevice("cuda", 128 << 20, 64 << 20));
    RCRef<Testing::TestContext> context = Testing::makeContext(*device);
    // The configured redzone of 100 is reported as 256 by both context lists, while the device
    // manager's root list has none.
    bool ok = context->freeList->redzoneBytes() == 256 && context->hostFreeList->redzoneBytes() == 256 &&
              getDeviceMemoryManager(*device).rootFreeList().redzoneBytes() == 0;
    // A host buffer's bytes are the poison pattern.
    Result<RCRef<DeviceBuffer>> host = context->createHostBuffer(64);
    // Index 63 is the last of the 64 requested bytes. The chain stops at a failed result before it
    // is dereferenced.
    ok = ok && host && reinterpret_cast<const uint8_t *>((*host)->ptr())[63] == 0xFF;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The row's name becomes part of the test name, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Scenarios, ConfiguredSizing, ::testing::ValuesIn(scenarios),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

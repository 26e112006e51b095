//===- test/driver/hip/HIPTablesTest.cpp - The HIP runtime table -===//
//
// Each suite is one process scenario (see CMakeLists.txt).
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

// Checks how getHipRuntimeApi loads the HIP table and what it remembers. The result is kept for
// the life of the process, success and failure alike, so later calls give the same table pointer
// or the same error text. That is why suites needing a different library or failure cannot share a
// process. The call count of hipInit in the fake library is the common evidence of how far a load
// got and how often it ran.
TEST(HipFakeMachine, LoadsOnceWithTheHsaEntries) {
  Result<const HipRuntimeApi *> hip = getHipRuntimeApi();
  ASSERT_TRUE(hip.ok()) << hip.errorText();
  // Both sides are pointers, so this demands the same table object, not an equal copy.
  EXPECT_EQ(*getHipRuntimeApi(), *hip);
  EXPECT_EQ(Fake::callCount("hipInit"), 1u);
  // The casts to const void * let function pointers of different types share one list.
  for (const void *entry : {(const void *)(*hip)->hsa_init, (const void *)(*hip)->hsa_shut_down,
                            (const void *)(*hip)->hsa_iterate_agents, (const void *)(*hip)->hsa_agent_get_info,
                            (const void *)(*hip)->hsa_agent_iterate_isas, (const void *)(*hip)->hsa_isa_get_info_alt})
    EXPECT_NE(entry, nullptr);
  int count = 0;
  EXPECT_EQ((*hip)->hipGetDeviceCount(&count), hipSuccess);
  EXPECT_EQ(count, 1);
}

TEST(HipFakeMachine, CallErrorsAndCounts) {
  // The expected text is compared as a prefix. A status with a known name gives the name and its
  // description, while -7 matches no enumerator and leaves the bare number.
  struct Case {
    hipError_t status;
    const char *expected;
  } cases[] = {
      {hipErrorInvalidValue, "HIP call failed: hipErrorInvalidValue (invalid argument)"},
      {static_cast<hipError_t>(-7), "HIP call failed: -7"},
  };
  for (const Case &c : cases) {
    ErrorText error = XELRT_HIP_CALL_ERROR("createContext", c.status);
    EXPECT_TRUE(llvm::StringRef(error.message()).starts_with(c.expected)) << error.message();
  }
  Result<int32_t> count = getHIPDeviceCount();
  ASSERT_TRUE(count.ok()) << count.errorText();
  EXPECT_EQ(*count, 1);
  ::setenv("HIP_VISIBLE_DEVICES", "", 1);
  // The count goes from 1 to 0 and back to 1, so the variable is read on each call even though the
  // table stays loaded.
  EXPECT_EQ(*getHIPDeviceCount(), 0);
  ::unsetenv("HIP_VISIBLE_DEVICES");
  EXPECT_EQ(*getHIPDeviceCount(), 1);
}

TEST(HipRacingThreads, LoadOnce) {
  // Each thread writes a slot of its own, so the array needs no lock; the joins make the writes
  // visible before they are compared.
  const void *seen[8] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&seen, t] {
      Result<const HipRuntimeApi *> hip = getHipRuntimeApi();
      seen[t] = hip ? *hip : nullptr;
    });
  for (std::thread &thread : threads)
    thread.join();
  for (const void *table : seen) {
    EXPECT_NE(table, nullptr);
    EXPECT_EQ(table, seen[0]);
  }
  EXPECT_EQ(Fake::callCount("hipInit"), 1u);
}

TEST(HipWithoutHsa, LoadsWithTheHsaEntriesNull) {
  Result<const HipRuntimeApi *> hip = getHipRuntimeApi();
  ASSERT_TRUE(hip.ok()) << hip.errorText();
  EXPECT_EQ((*hip)->hsa_init, nullptr);
  EXPECT_EQ((*hip)->hsa_isa_get_info_alt, nullptr);
}

TEST(HsaWithoutIsaInfo, LoadsWithThatEntryNull) {
  Result<const HipRuntimeApi *> hip = getHipRuntimeApi();
  ASSERT_TRUE(hip.ok()) << hip.errorText();
  // One absent HSA symbol leaves its own entry null and does not take this one with it.
  EXPECT_NE((*hip)->hsa_agent_iterate_isas, nullptr);
  EXPECT_EQ((*hip)->hsa_isa_get_info_alt, nullptr);
}

TEST(HipMissingOccupancy, FailsNamingTheEntry) {
  // The second attempt shows that the failure is repeated word for word.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_STREQ(getHipRuntimeApi().errorText(),
                 "Failed to find symbol \"hipModuleOccupancyMaxActiveBlocksPerMultiprocessor\" in \"libamdhip64.so\"");
  // Symbols are resolved before hipInit is called, so a missing one stops the load first.
  EXPECT_EQ(Fake::callCount("hipInit"), 0u);
}

TEST(HipInitFailure, NamesTheStatus) {
  Fake::failAlways("hipInit", hipErrorNoDevice);
  EXPECT_STREQ(getHipRuntimeApi().errorText(),
               "Call to hipInit failed with error code: 100, error name: hipErrorNoDevice, error string: no "
               "ROCm-capable device is detected");
  // hipInit would succeed from here on, yet the old error comes back and the count stays at 1: the
  // failure is remembered and not retried.
  Fake::clearFailures();
  EXPECT_STREQ(getHipRuntimeApi().errorText(),
               "Call to hipInit failed with error code: 100, error name: hipErrorNoDevice, error string: no "
               "ROCm-capable device is detected");
  EXPECT_EQ(Fake::callCount("hipInit"), 1u);
}

TEST(HipNoLibrary, GivesTheLoadersReason) {
  EXPECT_STREQ(getHipRuntimeApi().errorText(),
               "Failed to open library \"libamdhip64.so\": libamdhip64.so: cannot open shared object file: No such "
               "file or directory");
  // Without the library there is no function to name the status, so hipErrorInvalidValue appears
  // as its number, 1.
  ErrorText error = makeHipCallError(1, "f", hipErrorInvalidValue);
  EXPECT_TRUE(llvm::StringRef(error.message()).starts_with("HIP call failed: 1")) << error.message();
}

} // namespace

//===- test/driver/cuda/NeverCalledEntriesTest.cpp - Never-called entries abort -===//
//
// The fake libraries end any process that calls an entry point the library
// resolves but never calls, so such a call cannot pass unnoticed anywhere in
// the suite. Each such entry of the CUDA, NVML and HIP lists, called through
// the library's own table in a child process, kills the child with a line
// naming the entry; an entry the library does call answers as usual.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Q;
using namespace Q::Driver;

namespace {

/// Calls \p entry with every argument value-initialised (null pointers,
/// zeros): the stub must stop before it looks at any of them.
template <typename Result, typename... Parameters> void callWithZeros(Result (*entry)(Parameters...)) {
  (void)entry(Parameters{}...);
}

const CudaDriverApi &cuda() { return **getCudaDriverApi(); }
const NvmlApi &nvml() { return **getNvmlApi(); }
const HipRuntimeApi &hip() { return **getHipRuntimeApi(); }

struct NeverCalledEntry {
  const char *name;
  void (*call)();
};

#define XELRT_NEVER_CALLED_CASE(Name, Table) NeverCalledEntry{#Name, [] { callWithZeros(Table.Name); }},
#define XELRT_CALLED_ENTRY(Name)

const std::vector<NeverCalledEntry> &neverCalledEntries() {
  static const std::vector<NeverCalledEntry> entries = {
#define XELRT_CUDA_Uncalled(Name) XELRT_NEVER_CALLED_CASE(Name, cuda().entries)
#define XELRT_CUDA_Init XELRT_CALLED_ENTRY
#define XELRT_CUDA_Traced XELRT_CALLED_ENTRY
#define XELRT_CUDA_Optional XELRT_CALLED_ENTRY
#define CUDA_DRIVER_ENTRY(Kind, Name, Parameters, Arguments) XELRT_CUDA_##Kind(Name)
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverEntries.def"
#define XELRT_NVML_Uncalled(Name) XELRT_NEVER_CALLED_CASE(Name, nvml().entries)
#define XELRT_NVML_Traced XELRT_CALLED_ENTRY
#define NVML_ENTRY(Kind, ReturnType, Name, Parameters, Arguments) XELRT_NVML_##Kind(Name)
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlEntries.def"
#define HIP_RUNTIME_ENTRY(Name, Parameters)
#define HIP_RUNTIME_UNCALLED_ENTRY(Name, Parameters) XELRT_NEVER_CALLED_CASE(Name, hip())
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeEntries.def"
  };
  return entries;
}

class NeverCalledEntries : public testing::TestWithParam<NeverCalledEntry> {
protected:
  void SetUp() override {
    // The child runs the test afresh (exec), not a fork of a process whose
    // fake machine may already run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(getCudaDriverApi()) << getCudaDriverApi().errorText();
    ASSERT_TRUE(getNvmlApi()) << getNvmlApi().errorText();
    ASSERT_TRUE(getHipRuntimeApi()) << getHipRuntimeApi().errorText();
  }
};

TEST_P(NeverCalledEntries, ACallThroughTheTableEndsTheProcess) {
  const NeverCalledEntry &entry = GetParam();
  EXPECT_DEATH(entry.call(), std::string("fake GPU: never-called entry point ") + entry.name + " was called");
}

INSTANTIATE_TEST_SUITE_P(AllLists, NeverCalledEntries, testing::ValuesIn(neverCalledEntries()),
                         [](const testing::TestParamInfo<NeverCalledEntry> &info) { return info.param.name; });

TEST(NeverCalledEntryLists, EveryListMarksItsNeverCalledEntries) {
  std::vector<std::string> names;
  for (const NeverCalledEntry &entry : neverCalledEntries())
    names.push_back(entry.name);
  // 30 CUDA, 1 NVML and 10 HIP entries; spot checks from each list.
  EXPECT_EQ(names.size(), 41u);
  for (const char *name : {"cuLaunchKernel", "nvmlDeviceGetComputeRunningProcesses_v3", "hipMemsetD32"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST(NeverCalledEntryLists, EntriesTheLibraryCallsAnswerAsUsual) {
  ASSERT_TRUE(getCudaDriverApi()) << getCudaDriverApi().errorText();
  int version = 0;
  EXPECT_EQ(cuda().cuDriverGetVersion(&version), CUDA_SUCCESS);
  EXPECT_GT(version, 0);
  ASSERT_TRUE(getHipRuntimeApi()) << getHipRuntimeApi().errorText();
  int count = 0;
  EXPECT_EQ(hip().hipGetDeviceCount(&count), hipSuccess);
  EXPECT_GT(count, 0);
}

} // namespace

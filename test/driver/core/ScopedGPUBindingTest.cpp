//===- test/driver/core/ScopedGPUBindingTest.cpp - Binding a GPU for a scope -===//
//
// The guard the CUDA and HIP back ends bind with, over a recording binding:
// when it sets the target, and when it gives the previous one back.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/ScopedGPUBinding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/// A thread's current handle and the calls made on it; 0 is none.
struct Recorder {
  int current = 0;
  int failingSet = -1; // setCurrent of this handle fails, changing nothing
  mutable std::vector<std::string> calls;
};

struct RecordedBinding {
  using Api = Recorder;
  using Handle = int;
  using Status = int;
  static constexpr Handle None = 0;
  static constexpr Status Success = 0;
  static bool isSet(Handle handle) { return handle != None; }
  static void getCurrent(const Api &api, Handle *handle) {
    api.calls.push_back("get");
    *handle = api.current;
  }
  static Status setCurrent(const Api &api, Handle handle) {
    api.calls.push_back("set " + std::to_string(handle));
    if (handle == api.failingSet)
      return 7;
    const_cast<Recorder &>(api).current = handle;
    return Success;
  }
};

using Scope = Q::Driver::ScopedGPUBinding<RecordedBinding>;

TEST(ScopedGPUBinding, WhenItBindsAndWhatItGivesBack) {
  struct Case {
    const char *label;
    int before;
    int target;
    int failingSet;
    int statusInside;
    int currentInside;
    std::vector<std::string> calls;
    int after;
  };
  const Case cases[] = {
      {"another current: bound, then given back", 2, 5, -1, 0, 5, {"get", "set 5", "get", "set 2"}, 2},
      {"the target current: nothing set", 5, 5, -1, 0, 5, {"get"}, 5},
      {"none current: bound and left", 0, 5, -1, 0, 5, {"get", "set 5"}, 5},
      {"a failed bind: nothing given back", 2, 5, 5, 7, 2, {"get", "set 5"}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Recorder recorder;
    recorder.current = c.before;
    recorder.failingSet = c.failingSet;
    {
      Scope scope(recorder, c.target);
      EXPECT_EQ(scope.status(), c.statusInside);
      EXPECT_EQ(recorder.current, c.currentInside);
    }
    EXPECT_EQ(recorder.calls, c.calls);
    EXPECT_EQ(recorder.current, c.after);
  }
}

} // namespace

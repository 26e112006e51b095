//===- test/driver/cpu/DeviceCreationTest.cpp - Devices and contexts by API name ---===//
//
// On this machine there is no GPU library: CUDA and HIP fail as they do
// without their vendor libraries, and fake device plug-ins stand for the
// sibling library's. The accelerator architecture is computed once per
// process, so each of its scenarios runs in a re-executed child.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceCreation.h"
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "platform/corvel/CorvelRuntime.h"
#include "platform/plugins/DevicePlugins.h"
#include "test/support/FakeDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace Q;
using namespace Q::Driver;

namespace {

// Adds the hint carried by errors about a bad device id. Errors about an unknown API name or a
// missing GPU library are compared without it.
std::string driverText(const std::string &message) { return message + DeviceSyncModeHint; }

// Plug-ins and the virtual device mode are state shared by the whole process, so each test starts
// with no test plug-ins and virtual mode off. Plug-ins are cleared again afterwards, so that tests
// not using this fixture do not inherit them.
class DeviceCreation : public testing::Test {
protected:
  void SetUp() override {
    Plugin::clearTestPlugins();
    Corvel::setVirtualDeviceMode(false);
  }
  void TearDown() override { Plugin::clearTestPlugins(); }
};

TEST_F(DeviceCreation, GetOrCreateCachesOneContextPerDevice) {
  Result<RCRef<DeviceContext>> first = DeviceContext::getOrCreate("cpu", 0);
  Result<RCRef<DeviceContext>> second = DeviceContext::getOrCreate("cpu", 0);
  ASSERT_TRUE(first.ok()) << first.errorText();
  ASSERT_TRUE(second.ok()) << second.errorText();
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->device().api(), "cpu");

  // Bypasses the cache: create gives a new context each time, but both contexts sit on the one
  // shared CPU device.
  Result<RCRef<DeviceContext>> uncached = DeviceContext::create("cpu", 0);
  ASSERT_TRUE(uncached.ok());
  EXPECT_NE(uncached->get(), first->get());
  EXPECT_EQ(&(*uncached)->device(), &(*first)->device()) << "one CPU device per process";
}

TEST_F(DeviceCreation, ConcurrentFirstRequestsShareOneContext) {
  // "cpu" with a plug-in id beyond the CPU's own would be refused; a plug-in
  // API gives a key no other test uses.
  Plugin::registerTestPlugin({"race",
                              1,
                              [](int id) -> Result<RCRef<Device>> {
                                // The creator makes a new device on every call, so the threads can
                                // agree on one context only through the cache, not through a
                                // shared device. The call to adopt takes over the reference the
                                // new object starts with.
                                return RCRef<Device>::adopt(new Testing::FakeDevice("racer", id, "race"));
                              },
                              nullptr,
                              {}});
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed. The pointers are compared, never dereferenced.
  DeviceContext *seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Result<RCRef<DeviceContext>> context = DeviceContext::getOrCreate("race", 0);
      // A failed ASSERT returns from this lambda only. The thread's slot then stays null and the
      // test continues to the joins.
      ASSERT_TRUE(context.ok()) << context.errorText();
      seen[i] = context->get();
    });
  for (std::thread &t : threads)
    t.join();
  for (DeviceContext *context : seen)
    EXPECT_EQ(context, seen[0]);
}

TEST_F(DeviceCreation, RefusalTexts) {
  // The library errors are taken from the creators themselves, since their text depends on how
  // loading fails on this machine. They are then expected unchanged for "cuda" and "hip", and
  // embedded in the combined "gpu" message.
  Result<RCRef<Device>> cudaMissing = createCUDADevice(0);
  Result<RCRef<Device>> hipMissing = createHIPDevice(0);
  // The cases also fix the order of the checks. A negative id is refused before the CUDA library
  // matters, and "hip" with id 2 gives the same library error as id 0. API names are case
  // sensitive, so "CPU" is unknown.
  struct Case {
    const char *api;
    int id;
    std::string error;
  } cases[] = {
      {"cpu", 1, driverText("Device(api: cpu, id: 1) is not available. Maximum number of supported devices is 1.")},
      {"cpu", -3, driverText("Device id must be positive. Got -3")},
      {"cuda", -1, driverText("Device id must be positive. Got -1")},
      {"gpu", 0,
       std::string("No supported \"gpu\" device available.\n  CUDA information: ") + cudaMissing.errorText() +
           "\n  HIP information:  " + hipMissing.errorText() + "\n  Metal information: "},
      {"cuda", 0, cudaMissing.errorText()},
      {"hip", 2, hipMissing.errorText()},
      {"foo", 0, "Unsupported device api: \"foo\""},
      {"", 0, "Unsupported device api: \"\""},
      {"CPU", 0, "Unsupported device api: \"CPU\""},
  };
  for (const Case &c : cases) {
    Result<RCRef<Device>> device = Device::create(c.api, c.id);
    EXPECT_EQ(std::string(device.errorText()), c.error) << c.api << " " << c.id;
    // The context path must pass on the device error word for word.
    Result<RCRef<DeviceContext>> context = DeviceContext::getOrCreate(c.api, c.id);
    EXPECT_EQ(std::string(context.errorText()), c.error) << c.api << " " << c.id;
  }
}

// Counting never reports an error here: an unknown API such as "foo" simply has 0 devices, like a
// known one whose library is missing.
TEST_F(DeviceCreation, CountsWithoutGpuLibraries) {
  struct Case {
    const char *api;
    int32_t count;
  } cases[] = {{"cpu", 1}, {"gpu", 0}, {"cuda", 0}, {"hip", 0}, {"metal", 0}, {"foo", 0}};
  for (const Case &c : cases)
    EXPECT_EQ(Device::numberOfDevices(c.api), c.count) << c.api;
}

// The caller owns the returned pointer and must hand it to RCRef's adopt. The API is separate from
// the name because a device may report an API other than the one its plug-in is registered under.
Testing::FakeDevice *makePluginDevice(llvm::StringRef name, int id, llvm::StringRef api) {
  return new Testing::FakeDevice(name, id, api);
}

TEST_F(DeviceCreation, APluginServingCpuIsAskedFirst) {
  Plugin::registerTestPlugin(
      {"cpu",
       2,
       [](int id) -> Result<RCRef<Device>> { return RCRef<Device>::adopt(makePluginDevice("plug-in cpu", id, "cpu")); },
       nullptr,
       {}});
  // The plug-in's count of 2 replaces the built-in count of 1, so id 1 becomes valid and the upper
  // limit in the refusal for id 2 changes with it.
  EXPECT_EQ(Device::numberOfDevices("cpu"), 2);
  Result<RCRef<Device>> device = Device::create("cpu", 1);
  ASSERT_TRUE(device.ok()) << device.errorText();
  EXPECT_EQ((*device)->name(), "plug-in cpu");
  EXPECT_EQ((*device)->id(), 1);
  EXPECT_EQ(std::string(Device::create("cpu", 2).errorText()),
            driverText("Device(api: cpu, id: 2) is not available. Maximum number of supported devices is 2."));
}

TEST_F(DeviceCreation, PluginDevicesAndTheirErrors) {
  Plugin::registerTestPlugin({"npu",
                              3,
                              [](int id) -> Result<RCRef<Device>> {
                                // Id 2 is within the count of 3, so the request reaches this
                                // creator and the error comes from the plug-in, not from the range
                                // check.
                                if (id == 2)
                                  return Result<RCRef<Device>>::error("npu 2 is asleep");
                                return RCRef<Device>::adopt(makePluginDevice("npu", id, "npu"));
                              },
                              nullptr,
                              {}});
  EXPECT_EQ(Device::numberOfDevices("npu"), 3);
  Result<RCRef<Device>> device = Device::create("npu", 1);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ((*device)->api(), "npu");
  // The plug-in's own text comes back without the driver hint.
  EXPECT_STREQ(Device::create("npu", 2).errorText(), "npu 2 is asleep");

  // Plug-in contexts are cached under the device's API too.
  Result<RCRef<DeviceContext>> first = DeviceContext::getOrCreate("npu", 0);
  Result<RCRef<DeviceContext>> second = DeviceContext::getOrCreate("npu", 0);
  Result<RCRef<DeviceContext>> other = DeviceContext::getOrCreate("npu", 1);
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_NE(first->get(), other->get());
}

TEST_F(DeviceCreation, GpuFallsThroughToAPluginAndDropsItsError) {
  Plugin::registerTestPlugin({"gpu",
                              1,
                              [](int id) -> Result<RCRef<Device>> {
                                // Registered for "gpu" but reporting the API "plug", so the test
                                // can tell the requested name from the device's own.
                                return RCRef<Device>::adopt(makePluginDevice("plug-in gpu", id, "plug"));
                              },
                              nullptr,
                              {}});
  Result<RCRef<Device>> device = Device::create("gpu", 0);
  ASSERT_TRUE(device.ok()) << device.errorText();
  EXPECT_EQ((*device)->name(), "plug-in gpu");
  // Cached under the created device's API, not the requested name.
  Result<RCRef<DeviceContext>> viaGpu = DeviceContext::getOrCreate("gpu", 0);
  // Fails although a context for a "plug" device was just made: the requested name must first lead
  // to a device, and the cache does not stand in for that step.
  Result<RCRef<DeviceContext>> viaPlug = DeviceContext::getOrCreate("plug", 0);
  ASSERT_TRUE(viaGpu.ok());
  EXPECT_EQ((*viaGpu)->device().api(), "plug");
  EXPECT_FALSE(viaPlug.ok()) << "no plug-in serves the name \"plug\" itself";

  // The working plug-in has to go before one that fails is registered for the same name.
  Plugin::clearTestPlugins();
  Plugin::registerTestPlugin(
      {"gpu",
       1,
       [](int) -> Result<RCRef<Device>> { return Result<RCRef<Device>>::error("plug-in says no"); },
       nullptr,
       {}});
  Result<RCRef<Device>> refused = Device::create("gpu", 0);
  // When the plug-in fails too, the caller gets the combined CUDA, HIP and Metal message, with the
  // plug-in's text left out.
  EXPECT_NE(std::string(refused.errorText()).find("No supported \"gpu\" device available."), std::string::npos);
  EXPECT_EQ(std::string(refused.errorText()).find("plug-in says no"), std::string::npos);
}

/// A plug-in device that is incompatible, or whose first context fails.
class PickyDevice final : public Testing::FakeDevice {
public:
  PickyDevice(int id, bool compatible, std::atomic<int> *contextAttempts)
      : FakeDevice("picky", id, "picky"), compatible(compatible), contextAttempts(contextAttempts) {}
  Result<void> isCompatible() override {
    return compatible ? Result<void>::success() : Result<void>::error("driver too old for picky");
  }
  Result<RCRef<DeviceContext>> createContext() override {
    // fetch_add returns the value before the increment, so only the first attempt sees 0 and
    // fails; later ones build a normal fake context.
    if (contextAttempts->fetch_add(1) == 0)
      return Result<RCRef<DeviceContext>>::error("first context fails");
    return FakeDevice::createContext();
  }
  bool compatible;
  // Not owned. The count lives outside the device because each request may create a new
  // PickyDevice, and a counter inside it would start at 0 again.
  std::atomic<int> *contextAttempts;
};

TEST_F(DeviceCreation, FailuresAreReturnedAndNothingIsCached) {
  // Static, so the creator lambda can use it without capturing anything.
  static std::atomic<int> attempts{0};
  Plugin::registerTestPlugin(
      {"picky",
       2,
       [](int id) -> Result<RCRef<Device>> { return RCRef<Device>::adopt(new PickyDevice(id, id == 0, &attempts)); },
       nullptr,
       {}});
  // Only id 0 is built as compatible, so id 1 must be refused by the compatibility check, both
  // with and without the cache.
  EXPECT_STREQ(DeviceContext::create("picky", 1).errorText(), "driver too old for picky");
  EXPECT_STREQ(DeviceContext::getOrCreate("picky", 1).errorText(), "driver too old for picky");
  EXPECT_EQ(attempts.load(), 0) << "no context is made for an incompatible device";

  EXPECT_STREQ(DeviceContext::getOrCreate("picky", 0).errorText(), "first context fails");
  Result<RCRef<DeviceContext>> second = DeviceContext::getOrCreate("picky", 0);
  Result<RCRef<DeviceContext>> third = DeviceContext::getOrCreate("picky", 0);
  ASSERT_TRUE(second.ok()) << second.errorText();
  EXPECT_EQ(second->get(), third->get());
  // One attempt failed and one succeeded; the third request came from the cache. A cached failure
  // would have left the count at 1, and an uncached success would have raised it to 3.
  EXPECT_EQ(attempts.load(), 2);
}

// "gpu" has its own value, "cpu" takes the CPU device's allocation alignment, and other names such
// as "cuda" fall back to 16. The free function must agree with the static method.
TEST_F(DeviceCreation, PreferredAlignment) {
  EXPECT_EQ(Device::preferredAlignment("gpu"), 256u);
  EXPECT_EQ(getPreferredAlignment("gpu"), 256u);
  EXPECT_EQ(Device::preferredAlignment("foo"), 16u);
  EXPECT_EQ(Device::preferredAlignment("cuda"), 16u);
  Result<RCRef<CpuDevice>> cpu = CpuDevice::get(0);
  EXPECT_EQ(Device::preferredAlignment("cpu"), (*cpu)->allocationAlignment());
  EXPECT_EQ(getPreferredAlignment("cpu"), (*cpu)->allocationAlignment());
}

TEST_F(DeviceCreation, VirtualCpuTarget) {
  EXPECT_EQ(getVirtualCpuTarget(), "");
  setVirtualCpuTarget("znver4");
  EXPECT_EQ(getVirtualCpuTarget(), "znver4");
  // Null clears the target and reads back as an empty string, which also restores the state that
  // the first check of this test relies on.
  setVirtualCpuTarget(nullptr);
  EXPECT_EQ(getVirtualCpuTarget(), "");
}

/// Runs \p scenario in a re-executed child; the child exits 0 when the
/// architecture it computed is \p expected, else prints it and exits 1.
void expectArchInChild(const std::function<void()> &scenario, const std::string &expected) {
  // In this style GoogleTest starts the test program afresh for the child instead of only forking,
  // so an architecture already computed in the parent is not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        scenario();
        std::string arch = Device::getAcceleratorArchOrEmpty();
        bool stable = Device::getAcceleratorArchOrEmpty() == arch;
        Corvel::setVirtualDeviceMode(true, "cuda", 1, "sm_90"); // too late to matter
        stable = stable && Device::getAcceleratorArchOrEmpty() == arch;
        std::fprintf(stderr, "arch=[%s] stable=%d\n", arch.c_str(), int(stable));
        std::exit(arch == expected && stable ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(AcceleratorArch, EmptyWithoutAnyAccelerator) {
  expectArchInChild([] { Corvel::setVirtualDeviceMode(false); }, "");
}

TEST(AcceleratorArch, FromTheVirtualDevice) {
  // The prefix is a vendor name for some APIs: "hip" becomes "amdgpu" and "cuda" becomes "nvidia".
  // "metal" and the unknown "npu" keep their own names.
  struct Case {
    const char *api, *arch, *expected;
  } cases[] = {{"hip", "gfx942", "amdgpu:gfx942"},
               {"cuda", "sm_90", "nvidia:sm_90"},
               {"metal", "apple-m3", "metal:apple-m3"},
               {"npu", "x1", "npu:x1"}};
  // Each case gets its own child, since one process could only ever report the first architecture.
  // Capturing the case by reference works because the scenario runs before expectArchInChild
  // returns.
  for (const Case &c : cases)
    expectArchInChild([&] { Corvel::setVirtualDeviceMode(true, c.api, 1, c.arch); }, c.expected);
}

TEST(AcceleratorArch, FromAPlugin) {
  // The prefix comes from the plug-in's architecture pair, "acme" and "x2", not from its API name
  // "npu". Both callbacks are null, so the answer has to be found without creating a device.
  expectArchInChild(
      [] {
        Corvel::setVirtualDeviceMode(false);
        Plugin::registerTestPlugin({"npu", 1, nullptr, nullptr, {"acme", "x2"}});
      },
      "acme:x2");
}

} // namespace

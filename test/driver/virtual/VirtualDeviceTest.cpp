//===- test/driver/virtual/VirtualDeviceTest.cpp - Compile-only virtual devices --------===//
//
// The runtime stand-in's virtual-device mode is switched on and off per test;
// the devices must answer what a compiler asks and refuse the rest with their
// texts.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "TAVRIK/lib/Driver/DeviceContext/Virtual/VirtualDeviceContext.h"
#include "platform/corvel/CorvelRuntime.h"
#include "test/support/FakeDriver.h"

#include <gtest/gtest.h>

using namespace Q;
using namespace Q::Driver;

namespace {

// Refusals by the device, context and stream carry DeviceSyncModeHint behind the message, so the
// exact comparisons need the same suffix. The setup and name errors in the last test are compared
// without it.
std::string driverText(const std::string &message) { return message + DeviceSyncModeHint; }

// The ull suffix makes the shift 64-bit: 192 * 2^30 = 206158430208 bytes, which a 32-bit int could
// not hold.
constexpr uint64_t GiB192 = 192ull << 30;

// The mode belongs to no device or context, so each test of this fixture switches it on for two
// hip devices of architecture gfx942 and off again. GoogleTest runs TearDown after a failed ASSERT
// too, so an early return from a test body does not leave the mode on for later tests.
class VirtualMode : public testing::Test {
protected:
  void SetUp() override { Corvel::setVirtualDeviceMode(true, "hip", 2, "gfx942"); }
  void TearDown() override { Corvel::setVirtualDeviceMode(false); }
};

TEST_F(VirtualMode, TwoHipGpusOf192GiBThatRefuseAllocation) {
  EXPECT_EQ(Device::numberOfDevices("gpu"), 2);
  for (int id = 0; id < 2; ++id) {
    Result<RCRef<Device>> device = Device::create("gpu", id);
    ASSERT_TRUE(device.ok()) << device.errorText();
    Device &gpu = **device;
    EXPECT_EQ(gpu.api(), "hip");
    EXPECT_EQ(gpu.name(), "VirtualGPU-" + std::to_string(id));
    EXPECT_EQ(gpu.id(), id);
    // Each device counts itself alone, although numberOfDevices reports two.
    EXPECT_EQ(gpu.deviceCount(), 1);
    EXPECT_STREQ(*gpu.archName(), "gfx942");
    Result<MemoryInfo> memory = gpu.getMemoryInfo();
    ASSERT_TRUE(memory.ok());
    EXPECT_EQ(memory->total, GiB192);
    EXPECT_EQ(memory->free, GiB192);
    // Starts at a value other than zero, so the check after the refused chunkAlloc notices a write
    // to the output even if that write only clears it.
    uint64_t address = 7;
    EXPECT_STREQ(gpu.chunkAlloc(&address, 1024, false).errorText(),
                 driverText("VirtualDevice does not support memory allocation").c_str());
    EXPECT_EQ(address, 7u);

    Result<RCRef<DeviceContext>> context = gpu.createContext();
    ASSERT_TRUE(context.ok());
    Result<MemoryInfo> contextMemory = (*context)->getDeviceMemoryInfo();
    EXPECT_EQ(contextMemory->total, GiB192);
    EXPECT_EQ(contextMemory->free, GiB192);
    EXPECT_STREQ((*context)->memAlloc(&address, 1024, AllocationKind::Device).errorText(),
                 driverText("VirtualDevice does not support memory allocation").c_str());
    // Buffers from the free lists meet the device's refusal.
    Result<RCRef<DeviceBuffer>> buffer = (*context)->enqueueCreateBuffer(1024);
    // memAlloc above is asked directly and its text must match in full. Here the request goes
    // through buffer creation, so the refusal is only searched for inside the error text and the
    // wording around it may differ.
    ASSERT_FALSE(buffer.ok());
    EXPECT_NE(std::string(buffer.errorText()).find("VirtualDevice does not support memory allocation"),
              std::string::npos)
        << buffer.errorText();
  }
  // Every GPU name gives a virtual device, without checking the id.
  for (const char *api : {"cuda", "hip", "gpu"}) {
    // Id -1 lies outside the two configured devices and still works. The name is the prefix plus
    // the number, "VirtualGPU-" and "-1", hence the double dash.
    Result<RCRef<Device>> device = Device::create(api, -1);
    ASSERT_TRUE(device.ok()) << api;
    EXPECT_EQ((*device)->name(), "VirtualGPU--1");
  }
  // The CPU is still the CPU.
  Result<RCRef<Device>> cpu = Device::create("cpu", 0);
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ((*cpu)->api(), "cpu");
}

TEST_F(VirtualMode, ContextsAreCachedUnderTheVirtualApi) {
  Result<RCRef<DeviceContext>> viaGpu = DeviceContext::getOrCreate("gpu", 1);
  Result<RCRef<DeviceContext>> viaHip = DeviceContext::getOrCreate("hip", 1);
  ASSERT_TRUE(viaGpu.ok() && viaHip.ok());
  // Both results are still held here, so equal pointers mean one shared context and not an address
  // used again after a release. A cache keyed by the name as asked for would give two.
  EXPECT_EQ(viaGpu->get(), viaHip->get());
  EXPECT_EQ((*viaGpu)->device().name(), "VirtualGPU-1");
}

TEST_F(VirtualMode, DeviceRefusals) {
  Result<RCRef<Device>> created = Device::create("gpu", 0);
  ASSERT_TRUE(created.ok());
  Device &gpu = **created;
  EXPECT_TRUE(gpu.isCompatible().ok());
  EXPECT_TRUE(gpu.checkHealth().ok());
  EXPECT_FALSE(*gpu.canAccess(gpu));
  EXPECT_STREQ(gpu.computeCapability().errorText(),
               driverText("VirtualDevice does not support compute capability").c_str());
  DLPackDevice dl = gpu.dlDevice(true);
  EXPECT_EQ(dl.deviceType, 0);
  EXPECT_EQ(dl.deviceId, 0);
  EXPECT_STREQ(gpu.getApiVersion().errorText(),
               driverText("HIPCompilationDevice does not have access to HIP runtime in compile-only mode").c_str());
  EXPECT_STREQ(gpu.getDriverVersion().errorText(),
               driverText("HIPCompilationDevice does not have access to HIP driver in compile-only mode").c_str());
  // The initialisers make all the calls while the array is built, before the first comparison.
  // takeError() reduces results of different value types to Result<void>, so they fit one column;
  // the operation name tells which row failed.
  struct Case {
    const char *operation;
    Result<void> result;
    const char *text;
  } cases[] = {
      {"getAttribute", gpu.getAttribute(DeviceAttribute::WARP_SIZE).takeError(),
       "VirtualDevice does not support getAttribute"},
      {"getPciBusId", gpu.getPciBusId().takeError(), "VirtualDevice does not support getPciBusId"},
      {"chunkFree", gpu.chunkFree(0, false), "VirtualDevice does not support memory deallocation"},
      {"getCurrentDriverContext", gpu.getCurrentDriverContext().takeError(),
       "VirtualDevice does not have a driver context"},
      {"setCurrentDriverContext", gpu.setCurrentDriverContext(1),
       "VirtualDevice does not support setting driver context"},
  };
  for (Case &c : cases)
    EXPECT_STREQ(c.result.errorText(), driverText(c.text).c_str()) << c.operation;
}

TEST_F(VirtualMode, ContextAndStreamRefusals) {
  Result<RCRef<DeviceContext>> created = DeviceContext::create("gpu", 0);
  ASSERT_TRUE(created.ok());
  DeviceContext &context = **created;
  // The virtual context refuses to make events and buffers, so the ones needed as arguments come
  // from a fake context. The buffer is borrowed, null and zero bytes long, so there is no memory
  // behind it to give back.
  auto fakeRef = RCRef<Testing::FakeContext>::adopt(new Testing::FakeContext());
  Testing::FakeContext &fake = *fakeRef;
  Result<RCRef<DeviceEvent>> fakeEvent = fake.enqueueEvent();
  RCRef<DeviceBuffer> buffer = fake.createBufferOwning(nullptr, 0, Ownership::Borrowed);
  uint64_t address = 0;
  unsigned char bytes[4];

  EXPECT_TRUE(context.synchronize().ok());
  EXPECT_EQ(context.driverContext(), 0u);
  Result<RCRef<DeviceStream>> stream = context.defaultStream();
  Result<RCRef<DeviceStream>> created2 = context.createStream(0);
  ASSERT_TRUE(stream.ok() && created2.ok());
  EXPECT_NE(stream->get(), created2->get());
  EXPECT_TRUE((*stream)->synchronize().ok());
  // Recording and waiting for an existing event succeed on the stream, whereas the table below
  // expects the context to refuse events, and the stream to refuse making a new one.
  EXPECT_TRUE((*stream)->eventRecord(**fakeEvent).ok());
  EXPECT_TRUE((*stream)->waitEvent(**fakeEvent, 0).ok());
  EXPECT_TRUE((*stream)->enqueueWaitForEvent(**fakeEvent).ok());
  EXPECT_EQ((*stream)->nativeHandle(), 0u);

  // Same scheme as in DeviceRefusals: the calls run while the table is filled. Their arguments are
  // placeholders, such as address 0 or, for memFree, 8, because only the refusal is under test.
  struct Case {
    const char *operation;
    Result<void> result;
    const char *text;
  } cases[] = {
      {"enqueueCopyToDevice", context.enqueueCopyToDevice(0, bytes, 4),
       "VirtualDevice does not support memory operations"},
      {"enqueueCopyFromDevice", context.enqueueCopyFromDevice(bytes, 0, 4),
       "VirtualDevice does not support memory operations"},
      {"enqueueSetMemory", context.enqueueSetMemory(0, 4, 0, 1), "VirtualDevice does not support memory operations"},
      {"loadFunction", context.loadFunction("m", "f", "", 0, "", 0).takeError(),
       "VirtualDevice does not support function loading"},
      {"enqueueEvent", context.enqueueEvent().takeError(), "VirtualDevice does not support events"},
      {"enqueueEvent(event)", context.enqueueEvent(**fakeEvent), "VirtualDevice does not support events"},
      {"enqueueWaitFor(event)", context.enqueueWaitFor(**fakeEvent), "VirtualDevice does not support events"},
      {"enqueueWaitFor(context)", context.enqueueWaitFor(fake), "VirtualDevice does not support events"},
      {"startTimer", context.startTimer().takeError(), "VirtualDevice does not support timers"},
      {"memAlloc", context.memAlloc(&address, 8, AllocationKind::PinnedHost),
       "VirtualDevice does not support memory allocation"},
      {"memFree", context.memFree(8, AllocationKind::Device), "VirtualDevice does not support memory deallocation"},
      {"memCopyDtoD", context.memCopyDtoD(*buffer, *buffer, 0, 0, false),
       "VirtualDevice does not support memory operations"},
      {"memmapFileImpl", context.memmapFileImpl("/etc/hostname").takeError(),
       "VirtualDevice does not support memory mapping"},
      {"stream enqueueEvent", (*stream)->enqueueEvent().takeError(), "VirtualDevice does not support events"},
  };
  for (Case &c : cases)
    EXPECT_STREQ(c.result.errorText(), driverText(c.text).c_str()) << c.operation;
}

// Has no fixture, so it sets the mode before each step and switches it off itself at the end. Only
// EXPECT is used: an ASSERT that returned early would skip that last call and leave the mode on.
TEST(VirtualModeSetup, MissingOrUnusableSettings) {
  struct Case {
    const char *api, *arch;
    std::string error;
  } cases[] = {
      {"", "gfx942",
       "Virtual device API not set. Call setVirtualDeviceAPI() with target API (e.g., 'cuda', 'hip', 'metal') "
       "before creating virtual devices."},
      {"hip", "",
       "Virtual device target architecture not set. Call setVirtualDeviceTargetArch() with target GPU "
       "architecture (e.g., 'sm_80', 'sm_90') before creating virtual devices."},
      {"metal", "apple-m3",
       "Metal virtual device mode not yet implemented. Only CUDA is currently supported in compile-only mode."},
      {"rocm", "gfx90a", "Unknown virtual device API: rocm"},
  };
  for (const Case &c : cases) {
    Corvel::setVirtualDeviceMode(true, c.api, 1, c.arch);
    // The name asked for is "metal" in each row while the expected text follows the row's
    // settings, so it is the mode and not the name that selects the error.
    EXPECT_EQ(std::string(Device::create("metal", 0).errorText()), c.error) << c.api << " " << c.arch;
  }
  // The CUDA compilation device needs no vendor library to be made.
  Corvel::setVirtualDeviceMode(true, "cuda", 1, "sm_90");
  // The name "metal" succeeds here because the mode's API is cuda; with metal as the mode's API
  // the same call failed above.
  EXPECT_TRUE(Device::create("metal", 0).ok());
  // Only the GPU names are virtual: other names go their usual way.
  Corvel::setVirtualDeviceMode(true, "hip", 1, "gfx942");
  EXPECT_STREQ(Device::create("npu", 0).errorText(), "Unsupported device api: \"npu\"");
  // The count answers for "gpu" alone, even outside the mode.
  Corvel::setVirtualDeviceMode(false, "", 3, "");
  // Three is the count passed one line up, with the mode itself off; "hip" is not answered from it
  // and gives 0.
  EXPECT_EQ(Device::numberOfDevices("gpu"), 3);
  EXPECT_EQ(Device::numberOfDevices("hip"), 0);
  Corvel::setVirtualDeviceMode(false);
}

} // namespace

//===- test/driver/cuda/CUDADeviceTest.cpp - CUDA devices on the fake machine -===//
//
// Devices are made once per ordinal and process, so each suite runs as its
// own process (see CMakeLists.txt) on the machine its first lines configure.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "test/driver/gpu-common/Contains.h"
#include "test/driver/gpu-common/GPUDeviceTests.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace Q::Testing {
// The default machine's two H100s.
INSTANTIATE_TEST_SUITE_P(Cuda, GPUDeviceTest,
                         testing::Values(GPUDeviceApi{"cuda", "CUDA", 2, "CUDA_ERROR_INVALID_VALUE",
                                                      "cuMemPoolSetAccess", createGPUDevice<Driver::CUDADevice>,
                                                      [] {}}));
} // namespace Q::Testing

namespace {

// Describes one fake GPU. Memory is always 16 GiB with 15 GiB free, and whatever is not set keeps
// the fake's defaults; the health tests add throttling and ECC errors afterwards. Compute
// capability 8 and 9 stands for 8.9, which the device reports as sm_89.
Fake::Gpu gpu(const char *name, int major, int minor, unsigned bus) {
  Fake::Gpu g;
  g.name = name;
  g.computeMajor = major;
  g.computeMinor = minor;
  g.pciBus = bus;
  g.totalMemory = 16ull << 30;
  g.freeMemory = 15ull << 30;
  return g;
}

using Q::Testing::contains;

// For tests in which creation has to succeed. The result only holds a pointer, so the reference
// stays valid after it is gone: the device lives in its ordinal's slot, and asking again gives the
// same object.
CUDADevice &device(int32_t ordinal) {
  Result<CUDADevice *> created = CUDADevice::create(ordinal);
  EXPECT_TRUE(created) << created.errorText();
  return **created;
}

// The default machine: two H100s (9.0) at PCI buses 0x18 and 0x38.
TEST(CudaDevice, AnswersFromTheMachine) {
  CUDADevice &first = device(0);
  CUDADevice &second = device(1);
  EXPECT_EQ(&first, &device(0)) << "one device per ordinal";
  EXPECT_EQ(first.name(), "Fake NVIDIA H100 80GB HBM3");
  EXPECT_EQ(first.api(), "cuda");
  // Compute capability 9.0 becomes 90, and the architecture name carries an "a" suffix here,
  // unlike sm_89 further down.
  EXPECT_STREQ(*first.archName(), "sm_90a");
  EXPECT_EQ(*first.computeCapability(), 90);
  EXPECT_EQ(first.requestedAlignment(), 512u);
  EXPECT_EQ(first.totalMemoryAtCreation(), 80ull << 30);
  EXPECT_EQ(first.freeMemoryAtCreation(), 79ull << 30);
  // The bus number appears in hexadecimal: 0x18 is written as 18.
  EXPECT_EQ(*first.getPciBusId(), "00000000:18:00.0");
  EXPECT_EQ(*second.getPciBusId(), "00000000:38:00.0");
  // CUDA encodes versions as major * 1000 + minor * 10, so 13000 is 13.0.
  EXPECT_EQ(*first.getApiVersion(), 13000);
  EXPECT_EQ((*first.getDriverVersion())->toString(), "580.65.06");
  EXPECT_EQ(*first.getDriverVersion(), *second.getDriverVersion()) << "one record for every CUDA device";
  EXPECT_TRUE(first.isCompatible()) << first.isCompatible().errorText();
  EXPECT_EQ(first.deviceCount(), 2);
  EXPECT_FALSE(first.supportsMulticast());
  EXPECT_TRUE(first.supportsVmm());
  EXPECT_EQ(*first.vmmGranularity(), 2u << 20);
  // DLPack's device types: 2 is CUDA memory and 3 is host memory pinned by CUDA. The host kind
  // reports id 0 even for the second GPU.
  EXPECT_EQ(first.dlDevice(false).deviceType, 2);
  EXPECT_EQ(second.dlDevice(false).deviceId, 1);
  EXPECT_EQ(second.dlDevice(true).deviceType, 3);
  EXPECT_EQ(second.dlDevice(true).deviceId, 0);
  Result<MemoryInfo> memory = first.getMemoryInfo();
  ASSERT_TRUE(memory) << memory.errorText();
  EXPECT_EQ(memory->total, 80ull << 30);
}

TEST(CudaDevice, OperationsBindThePrimaryContextAndGiveBackTheCallers) {
  CUDADevice &first = device(0);
  CUDADevice &second = device(1);
  // Uses a new thread because this one may already have a context current from an earlier test.
  std::thread([&] {
    // A thread without a current context keeps the target current.
    ASSERT_TRUE(first.getMemoryInfo());
    EXPECT_EQ(*first.getCurrentDriverContext(), reinterpret_cast<uint64_t>(first.primaryContext()));
    // One with another context current gets it back.
    ASSERT_TRUE(second.getMemoryInfo());
    // The query on the second device bound that device's context for its own duration. Had it not
    // been undone, the second context would be current here.
    EXPECT_EQ(*first.getCurrentDriverContext(), reinterpret_cast<uint64_t>(first.primaryContext()));
  }).join();
}

TEST(CudaDevice, EventCacheIsLastInFirstOut) {
  CUDADevice &first = device(0);
  // The driver creates events in the current context, so one must be bound before the cache has to
  // make any.
  ASSERT_TRUE(first.setCurrentDriverContext(reinterpret_cast<uint64_t>(first.primaryContext())));
  CUevent a = *first.eventCachePop(true), b = *first.eventCachePop(true);
  EXPECT_NE(a, b);
  first.eventCachePush(a);
  first.eventCachePush(b);
  Fake::clearCallLog();
  // Passing false asks for an event that did not come from the cache, even though two are waiting
  // there.
  CUevent fresh = *first.eventCachePop(false);
  EXPECT_EQ(Fake::callCount("cuEventCreate"), 1u) << "not allowed never takes a cached event";
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, b);
  EXPECT_EQ(*first.eventCachePop(true), b);
  EXPECT_EQ(*first.eventCachePop(true), a);
  // Still the one call made for the fresh event; both pops were served by the cache.
  EXPECT_EQ(Fake::callCount("cuEventCreate"), 1u);
  // Popped events belong to the caller. Giving all three back leaves them idle for reuse, and the
  // next test's limit counts them.
  first.eventCachePush(a);
  first.eventCachePush(b);
  first.eventCachePush(fresh);
}

TEST(CudaDevice, ThreadsShareOneDevicePerOrdinalAndItsEventCache) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector is read after the joins, so no lock is
  // needed.
  std::vector<CUDADevice *> seen(8, nullptr);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &seen] {
      // Even threads ask for device 0 and odd ones for device 1, so four threads compete to create
      // each device.
      Result<CUDADevice *> created = CUDADevice::create(t % 2);
      ASSERT_TRUE(created);
      seen[t] = *created;
      CUDADevice &device = **created;
      ASSERT_TRUE(device.setCurrentDriverContext(reinterpret_cast<uint64_t>(device.primaryContext())));
      for (int round = 0; round < 50; ++round) {
        Result<CUevent> event = device.eventCachePop(true);
        ASSERT_TRUE(event) << event.errorText();
        device.eventCachePush(*event);
        ASSERT_TRUE(device.getMemoryInfo());
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  // Threads 0 and 1 are the references for their ordinals: thread 5, for example, must have seen
  // the same device as thread 1.
  for (int t = 2; t < 8; ++t)
    EXPECT_EQ(seen[t], seen[t % 2]);
  // At most eight events are out at once, one per thread, and three may be idle from the test
  // before. Without reuse the 8 * 50 rounds could leave 400.
  EXPECT_LE(Fake::liveHandles("cuda-event"), 8 + 3) << "idle events are reused";
}

// Two different GPUs; CUDA_VISIBLE_DEVICES=1 is set by the test's entry.
TEST(CudaVisibleDevices, NvmlFactsFollowThePciIdentity) {
  Fake::Machine machine;
  machine.nvidia = {gpu("Fake_A100", 8, 0, 0x17), gpu("Fake_L40S", 8, 9, 0x65)};
  // The machine must be in place before the first count or creation, because devices are made once
  // and then kept.
  Fake::configure(machine);
  EXPECT_EQ(*getCUDADeviceCount(), 1);
  // CUDA's ordinal 0 is the GPU that NVML lists at index 1. Looking it up in NVML by ordinal would
  // give the A100's name and bus, so the match has to go by PCI bus.
  CUDADevice &only = device(0);
  EXPECT_EQ(only.name(), "Fake_L40S");
  EXPECT_STREQ(*only.archName(), "sm_89");
  EXPECT_EQ(*only.getPciBusId(), "00000000:65:00.0");
  // Only one GPU is visible, so ordinal 1 is refused although the machine has two.
  EXPECT_FALSE(CUDADevice::create(1));
  Result<std::string> firstArch = getFirstCUDAArchName();
  ASSERT_TRUE(firstArch) << firstArch.errorText();
  EXPECT_EQ(*firstArch, "sm_89") << "the first visible GPU, not NVML's first";
}

// CUDA_VISIBLE_DEVICES=0 at the first count; the list grows afterwards.
TEST(CudaVisibleDevices, TheSlotsBoundTheOrdinalAfterTheListChanges) {
  EXPECT_EQ(*getCUDADeviceCount(), 1);
  ASSERT_TRUE(CUDADevice::create(0));
  ::setenv("CUDA_VISIBLE_DEVICES", "0,1", 1);
  // The count follows the changed variable, but the number of device slots was fixed earlier.
  // Ordinal 1 is within the new count and outside the slots, and must be an error.
  EXPECT_EQ(*getCUDADeviceCount(), 2);
  Result<RCRef<Device>> past = Device::create("cuda", 1);
  ASSERT_FALSE(past);
  EXPECT_TRUE(contains(past.errorText(), "CUDA device 1 does not exist: 1 device(s) available")) << past.errorText();
}

TEST(CudaHealth, RefusalsAndWhatIsNotJudged) {
  Fake::Machine machine;
  machine.nvidia = {gpu("Hot", 9, 0, 1), gpu("Cool", 9, 0, 2), gpu("Worn", 9, 0, 3), gpu("NoEcc", 9, 0, 4)};
  machine.nvidia[0].throttleReasons = 0x40 | 0x80 | 0x1; // hardware thermal, power brake and idle
  machine.nvidia[1].throttleReasons = 0x20 | 0x4;        // software thermal and power cap: not judged
  machine.nvidia[2].uncorrectableEccErrors = 3;
  machine.nvidia[3].uncorrectableEccErrors = 3;
  Fake::configure(machine);

  Result<CUDADevice *> hot = CUDADevice::create(0);
  // Of the three bits set, the two hardware ones refuse the device and appear in the text; idle
  // does not.
  ASSERT_FALSE(hot);
  EXPECT_TRUE(contains(hot.errorText(), "GPU 0 (Hot) is hardware-throttled: [HW Thermal Slowdown] [HW Power Brake]. "
                                        "Set VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true to bypass."))
      << hot.errorText();
  Fake::clearCallLog();
  // The refusal came after the device had been stored, so a second call finds it in its slot and
  // returns it without asking NVML again.
  Result<CUDADevice *> again = CUDADevice::create(0);
  EXPECT_TRUE(again) << "a refused device is returned unchecked later";
  EXPECT_EQ(Fake::callCount("nvmlDeviceGetCurrentClocksThrottleReasons"), 0u);

  EXPECT_TRUE(CUDADevice::create(1)) << CUDADevice::create(1).errorText();
  Result<CUDADevice *> worn = CUDADevice::create(2);
  ASSERT_FALSE(worn);
  EXPECT_TRUE(contains(worn.errorText(), "GPU 2 (Worn) has 3 uncorrectable ECC error(s).")) << worn.errorText();
  // A GPU without ECC answers "not supported": its count is not judged.
  Fake::failNext("nvmlDeviceGetTotalEccErrors", 3);
  // The injected answer replaces the three errors configured for this GPU, so creation succeeds
  // where the one before it was refused.
  Result<CUDADevice *> noEcc = CUDADevice::create(3);
  EXPECT_TRUE(noEcc) << noEcc.errorText();
}

// VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true is set by the test's entry.
TEST(CudaHealthDisabled, NoQueryIsMade) {
  Fake::Machine machine;
  machine.nvidia = {gpu("Hot", 9, 0, 1)};
  machine.nvidia[0].throttleReasons = 0x40;
  Fake::configure(machine);
  // A hardware throttle bit is enough to refuse a device in the test above; here it is accepted,
  // and neither health query is even sent.
  EXPECT_TRUE(CUDADevice::create(0));
  EXPECT_EQ(Fake::callCount("nvmlDeviceGetCurrentClocksThrottleReasons"), 0u);
  EXPECT_EQ(Fake::callCount("nvmlDeviceGetTotalEccErrors"), 0u);
}

TEST(CudaCompatibility, ArchitectureFloorAndDriverVersion) {
  Fake::Machine machine;
  // The first GPU is below the architecture floor of 75. The second is above it, so its refusal
  // can only come from the driver version.
  machine.nvidia = {gpu("Old", 7, 0, 1), gpu("New", 12, 0, 2)};
  // By CUDA's encoding 12080 is 12.8, which is how the message below prints it.
  machine.cudaVersion = 12080;
  machine.driverVersion = "570.86.10";
  Fake::configure(machine);
  CUDADevice &old = device(0);
  CUDADevice &recent = device(1);
  EXPECT_STREQ(*recent.archName(), "sm_120a");
  Result<void> floor = old.isCompatible();
  ASSERT_FALSE(floor);
  EXPECT_TRUE(contains(floor.errorText(), "Only NVIDIA Turing (sm_75) architectures or higher are supported. Your "
                                          "GPU has compute capability 70. For older hardware, set "
                                          "VORLANT_NVPTX_COMPILER_PATH"))
      << floor.errorText();
  Result<void> driver = recent.isCompatible();
  ASSERT_FALSE(driver);
  EXPECT_TRUE(contains(driver.errorText(), "Your current NVIDIA GPU driver version is not supported.\n  Required: "
                                           "driver version >= 580 (CUDA >= 13.0)\n  Detected: 570.86.10 (CUDA 12.8)"
                                           "\n\nTo run on an older driver"))
      << driver.errorText();
  ::setenv("VORLANT_NVPTX_COMPILER_PATH", "", 1);
  EXPECT_TRUE(old.isCompatible()) << "set, even empty, skips every check";
  EXPECT_TRUE(recent.isCompatible());
  ::unsetenv("VORLANT_NVPTX_COMPILER_PATH");
}

TEST(CudaCreationFailures, EachStepFailsCleanlyAndLeavesTheSlotEmpty) {
  struct Case {
    const char *entry;
    int status;
    const char *text;
  };
  // Each entry names a driver or NVML call used during creation, the status it returns and a piece
  // of the expected error text.
  const Case cases[] = {
      {"cuDeviceGet", 101, "CUDA_ERROR_INVALID_DEVICE"},
      {"cuDeviceGetAttribute", 1, "CUDA_ERROR_INVALID_VALUE"},
      {"nvmlDeviceGetPciInfo_v3", 999, "NVML: Unable to find the GPU at PCI bus id 00000000:18:00.0"},
      {"nvmlDeviceGetName", 2, "NVML call failed: Invalid Argument"},
      {"nvmlDeviceGetMemoryInfo", 999, "NVML: Unable to get memory info"},
      {"nvmlDeviceGetCudaComputeCapability", 999, "NVML call failed: Unknown Error"},
      {"cuDevicePrimaryCtxRetain", 2, "CUDA_ERROR_OUT_OF_MEMORY"},
  };
  for (const Case &c : cases) {
    // Fails every call of the entry, so the step cannot succeed through a later call.
    Fake::failAlways(c.entry, c.status);
    Result<CUDADevice *> created = CUDADevice::create(0);
    // Cleared before the assertions, so that a failing assertion does not leave the fault in
    // place.
    Fake::clearFailures();
    ASSERT_FALSE(created) << c.entry;
    EXPECT_TRUE(contains(created.errorText(), c.text)) << c.entry << ": " << created.errorText();
    // A context retained before the failing step must have been released again.
    EXPECT_EQ(Fake::liveHandles("cuda-primary-context"), 0) << c.entry;
  }
  // A unified-memory GPU: NVML has no memory figures, the system has.
  Fake::failNext("nvmlDeviceGetMemoryInfo", 3);
  // Uses the ordinal that has just failed seven times. Success shows that no failed creation was
  // kept in the slot, unlike a device refused for its health.
  CUDADevice &unified = device(0);
  uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // The total falls back to the machine's physical memory: the number of pages times the page
  // size.
  EXPECT_EQ(unified.totalMemoryAtCreation(), static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * page);
  // The one successful creation holds the one primary context; the failed attempts added none.
  EXPECT_EQ(Fake::liveHandles("cuda-primary-context"), 1);
}

} // namespace

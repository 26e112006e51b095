//===- test/driver/cpu/CpuDeviceTest.cpp - The host as a device ---------------------===//
//
// The CPU device's answers, its memory figures against /proc, raw chunks, and
// the options of the runtime CPU device read from the environment.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "test/driver/cpu/MemTotal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/resource.h>

using namespace Q;
using namespace Q::Driver;

// The null-chunk test asks for more memory than exists; under AddressSanitizer
// and ThreadSanitizer the allocator must then answer null, as malloc does,
// instead of aborting.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

using Q::Testing::memTotalFromProc;

namespace {

// Builds the expected text for errors that end with DeviceSyncModeHint. Errors without that
// suffix, such as the one from archName, are compared with a plain string instead.
std::string driverText(const std::string &message) { return message + DeviceSyncModeHint; }

// Uses EXPECT because GoogleTest's fatal ASSERT macros need a function returning void, and this
// one returns the device.
RCRef<CpuDevice> cpuDevice() {
  Result<RCRef<CpuDevice>> device = CpuDevice::get(0);
  EXPECT_TRUE(device.ok()) << device.errorText();
  return device.takeValue();
}

// Linux reports ru_maxrss in kilobytes, so 2048 becomes 2097152 bytes. The figure is a high-water
// mark: it can grow between two calls but does not shrink when memory is freed.
uint64_t peakResidentBytes() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_maxrss) * 1024;
}

TEST(CpuDevice, OnlyIdZeroAndAlwaysTheSameObject) {
  Result<RCRef<CpuDevice>> one = CpuDevice::get(1);
  EXPECT_STREQ(one.errorText(), driverText("CPU device only supports id == 0.").c_str());
  RCRef<CpuDevice> first = cpuDevice(), second = cpuDevice();
  EXPECT_EQ(first.get(), second.get());
}

TEST(CpuDevice, AnswersAsTheHost) {
  RCRef<CpuDevice> device = cpuDevice();
  EXPECT_EQ(device->api(), "cpu");
  EXPECT_EQ(device->name(), "cpu");
  EXPECT_EQ(device->id(), 0);
  EXPECT_EQ(*device->getApiVersion(), 0);
  Result<const DriverVersion *> version = device->getDriverVersion();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ((*version)->toString(), "0.0.0");
  EXPECT_EQ((*version)->major, 0);
  EXPECT_TRUE(device->isCompatible().ok());
  EXPECT_TRUE(device->checkHealth().ok());
  EXPECT_EQ(*device->computeCapability(), 0);
  // Peer access is denied even when the peer is the device itself.
  EXPECT_FALSE(*device->canAccess(*device));
  EXPECT_EQ(*device->getAttribute(DeviceAttribute::CPU_NUM_WORKER_THREADS), 0);
  EXPECT_STREQ(device->getPciBusId().errorText(), driverText("PCI bus address not available for CPU devices").c_str());
  EXPECT_EQ(device->deviceCount(), 1);
  EXPECT_FALSE(device->supportsVmm());
  EXPECT_FALSE(device->prefersVmm());
  EXPECT_EQ(*device->getCurrentDriverContext(), 0u);
  // A nonzero context handle is accepted, although the getter above reports 0.
  EXPECT_TRUE(device->setCurrentDriverContext(5).ok());
  // Host and device views must agree: in DLPack, device type 1 is the CPU, so the flag makes no
  // difference here.
  for (bool host : {false, true}) {
    DLPackDevice dl = device->dlDevice(host);
    EXPECT_EQ(dl.deviceType, 1);
    EXPECT_EQ(dl.deviceId, 0);
  }
  // This error has no driver hint after it, so driverText would not match.
  EXPECT_STREQ(device->archName().errorText(), "Not implemented for device: cpu");
}

TEST(CpuDevice, MemoryIsPhysicalMemoryLessThePeakResidentSet) {
  RCRef<CpuDevice> device = cpuDevice();
  // The peak may rise while getMemoryInfo runs, so it is sampled on both sides and free is checked
  // against a range. With a total of 1000 and peaks of 100 before and 120 after, free must lie
  // between 880 and 900. An exact comparison would fail whenever the query itself raised the peak.
  uint64_t peakBefore = peakResidentBytes();
  Result<MemoryInfo> info = device->getMemoryInfo();
  uint64_t peakAfter = peakResidentBytes();
  ASSERT_TRUE(info.ok()) << info.errorText();
  EXPECT_EQ(info->total, memTotalFromProc());
  EXPECT_LE(info->free, info->total - peakBefore);
  EXPECT_GE(info->free, info->total - peakAfter);
}

TEST(CpuDevice, ChunksComeFromTheRuntimeAllocator) {
  RCRef<CpuDevice> device = cpuDevice();
  uint64_t address = 0;
  ASSERT_TRUE(device->chunkAlloc(&address, 4096, false).ok());
  ASSERT_NE(address, 0u);
  // Writes the whole chunk, then reads its last byte, to show that all 4096 bytes are usable and
  // not just the address.
  std::memset(reinterpret_cast<void *>(address), 0x5A, 4096);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(address)[4095], 0x5A);
  EXPECT_TRUE(device->chunkFree(address, false).ok());
}

TEST(CpuDevice, ANullChunkIsAnErrorNotAddressZero) {
  RCRef<CpuDevice> device = cpuDevice();
  // A recognisable nonzero value, so the last check can tell that a failed allocation leaves the
  // output untouched rather than storing 0.
  uint64_t address = 12345;
  // More than any address space holds: the allocator answers null.
  Result<void> refused = device->chunkAlloc(&address, uint64_t(1) << 62, true);
  EXPECT_STREQ(refused.errorText(), driverText("Memory allocation failed").c_str());
  EXPECT_EQ(address, 12345u);
}

/// Sets (value) or unsets (none) one variable for a scope.
class EnvVar {
public:
  // The old value is copied into a string before set runs, because setenv or unsetenv may
  // invalidate the pointer that getenv returned.
  EnvVar(const char *name, std::optional<std::string> value) : name(name) {
    if (const char *old = std::getenv(name))
      saved = old;
    set(value);
  }
  // Puts back the earlier value, or removes the variable if it did not exist before.
  ~EnvVar() { set(saved); }

private:
  void set(const std::optional<std::string> &value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char *name;
  // None means the variable was unset, which is kept apart from being set to an empty string.
  std::optional<std::string> saved;
};

TEST(CpuDeviceOptions, BusyWaitFromTheEnvironment) {
  // The whole text must be a number: "12x", " 7", "1.5" and the empty string all give the default
  // of 200, the same as unset. Zero and negative values are kept as they are, and 9000000000 does
  // not fit in 32 bits, so it shows that the value is held in 64.
  struct Case {
    std::optional<std::string> text;
    int64_t micros;
  } cases[] = {
      {std::nullopt, 200}, {"50", 50}, {"-3", -3},  {"0", 0},     {"abc", 200},
      {"12x", 200},        {"", 200},  {" 7", 200}, {"1.5", 200}, {"9000000000", 9000000000},
  };
  for (const Case &c : cases) {
    // Lives for one iteration, so each case is undone before the next one starts.
    EnvVar busyWait("VORLANT_THREAD_BUSY_WAIT_US", c.text);
    EXPECT_EQ(makeCPUDeviceOptions().busyWaitMicros, c.micros) << (c.text ? '"' + *c.text + '"' : "unset");
  }
}

TEST(CpuDeviceOptions, AffinityFromTheEnvironment) {
  // Of these texts, "1", "true" and "ON" switch affinity on. Anything else listed, including
  // "yes", counts as off rather than as an error.
  struct Case {
    std::optional<std::string> text;
    uint8_t enabled;
  } cases[] = {{std::nullopt, 0}, {"1", 1}, {"true", 1}, {"ON", 1}, {"0", 0}, {"no", 0}, {"", 0}, {"yes", 0}};
  for (const Case &c : cases) {
    EnvVar affinity("VORLANT_ENABLE_AFFINITY", c.text);
    EXPECT_EQ(makeCPUDeviceOptions().enableAffinity, c.enabled) << (c.text ? '"' + *c.text + '"' : "unset");
  }
}

TEST(CpuDeviceOptions, EveryOtherFieldAsTheRuntimeExpects) {
  // Both variables are unset first so that settings in the developer's shell cannot affect the
  // options.
  EnvVar busyWait("VORLANT_THREAD_BUSY_WAIT_US", std::nullopt);
  EnvVar affinity("VORLANT_ENABLE_AFFINITY", std::nullopt);
  Corvel::CPUDeviceOptions options = makeCPUDeviceOptions();
  EXPECT_EQ(options.numWorkers, 0u);
  EXPECT_EQ(options.numBlockingWorkers, 0u);
  EXPECT_EQ(options.profileFileName, "");
  EXPECT_EQ(options.pinnedCore, -1);
  EXPECT_EQ(options.enableWorkStealing, 1);
  EXPECT_EQ(options.threadNamePrefix, "Qvoz Thread");
  const uint8_t flags[4] = {0, 1, 0, 0};
  // The four flag bytes are compared as memory, since EXPECT_EQ on two arrays would compare their
  // addresses.
  EXPECT_EQ(std::memcmp(options.schedulingFlags, flags, 4), 0);
  EXPECT_EQ(options.schedulingPolicy, 1u);
  EXPECT_EQ(options.useHugePages, 0);
  EXPECT_EQ(options.reserved124, 0u);
  EXPECT_EQ(options.reserved128, 0u);
}

} // namespace

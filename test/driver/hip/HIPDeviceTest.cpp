//===- test/driver/hip/HIPDeviceTest.cpp - HIP devices on the fake machine -===//
//
// Devices are made once per ordinal and process, so each suite runs as its
// own process (see CMakeLists.txt) on the machine its first lines configure.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceAttribute.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUToolProcess.h"
#include "test/driver/cuda/GPUTestSupport.h"
#include "test/driver/gpu-common/Contains.h"
#include "test/driver/gpu-common/GPUDeviceTests.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

// The default 64 GiB GPU reports 63 GiB free, which is why the 192 GiB one is later expected to
// show 191. The subtraction is unsigned, so pass at least 1 GiB. Feature settings may follow the
// processor in isa after a colon.
Fake::Gpu amd(const char *name, const char *isa, unsigned bus, uint64_t memory = 64ull << 30) {
  Fake::Gpu g;
  g.name = name;
  g.isa = isa;
  g.pciBus = bus;
  g.totalMemory = memory;
  g.freeMemory = memory - (1ull << 30);
  return g;
}

using Q::Testing::contains;

// Returns a value, so it cannot use ASSERT macros, which need a void function. Call it only with
// an ordinal that the configured machine shows, because the result is dereferenced even after a
// recorded failure.
HIPDevice &device(int32_t ordinal) {
  Result<HIPDevice *> created = HIPDevice::create(ordinal);
  EXPECT_TRUE(created) << created.errorText();
  return **created;
}

// The current device belongs to the calling thread, so tests call this inside the thread they
// check. Starting at -1 keeps a call that wrote nothing from looking like device 0.
int currentHipDevice() {
  int current = -1;
  EXPECT_EQ((*getHipRuntimeApi())->hipGetDevice(&current), hipSuccess);
  return current;
}

/// Three GPUs: one whose runtime reports no name, one whose processor has
/// feature settings, one whose name fills the runtime's buffer.
Fake::Machine threeGpus() {
  Fake::Machine machine = Fake::defaultMachine(); // its NVIDIA GPUs too
  // The three sizes differ (192, the default 64, and 24 GiB), so a total read from the wrong GPU
  // shows up in the tests.
  machine.amd = {amd("", "gfx942", 0x85, 192ull << 30), amd("Fake AMD Instinct MI250X", "gfx90a:sramecc+:xnack-", 0x0c),
                 amd("", "gfx1100", 0x03, 24ull << 30)};
  // 300 characters is more than the 256 that the name test expects back, so the cut is exercised.
  machine.amd[2].name = std::string(300, 'N');
  return machine;
}

} // namespace

namespace Q::Testing {
// The shared suite is named without a qualifier because the macro pastes the name into
// identifiers, hence the reopened namespace. The 3 must match the number of AMD GPUs in
// threeGpus(). The machine comes in as a function, so registering the suite configures nothing.
INSTANTIATE_TEST_SUITE_P(Hip, GPUDeviceTest,
                         testing::Values(GPUDeviceApi{"hip", "HIP", 3, "hipErrorInvalidValue", "hipMemPoolSetAccess",
                                                      createGPUDevice<Driver::HIPDevice>,
                                                      [] { FakeGpu::configure(threeGpus()); }}));
} // namespace Q::Testing

namespace {

TEST(HipDevice, AnswersFromTheMachine) {
  Fake::configure(threeGpus());
  HIPDevice &first = device(0);
  HIPDevice &second = device(1);
  HIPDevice &third = device(2);
  EXPECT_EQ(&first, &device(0)) << "one device per ordinal";
  EXPECT_EQ(first.api(), "hip");
  EXPECT_EQ(first.name(), "AMD: gfx942") << "an empty runtime name";
  EXPECT_EQ(second.name(), "Fake AMD Instinct MI250X");
  EXPECT_EQ(third.name(), std::string(256, 'N')) << "the name ends within the runtime's buffer";
  EXPECT_STREQ(*first.archName(), "gfx942");
  EXPECT_STREQ(*second.archName(), "gfx90a") << "the whole processor, without feature settings";
  EXPECT_STREQ(*third.archName(), "gfx1100");
  // The expected values fit ten times the major version plus the minor one: gfx942 gives 9 * 10 +
  // 4 = 94, and gfx1100 gives 11 * 10 + 0 = 110.
  EXPECT_EQ(*first.computeCapability(), 94);
  EXPECT_EQ(*second.computeCapability(), 90);
  EXPECT_EQ(*third.computeCapability(), 110);
  EXPECT_EQ(first.requestedAlignment(), 256u);
  EXPECT_EQ(first.totalMemoryAtCreation(), 192ull << 30);
  EXPECT_EQ(first.freeMemoryAtCreation(), 191ull << 30);
  EXPECT_EQ(third.totalMemoryAtCreation(), 24ull << 30) << "the totals of the GPU, not the thread's current one";
  EXPECT_EQ(*first.getPciBusId(), "0000:85:00.0");
  EXPECT_EQ(*second.getPciBusId(), "0000:0c:00.0");
  // This comes from the default machine and reads as 6.3.42134 in the encoding used by the
  // compatibility cases below. It is above the 6.3.30000 minimum, which isCompatible() needs a few
  // lines further on.
  EXPECT_EQ(*first.getApiVersion(), 60342134);
  EXPECT_EQ((*first.getDriverVersion())->toString(), "0.0.0");
  EXPECT_EQ(*first.getDriverVersion(), *third.getDriverVersion()) << "one record for every HIP device";
  EXPECT_TRUE(first.isCompatible()) << first.isCompatible().errorText();
  EXPECT_EQ(first.deviceCount(), 3);
  EXPECT_FALSE(first.supportsMulticast());
  EXPECT_FALSE(first.prefersVmm());
  EXPECT_TRUE(first.supportsVmm());
  EXPECT_EQ(*first.vmmGranularity(), 2u << 20);
  Result<MemoryInfo> graph = first.getGraphMemoryInfo();
  ASSERT_TRUE(graph);
  // One sum checks both fields: graph memory is reported as zero, and the query itself still
  // succeeds.
  EXPECT_EQ(graph->total + graph->free, 0u);
  EXPECT_EQ(first.dlDevice(false).deviceType, 10);
  // With false the id is the ordinal. With true the device type changes and the id is 0, even for
  // ordinal 2.
  EXPECT_EQ(third.dlDevice(false).deviceId, 2);
  EXPECT_EQ(third.dlDevice(true).deviceType, 11);
  EXPECT_EQ(third.dlDevice(true).deviceId, 0);
  Result<MemoryInfo> memory = third.getMemoryInfo();
  ASSERT_TRUE(memory) << memory.errorText();
  EXPECT_EQ(memory->total, 24ull << 30);
  EXPECT_EQ(Fake::liveHandles("hsa-session"), 0) << "every architecture query shuts HSA down";
  EXPECT_EQ(currentHipDevice(), 0) << "creation gives the thread's current device back";
}

TEST(HipDevice, DriverContextsAreOffsetOrdinals) {
  Fake::configure(threeGpus());
  HIPDevice &first = device(0);
  // A new thread starts with device 0 current, and whatever it binds ends with it, so the main
  // thread's current device is untouched. The ASSERT macros inside leave only the lambda.
  std::thread([&] {
    EXPECT_EQ(*first.getCurrentDriverContext(), 332819u);
    // A handle is 332819 plus the ordinal, so 332821 selects device 2.
    ASSERT_TRUE(first.setCurrentDriverContext(332821));
    EXPECT_EQ(currentHipDevice(), 2);
    EXPECT_EQ(*first.getCurrentDriverContext(), 332821u);
    // The refused handles are zero, the value just below the offset, and the offset plus 2^32. The
    // last would become a valid handle for device 0 if it were cut to 32 bits before the range
    // check.
    for (uint64_t foreign : {uint64_t(0), uint64_t(332818), uint64_t(332819) + (uint64_t(1) << 32)}) {
      Result<void> refused = first.setCurrentDriverContext(foreign);
      ASSERT_FALSE(refused) << foreign;
      EXPECT_TRUE(contains(refused.errorText(), "Not a HIP driver context handle")) << refused.errorText();
    }
    EXPECT_EQ(currentHipDevice(), 2) << "a refused handle changes nothing";
    // The handle has a valid form but names ordinal 7, which this machine lacks. It passes the
    // handle check, and the error comes from the runtime instead.
    Result<void> missing = first.setCurrentDriverContext(332819 + 7);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(contains(missing.errorText(), "hipErrorInvalidDevice")) << missing.errorText();
  }).join();
}

TEST(HipDevice, OperationsBindTheDeviceAndGiveBackTheCallers) {
  Fake::configure(threeGpus());
  HIPDevice &third = device(2);
  std::thread([&] {
    ASSERT_EQ(currentHipDevice(), 0);
    ASSERT_TRUE(third.getMemoryInfo());
    EXPECT_EQ(currentHipDevice(), 0);
    // A runtime that gives no current device: nothing is restored, and the
    // bound device stays current.
    Fake::clearCallLog();
    // The failure hits the query for the caller's device inside getMemoryInfo(). The one
    // hipSetDevice counted below is then the bind to device 2; a restore would make it two.
    Fake::failNext("hipGetDevice", hipErrorInvalidValue);
    ASSERT_TRUE(third.getMemoryInfo());
    EXPECT_EQ(Fake::callCount("hipSetDevice"), 1u) << "a previous device of -1 is never restored";
    EXPECT_EQ(currentHipDevice(), 2);
    // A failed bind fails the operation.
    ASSERT_TRUE(device(0).setCurrentDriverContext(HIPDevice::ContextHandleOffset));
    // The thread was put back on device 0 just above, so the operation has to bind device 2 again.
    // Arm the failure only after that reset, or the reset's own bind would use it up.
    Fake::failNext("hipSetDevice", hipErrorInvalidDevice);
    Result<MemoryInfo> unbound = third.getMemoryInfo();
    ASSERT_FALSE(unbound);
    EXPECT_TRUE(contains(unbound.errorText(), "HIP call failed: hipErrorInvalidDevice (invalid device ordinal)"))
        << unbound.errorText();
  }).join();
}

TEST(HipDevice, AChunkBeyondTheMemoryIsARuntimeError) {
  Fake::configure(threeGpus());
  HIPDevice &second = device(1);
  uint64_t address = 0;
  // 1 TiB is asked of a GPU with 64 GiB, so the request fails for lack of memory and needs no
  // injected failure.
  Result<void> tooBig = second.chunkAlloc(&address, 1ull << 40, false);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(contains(tooBig.errorText(), "hipErrorOutOfMemory")) << tooBig.errorText();
}

TEST(HipDevice, TheAccessListCoversEveryPeerAndIsBuiltOnce) {
  Fake::configure(threeGpus());
  HIPDevice &first = device(0);
  uint64_t granularity = *first.vmmGranularity();
  // The first round builds the list and asks about devices 1 and 2; the second reuses it and asks
  // nothing. A test in the same process that maps memory on device 0 earlier would make the first
  // count 0.
  for (size_t asked : {2u, 0u}) {
    Result<uint64_t> address = first.vmmAddressReserve(granularity);
    ASSERT_TRUE(address) << address.errorText();
    Result<uint64_t> handle = first.vmmCreate(granularity);
    ASSERT_TRUE(handle) << handle.errorText();
    // Cleared after the reservation and the creation, so the count covers the mapping alone.
    Fake::clearCallLog();
    ASSERT_TRUE(first.vmmMapAndSetAccess(*address, granularity, *handle));
    EXPECT_EQ(Fake::callCount("hipDeviceCanAccessPeer"), asked) << "the list asks about each other GPU once";
    // The mapping goes first, then the memory handle and the address range it joined, so the
    // second round starts with nothing left over.
    EXPECT_TRUE(first.vmmUnmap(*address, granularity));
    EXPECT_TRUE(first.vmmRelease(*handle));
    EXPECT_TRUE(first.vmmAddressFree(*address, granularity));
  }
}

TEST(HipDevice, ACudaDeviceIsNoPeer) {
  Fake::configure(threeGpus());
  HIPDevice &first = device(0);
  // A CUDA device (the default machine's NVIDIA GPUs sit beside) is no peer.
  Result<RCRef<Device>> cuda = Device::create("cuda", 1);
  ASSERT_TRUE(cuda) << cuda.errorText();
  // Both the query and the enabling call must refuse the foreign device by themselves, as either
  // can be reached without the other.
  Result<bool> asked = first.canAccess(**cuda);
  ASSERT_FALSE(asked);
  EXPECT_TRUE(llvm::StringRef(asked.errorText()).starts_with("Peer is not a HIP device")) << asked.errorText();
  Result<void> enabled = first.enablePeerAccessImpl(**cuda);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(contains(enabled.errorText(), "Peer is not a HIP device")) << enabled.errorText();
}

TEST(HipDevice, ThreadsShareOneDevicePerOrdinal) {
  Fake::configure(threeGpus());
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. The slots are read after the joins.
  std::vector<HIPDevice *> seen(9, nullptr);
  for (int t = 0; t < 9; ++t)
    threads.emplace_back([t, &seen] {
      // Nine threads share three ordinals, so three of them race to create each device. Threads 1,
      // 4 and 7, for example, all ask for ordinal 1.
      Result<HIPDevice *> created = HIPDevice::create(t % 3);
      ASSERT_TRUE(created) << created.errorText();
      seen[t] = *created;
      for (int round = 0; round < 20; ++round) {
        Result<MemoryInfo> memory = (*created)->getMemoryInfo();
        ASSERT_TRUE(memory) << memory.errorText();
        // The three GPUs have different totals, so a bind that leaked between threads would give a
        // wrong number in one of the rounds.
        EXPECT_EQ(memory->total, Fake::machine().amd[t % 3].totalMemory);
      }
      EXPECT_EQ(currentHipDevice(), 0);
    });
  for (std::thread &thread : threads)
    thread.join();
  // Slots 0 to 2 serve as the reference for their ordinals; slot 7 is compared with slot 1.
  for (int t = 3; t < 9; ++t)
    EXPECT_EQ(seen[t], seen[t % 3]);
}

// The attribute table: each mapped attribute reads the runtime's number, told
// apart by a value of its own.
TEST(HipAttributes, MappedAndRefused) {
  struct Mapped {
    DeviceAttribute attribute;
    int hipNumber;
  };
  const Mapped mapped[] = {
      {DeviceAttribute::MAX_THREADS_PER_BLOCK, 56},
      {DeviceAttribute::MAX_BLOCK_DIM_X, 26},
      {DeviceAttribute::MAX_BLOCK_DIM_Y, 27},
      {DeviceAttribute::MAX_BLOCK_DIM_Z, 28},
      {DeviceAttribute::MAX_GRID_DIM_X, 29},
      {DeviceAttribute::MAX_GRID_DIM_Y, 30},
      {DeviceAttribute::MAX_GRID_DIM_Z, 31},
      {DeviceAttribute::MAX_SHARED_MEMORY_PER_BLOCK, 74},
      {DeviceAttribute::WARP_SIZE, 87},
      {DeviceAttribute::MAX_REGISTERS_PER_BLOCK, 71},
      {DeviceAttribute::CLOCK_RATE, 5},
      {DeviceAttribute::MULTIPROCESSOR_COUNT, 63},
      {DeviceAttribute::MAX_THREADS_PER_MULTIPROCESSOR, 57},
      {DeviceAttribute::COMPUTE_CAPABILITY_MAJOR, 23},
      {DeviceAttribute::COMPUTE_CAPABILITY_MINOR, 61},
      {DeviceAttribute::MAX_REGISTERS_PER_MULTIPROCESSOR, 72},
  };
  Fake::Machine machine;
  machine.amd = {amd("", "gfx942", 0x85)};
  for (const Mapped &m : mapped)
    machine.amd[0].hipAttributes[m.hipNumber] = 1000 + m.hipNumber;
  Fake::configure(machine);
  HIPDevice &gpu = device(0);
  for (const Mapped &m : mapped) {
    Result<int32_t> value = gpu.getAttribute(m.attribute);
    ASSERT_TRUE(value) << static_cast<int>(m.attribute) << ": " << value.errorText();
    EXPECT_EQ(*value, 1000 + m.hipNumber) << static_cast<int>(m.attribute);
  }

  struct Refused {
    // A plain int, because some rows hold numbers that the lookup does not define, such as 1000
    // and -5. They are cast at the call.
    int attribute;
    const char *text;
  };
  // There are two kinds of refusal: known attributes without an AMD counterpart are named in the
  // message, while undefined numbers get a general text.
  const Refused refused[] = {
      {81, "Attribute \"MAX_SHARED_MEMORY_PER_MULTIPROCESSOR\" not supported for AMD GPU."},
      {95, "Attribute \"COOPERATIVE_LAUNCH\" not supported for AMD GPU."},
      {97, "Attribute \"MAX_SHARED_MEMORY_PER_BLOCK_OPTIN\" not supported for AMD GPU."},
      {106, "Attribute \"MAX_BLOCKS_PER_MULTIPROCESSOR\" not supported for AMD GPU."},
      {109, "Attribute \"MAX_ACCESS_POLICY_WINDOW_SIZE\" not supported for AMD GPU."},
      {110, "Attribute \"METAL_DISABLE_LOGGING\" not supported for AMD GPU."},
      {9, "Attribute not defined for AMD GPU"},
      {1000, "Attribute not defined for AMD GPU"},
      {-5, "Attribute not defined for AMD GPU"},
  };
  for (const Refused &r : refused) {
    Fake::clearCallLog();
    Result<int32_t> value = gpu.getAttribute(static_cast<DeviceAttribute>(r.attribute));
    ASSERT_FALSE(value) << r.attribute;
    EXPECT_TRUE(llvm::StringRef(value.errorText()).starts_with(r.text)) << value.errorText();
    EXPECT_EQ(Fake::callCount("hipDeviceGetAttribute"), 0u) << "a refused attribute is never read";
  }
  // A mapped attribute does reach the runtime, so here the runtime's own error must come back
  // rather than a refusal text.
  Fake::failNext("hipDeviceGetAttribute", hipErrorInvalidValue);
  Result<int32_t> failed = gpu.getAttribute(DeviceAttribute::WARP_SIZE);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(contains(failed.errorText(), "HIP call failed: hipErrorInvalidValue")) << failed.errorText();
}

TEST(HipCompatibility, ArchitectureFloorAndRuntimeVersion) {
  Fake::Machine machine;
  machine.amd = {amd("", "gfx942", 0x85), amd("", "gfx942", 0x86)};
  // Both GPUs have the same processor name, so the floor must be judged by the attributes: 7.5
  // counts as 75, below 80.
  machine.amd[1].hipAttributes = {{23, 7}, {61, 5}}; // reports capability 7.5
  Fake::configure(machine);
  HIPDevice &recent = device(0);
  HIPDevice &old = device(1);
  Result<void> floor = old.isCompatible();
  ASSERT_FALSE(floor);
  EXPECT_TRUE(llvm::StringRef(floor.errorText()).starts_with("Only HIP architectures 80 or higher are supported"))
      << floor.errorText();

  struct Case {
    int version;
    const char *detected; // null: accepted
  };
  // The version splits as major * 10000000 + minor * 100000 + patch, so 60329999 is 6.3.29999, one
  // short of the minimum. 60240000 is refused although its patch number is above 30000, because
  // the minor version counts first.
  const Case cases[] = {
      {60240000, "6.2.40000"}, {60329999, "6.3.29999"}, {60330000, nullptr},
      {60400000, nullptr},     {70000000, nullptr},     {50712345, "5.7.12345"},
  };
  for (const Case &c : cases) {
    // The device stays the same while the machine changes, so isCompatible() must read the runtime
    // version on each call and not keep the one from creation.
    machine.hipVersion = c.version;
    Fake::configure(machine);
    Result<void> compatible = recent.isCompatible();
    if (!c.detected) {
      EXPECT_TRUE(compatible) << c.version << ": " << compatible.errorText();
      continue;
    }
    ASSERT_FALSE(compatible) << c.version;
    EXPECT_TRUE(llvm::StringRef(compatible.errorText())
                    .starts_with(std::string("Your current AMD GPU driver version is not supported.A minimum driver "
                                             "version of 6.3.30000 is required. The driver version detected is: ") +
                                 c.detected + ".\nFor information about how to update your driver, see https://"))
        << compatible.errorText();
  }
  // The capability is also read again at the call: this failure reaches a device that has already
  // passed the check.
  Fake::failNext("hipDeviceGetAttribute", hipErrorInvalidDevice);
  Result<void> unread = recent.isCompatible();
  ASSERT_FALSE(unread);
  EXPECT_TRUE(contains(unread.errorText(), "hipErrorInvalidDevice")) << unread.errorText();
}

TEST(HipArchitecture, NamesFromTheHsaAgents) {
  Fake::Machine machine;
  machine.amd = {amd("", "gfx942", 0x85), amd("", "gfx90a:xnack-", 0x0c), amd("", "gfx1100", 0x00),
                 amd("", "amdgcn-unknown", 0x21)};
  // A device and a domain other than zero make the lookup match the whole PCI identity, not only
  // the bus.
  machine.amd[1].pciDevice = 3;
  machine.amd[1].pciDomain = 1;
  Fake::configure(machine);
  // The third GPU sits at 0000:00:00, where the CPU agent (without ISAs)
  // answers first: the agent walk goes on to it.
  const char *expected[] = {"gfx942", "gfx90a", "gfx1100"};
  for (int ordinal = 0; ordinal < 3; ++ordinal) {
    Result<std::string> arch = getHIPArchName(ordinal);
    ASSERT_TRUE(arch) << ordinal << ": " << arch.errorText();
    EXPECT_EQ(*arch, expected[ordinal]);
  }
  // Ordinal 3 exists, but its ISA name holds no gfx processor, so the lookup ends with the same
  // text as when no agent fits.
  EXPECT_STREQ(getHIPArchName(3).errorText(), "Could not determine architecture name for HIP device");
  EXPECT_EQ(Device::getAcceleratorArchOrEmpty(), "amdgpu:gfx942") << "without NVIDIA GPUs, the first HIP device's";

  // Every way out shuts the HSA runtime down again.
  struct Failure {
    const char *entry;
    int status;
    const char *text;
  };
  // The first three failures stop the query with their own message. The last three happen while an
  // agent is being examined and end as an architecture that was not found.
  const Failure failures[] = {
      {"hsa_init", 0x1000, "Failed to initialize HSA runtime"},
      {"hsa_iterate_agents", 0x1000, "Failed to iterate HSA agents"},
      {"hipDeviceGetAttribute", hipErrorInvalidDevice, "HIP call failed: hipErrorInvalidDevice"},
      {"hsa_agent_get_info", 0x1001, "Could not determine architecture name for HIP device"},
      {"hsa_agent_iterate_isas", 0x1001, "Could not determine architecture name for HIP device"},
      {"hsa_isa_get_info_alt", 0x1001, "Could not determine architecture name for HIP device"},
  };
  for (const Failure &f : failures) {
    // Fails every call, not just the next, because the walk may visit several agents and a single
    // failure could fall on one that is not the wanted GPU.
    Fake::failAlways(f.entry, f.status);
    Result<std::string> arch = getHIPArchName(0);
    // Cleared before the assertions, so an early return leaves no failure armed.
    Fake::clearFailures();
    ASSERT_FALSE(arch) << f.entry;
    EXPECT_TRUE(llvm::StringRef(arch.errorText()).starts_with(f.text)) << f.entry << ": " << arch.errorText();
    EXPECT_EQ(Fake::liveHandles("hsa-session"), 0) << f.entry;
  }
}

// HIP_VISIBLE_DEVICES=1 is set by the scenario: HIP ordinal 0 is the
// machine's second GPU, while HSA lists every agent.
TEST(HipVisibleDevices, TheArchitectureFollowsThePciIdentity) {
  Fake::Machine machine;
  machine.amd = {amd("Fake_MI300X", "gfx942", 0x85), amd("Fake_MI210", "gfx90a:xnack-", 0x0c)};
  Fake::configure(machine);
  EXPECT_EQ(*getHIPDeviceCount(), 1);
  // Using the HIP ordinal as an index into the HSA agents would find gfx942 here. Matching by PCI
  // identity finds the GPU at bus 0x0c and its gfx90a.
  HIPDevice &only = device(0);
  EXPECT_EQ(only.name(), "Fake_MI210");
  EXPECT_STREQ(*only.archName(), "gfx90a");
  EXPECT_EQ(*only.getPciBusId(), "0000:0c:00.0");
  EXPECT_FALSE(HIPDevice::create(1));
}

TEST(HipCreationFailures, EachStepFailsCleanlyAndLeavesTheSlotEmpty) {
  Fake::Machine machine;
  // 32 GiB against the default 64 of device 0 shows which GPU the memory totals were read from.
  machine.amd = {amd("", "gfx942", 0x85), amd("", "gfx942", 0x86, 32ull << 30)};
  Fake::configure(machine);
  struct Case {
    const char *entry;
    int status;
    const char *text;
  };
  // Errors from the architecture query carry an extra prefix here, which getHIPArchName() alone
  // does not add; runtime errors pass through unchanged.
  const Case cases[] = {
      {"hipDeviceGetName", hipErrorInvalidDevice, "HIP call failed: hipErrorInvalidDevice"},
      {"hipDeviceGetAttribute", hipErrorInvalidValue, "HIP call failed: hipErrorInvalidValue"},
      // The bind before the memory totals: without it they would be device 0's.
      {"hipSetDevice", hipErrorInvalidDevice, "HIP call failed: hipErrorInvalidDevice"},
      {"hipMemGetInfo", hipErrorInvalidValue, "HIP call failed: hipErrorInvalidValue"},
      {"hsa_init", 0x1000, "HIP architecture query failed: Failed to initialize HSA runtime"},
      {"hsa_iterate_agents", 0x1000, "HIP architecture query failed: Failed to iterate HSA agents"},
  };
  for (const Case &c : cases) {
    Fake::failNext(c.entry, c.status);
    // Ordinal 1 must not have been created earlier in this process, or create() would return the
    // existing device and never reach the failing step.
    Result<HIPDevice *> created = HIPDevice::create(1);
    Fake::clearFailures();
    ASSERT_FALSE(created) << c.entry;
    EXPECT_TRUE(llvm::StringRef(created.errorText()).starts_with(c.text)) << c.entry << ": " << created.errorText();
    EXPECT_EQ(Fake::liveHandles("hsa-session"), 0) << c.entry;
    EXPECT_EQ(currentHipDevice(), 0) << c.entry;
  }
  // After all the failed attempts the same ordinal can still be created, so no error or half-made
  // device was kept in its slot.
  HIPDevice &second = device(1);
  EXPECT_EQ(second.totalMemoryAtCreation(), 32ull << 30);
  EXPECT_EQ(currentHipDevice(), 0);
}

} // namespace

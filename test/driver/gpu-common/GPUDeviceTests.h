//===- test/driver/gpu-common/GPUDeviceTests.h - What GPU devices do alike -*- C++ -*-===//
//
// The tests of what the CUDA and HIP devices do alike against their fakes,
// over a GPUDeviceApi that names a back end's API and the fake's entries:
//
//   INSTANTIATE_TEST_SUITE_P(Cuda, GPUDeviceTest, testing::Values(GPUDeviceApi{...}));
//
// Devices are made once per process: the instantiation runs as its own
// scenario (see the CMakeLists.txt of the back end's tests).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_DRIVER_GPU_COMMON_GPUDEVICETESTS_H
#define XELRT_TEST_DRIVER_GPU_COMMON_GPUDEVICETESTS_H

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "test/driver/gpu-common/Contains.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Q::Testing {

/// A back end as the shared device tests see it.
struct GPUDeviceApi {
  const char *name;          // "cuda": the fake's handle kinds start with it
  const char *label;         // "CUDA", as the back end's texts name it
  int32_t deviceCount;       // the GPUs configure() sets up
  const char *invalidValue;  // the status text of a bad argument
  const char *poolSetAccess; // the entry granting a memory pool's access
  Result<Driver::Device *> (*create)(int32_t ordinal);
  void (*configure)();
};

/// GPUDeviceApi::create for the back end's \p GPUDevice.
template <typename GPUDevice> Result<Driver::Device *> createGPUDevice(int32_t ordinal) {
  Result<GPUDevice *> created = GPUDevice::create(ordinal);
  if (!created)
    return created.takeError();
  return static_cast<Driver::Device *>(*created);
}

class GPUDeviceTest : public testing::TestWithParam<GPUDeviceApi> {
protected:
  void SetUp() override { api().configure(); }
  const GPUDeviceApi &api() const { return GetParam(); }
  std::string kind(const char *what) const { return std::string(api().name) + "-" + what; }

  Driver::Device &device(int32_t ordinal) const {
    Result<Driver::Device *> created = api().create(ordinal);
    EXPECT_TRUE(created) << created.errorText();
    return **created;
  }
};

TEST_P(GPUDeviceTest, PeerAccess) {
  namespace Fake = FakeGpu;
  auto &first = device(0);
  auto &second = device(1);
  Fake::clearCallLog();
  EXPECT_FALSE(*first.canAccess(first));
  EXPECT_TRUE(Fake::callLog().empty()) << "a device never asks the driver about itself";
  EXPECT_TRUE(*first.canAccess(second));
  // The second time the driver answers "already enabled", which is success.
  for (int round = 0; round < 2; ++round) {
    Fake::clearCallLog();
    Result<void> enabled = first.enablePeerAccessImpl(second);
    EXPECT_TRUE(enabled) << enabled.errorText();
    EXPECT_EQ(Fake::callCount(api().poolSetAccess), 1u);
  }
}

TEST_P(GPUDeviceTest, ChunksAreDriverAllocations) {
  namespace Fake = FakeGpu;
  auto &second = device(1);
  for (bool host : {false, true}) {
    std::string handles = kind(host ? "host-memory" : "device-memory");
    int64_t before = Fake::liveHandles(handles);
    uint64_t address = 0;
    ASSERT_TRUE(second.chunkAlloc(&address, 4096, host));
    EXPECT_NE(address, 0u);
    EXPECT_EQ(Fake::liveHandles(handles), before + 1);
    EXPECT_TRUE(second.chunkFree(address, host));
    EXPECT_EQ(Fake::liveHandles(handles), before);
    Result<void> again = second.chunkFree(address, host);
    ASSERT_FALSE(again) << "a second free of the same chunk";
    EXPECT_TRUE(contains(again.errorText(), api().invalidValue)) << again.errorText();
  }
}

TEST_P(GPUDeviceTest, VirtualMemoryIsReallyMapped) {
  namespace Fake = FakeGpu;
  auto &first = device(0);
  uint64_t granularity = *first.vmmGranularity();
  Result<uint64_t> address = first.vmmAddressReserve(2 * granularity);
  ASSERT_TRUE(address) << address.errorText();
  Result<uint64_t> handle = first.vmmCreate(granularity);
  ASSERT_TRUE(handle) << handle.errorText();
  ASSERT_TRUE(first.vmmMapAndSetAccess(*address, granularity, *handle));
  auto *bytes = reinterpret_cast<volatile char *>(*address);
  bytes[0] = 7;
  bytes[granularity - 1] = 9;
  EXPECT_EQ(bytes[0] + bytes[granularity - 1], 16);
  EXPECT_FALSE(first.vmmAddressFree(*address, 2 * granularity)) << "a reservation with a mapping";
  EXPECT_TRUE(first.vmmUnmap(*address, granularity));
  EXPECT_TRUE(first.vmmRelease(*handle));
  EXPECT_FALSE(first.vmmRelease(*handle)) << "released twice";
  EXPECT_TRUE(first.vmmAddressFree(*address, 2 * granularity));
  EXPECT_EQ(Fake::liveHandles(kind("vmm-allocation")), 0);
  EXPECT_EQ(Fake::liveHandles(kind("vmm-reservation")), 0);
}

TEST_P(GPUDeviceTest, OrdinalsOutsideTheSlotsAreErrors) {
  for (int32_t ordinal : {-1, api().deviceCount, 1 << 30}) {
    Result<Driver::Device *> created = api().create(ordinal);
    ASSERT_FALSE(created) << ordinal;
    EXPECT_TRUE(contains(created.errorText(),
                         std::string(api().label) + " device " + std::to_string(ordinal) + " does not exist"))
        << created.errorText();
  }
}

} // namespace Q::Testing

#endif

//===- test/driver/gpu-common/GPUDeviceTests.h - What GPU devices do alike -*- C++ -*-===//
//
// The typed tests of what the CUDA and HIP devices do alike against their
// fakes. A back end's test describes its API with a type holding:
//
//   using Device = ...;                           // the back end's device
//   static Result<Device *> create(int32_t);       // the device of an ordinal
//   static void configure();                      // sets up the fake machine
//   static constexpr int32_t DeviceCount;         // the GPUs it configures
//   static constexpr const char *Label;           // "CUDA", "HIP", as its errors name it
//   static constexpr const char *InvalidValue;    // the status text of a bad argument
//   static constexpr const char *PoolSetAccess;   // the entry granting a pool's access
//   static constexpr const char *HostMemory, *DeviceMemory, *VmmAllocation, *VmmReservation;
//                                                 // the fake's handle kinds
//
// and instantiates INSTANTIATE_TYPED_TEST_SUITE_P(<Api>, GPUDeviceTest, <description>).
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

template <typename Api> class GPUDeviceTest : public testing::Test {
protected:
  void SetUp() override { Api::configure(); }

  static typename Api::Device &device(int32_t ordinal) {
    Result<typename Api::Device *> created = Api::create(ordinal);
    EXPECT_TRUE(created) << created.errorText();
    return **created;
  }
};

TYPED_TEST_SUITE_P(GPUDeviceTest);

TYPED_TEST_P(GPUDeviceTest, PeerAccess) {
  namespace Fake = FakeGpu;
  auto &first = this->device(0);
  auto &second = this->device(1);
  Fake::clearCallLog();
  EXPECT_FALSE(*first.canAccess(first));
  EXPECT_TRUE(Fake::callLog().empty()) << "a device never asks the driver about itself";
  EXPECT_TRUE(*first.canAccess(second));
  // The second time the driver answers "already enabled", which is success.
  for (int round = 0; round < 2; ++round) {
    Fake::clearCallLog();
    Result<void> enabled = first.enablePeerAccessImpl(second);
    EXPECT_TRUE(enabled) << enabled.errorText();
    EXPECT_EQ(Fake::callCount(TypeParam::PoolSetAccess), 1u);
  }
}

TYPED_TEST_P(GPUDeviceTest, ChunksAreDriverAllocations) {
  namespace Fake = FakeGpu;
  auto &second = this->device(1);
  for (bool host : {false, true}) {
    const char *kind = host ? TypeParam::HostMemory : TypeParam::DeviceMemory;
    int64_t before = Fake::liveHandles(kind);
    uint64_t address = 0;
    ASSERT_TRUE(second.chunkAlloc(&address, 4096, host));
    EXPECT_NE(address, 0u);
    EXPECT_EQ(Fake::liveHandles(kind), before + 1);
    EXPECT_TRUE(second.chunkFree(address, host));
    EXPECT_EQ(Fake::liveHandles(kind), before);
    Result<void> again = second.chunkFree(address, host);
    ASSERT_FALSE(again) << "a second free of the same chunk";
    EXPECT_TRUE(contains(again.errorText(), TypeParam::InvalidValue)) << again.errorText();
  }
}

TYPED_TEST_P(GPUDeviceTest, VirtualMemoryIsReallyMapped) {
  namespace Fake = FakeGpu;
  auto &first = this->device(0);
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
  EXPECT_EQ(Fake::liveHandles(TypeParam::VmmAllocation), 0);
  EXPECT_EQ(Fake::liveHandles(TypeParam::VmmReservation), 0);
}

TYPED_TEST_P(GPUDeviceTest, OrdinalsOutsideTheSlotsAreErrors) {
  for (int32_t ordinal : {-1, TypeParam::DeviceCount, 1 << 30}) {
    Result<typename TypeParam::Device *> created = TypeParam::create(ordinal);
    ASSERT_FALSE(created) << ordinal;
    EXPECT_TRUE(contains(created.errorText(),
                         std::string(TypeParam::Label) + " device " + std::to_string(ordinal) + " does not exist"))
        << created.errorText();
  }
}

REGISTER_TYPED_TEST_SUITE_P(GPUDeviceTest, PeerAccess, ChunksAreDriverAllocations, VirtualMemoryIsReallyMapped,
                            OrdinalsOutsideTheSlotsAreErrors);

} // namespace Q::Testing

#endif

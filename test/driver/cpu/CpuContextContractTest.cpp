//===- test/driver/cpu/CpuContextContractTest.cpp - The CPU context keeps the contract -===//
#include "test/support/DeviceContextContract.h"

namespace Q::Testing {

/// An uncached CPU context, so each test has its own.
struct CpuContextMaker {
  RCRef<Driver::DeviceContext> make() {
    Result<RCRef<Driver::DeviceContext>> made = Driver::DeviceContext::create("cpu", 0);
    EXPECT_TRUE(made) << made.errorText();
    return made ? made.takeValue() : RCRef<Driver::DeviceContext>();
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Cpu, DeviceContextContract, CpuContextMaker);
} // namespace Q::Testing

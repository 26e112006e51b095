//===- test/driver/cpu/CpuContextContractTest.cpp - The CPU context keeps the contract -===//
#include "test/support/DeviceContextContract.h"

namespace {

/// An uncached CPU context, so each test has its own.
struct CpuContextMaker {
  Q::RCRef<Q::Driver::DeviceContext> make() {
    Q::Result<Q::RCRef<Q::Driver::DeviceContext>> made = Q::Driver::DeviceContext::create("cpu", 0);
    EXPECT_TRUE(made) << made.errorText();
    return made ? made.takeValue() : Q::RCRef<Q::Driver::DeviceContext>();
  }
};

} // namespace

namespace Q::Testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Cpu, DeviceContextContract, CpuContextMaker);
} // namespace Q::Testing

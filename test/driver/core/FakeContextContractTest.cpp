//===- test/driver/core/FakeContextContractTest.cpp - The fake device keeps the contract -===//
//
// The fake device stands in for the GPU back ends in the driver's tests: it
// must keep the same contract they do.
//
//===----------------------------------------------------------------------===//
#include "test/support/DeviceContextContract.h"
#include "test/support/TestDevice.h"

namespace Q::Testing {

constexpr uint64_t MiB = uint64_t(1) << 20;

/// A context of its own fake device, idle: its events complete when
/// recorded.
struct FakeContextMaker {
  RCRef<Driver::DeviceContext> make() {
    device = RCRef<TestDevice>::adopt(new TestDevice("fake", 256 * MiB, 256 * MiB));
    RCRef<TestContext> context = makeContext(*device);
    context->autoComplete = true;
    return RCRef<Driver::DeviceContext>(std::move(context));
  }
  RCRef<TestDevice> device;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, DeviceContextContract, FakeContextMaker);
} // namespace Q::Testing

//===- test/driver/core/FakeContextContractTest.cpp - The fake device keeps the contract -===//
//
// The fake device stands in for the GPU back ends in the driver's tests: it
// must keep the same contract they do.
//
//===----------------------------------------------------------------------===//
#include "test/support/DeviceContextContract.h"
#include "test/support/TestDevice.h"

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

/// A context of its own fake device, idle: its events complete when
/// recorded.
struct FakeContextMaker {
  Q::RCRef<Q::Driver::DeviceContext> make() {
    device = Q::RCRef<Q::Testing::TestDevice>::adopt(new Q::Testing::TestDevice("fake", 256 * MiB, 256 * MiB));
    Q::RCRef<Q::Testing::TestContext> context = Q::Testing::makeContext(*device);
    context->autoComplete = true;
    return Q::RCRef<Q::Driver::DeviceContext>(std::move(context));
  }
  Q::RCRef<Q::Testing::TestDevice> device;
};

} // namespace

namespace Q::Testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, DeviceContextContract, FakeContextMaker);
} // namespace Q::Testing

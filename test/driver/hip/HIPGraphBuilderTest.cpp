//===- test/driver/hip/HIPGraphBuilderTest.cpp - HIP graphs built node by node -===//
//
// The shared graph-builder contract on the fake libamdhip64.so, and what
// only HIP does: a device-to-device copy takes buffers of the builder's own
// context object only. The kernel is an AMDGPU code object the test builds
// with clang-22 and lld-22. Each suite runs as its own process (see
// CMakeLists.txt).
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder.h"
#include "test/driver/hip/HIPCodeObjects.h"
#include "test/support/GPUGraphBuilderContract.h"

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

/// Two small AMD GPUs (see the CUDA test for why small).
class TwoAmdGpus : public testing::Environment {
public:
  void SetUp() override {
    Fake::Machine machine = Fake::defaultMachine();
    Fake::Gpu second = machine.amd.at(0);
    second.pciBus += 1;
    machine.amd.push_back(second);
    for (Fake::Gpu &gpu : machine.amd) {
      gpu.totalMemory = 2ull << 30;
      gpu.freeMemory = 1ull << 30;
    }
    Fake::configure(machine);
    Fake::registerKernel("xelrt_add_one", {sizeof(int *), sizeof(int)}, Q::Testing::addOneBody);
  }
};
testing::Environment *const twoAmdGpus = testing::AddGlobalTestEnvironment(new TwoAmdGpus);

/// The code object, built once per process.
const std::string &addOneImage() {
  static const Q::Testing::ScratchFolder folder;
  static const std::string image = Q::Testing::buildCodeObject(folder, Q::Testing::AddOneKernelSource);
  return image;
}

RCRef<DeviceFunction> loadAddOne(DeviceContext &context) {
  Result<RCRef<DeviceFunction>> loaded = context.loadFunction("", "xelrt_add_one", addOneImage(), -1, "", 3);
  EXPECT_TRUE(loaded) << loaded.errorText();
  return loaded ? loaded.takeValue() : RCRef<DeviceFunction>();
}

} // namespace

namespace Q::Testing {
struct HipGraphApi {
  static constexpr const char *Name = "hip";
  static constexpr const char *GraphHandles = "hip-graph";
  static constexpr const char *ExecHandles = "hip-graph-exec";
  static constexpr const char *CallFailed = "HIP graph builder call failed with error code ";
  static constexpr const char *ForeignBuffer =
      "device-to-device graph copy requires src and dst buffers to share the builder's HIP context";
  static Result<RCRef<DeviceGraphBuilder>> create(DeviceContext &context) {
    return HIPDeviceGraphBuilder::create(context);
  }
  static RCRef<DeviceFunction> loadAddOne(DeviceContext &context) { return ::loadAddOne(context); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Hip, GPUGraphBuilderContract, HipGraphApi);
} // namespace Q::Testing

namespace {

RCRef<DeviceContext> makeContext(int id) {
  Result<RCRef<DeviceContext>> made = DeviceContext::create("hip", id);
  EXPECT_TRUE(made) << made.errorText();
  return made ? made.takeValue() : RCRef<DeviceContext>();
}

// Unlike CUDA's shared CUcontext, a sibling context of the same device and
// stream pool is another context object.
TEST(HipGraphBuilder, OnlyTheBuildersOwnContextsBuffersCopy) {
  RCRef<DeviceContext> context = makeContext(0);
  ASSERT_TRUE(context);
  Result<RCRef<DeviceStream>> pooled = context->createStream(0); // the pool's second stream
  ASSERT_TRUE(pooled) << pooled.errorText();
  Result<RCRef<DeviceContext>> sibling = context->getStream(1);
  ASSERT_TRUE(sibling) << sibling.errorText();
  ASSERT_NE(sibling->get(), context.get());
  Result<RCRef<DeviceBuffer>> theirs = (*sibling)->enqueueCreateBuffer(64), a = context->enqueueCreateBuffer(64),
                              b = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(theirs && a && b);
  Result<RCRef<DeviceGraphBuilder>> builder = context->createGraphBuilder();
  ASSERT_TRUE(builder) << builder.errorText();
  for (auto [dst, src] : {std::pair{a->get(), theirs->get()}, std::pair{theirs->get(), a->get()}}) {
    Result<DeviceGraphNode> copy = (*builder)->addCopyDeviceToDevice(*dst, *src, 0, 64, nullptr, 0);
    ASSERT_FALSE(copy);
    EXPECT_TRUE(Q::Testing::textHas(copy.errorText(), Q::Testing::HipGraphApi::ForeignBuffer)) << copy.errorText();
  }
  EXPECT_TRUE((*builder)->addCopyDeviceToDevice(**b, **a, 0, 64, nullptr, 0));
}

TEST(HipGraphBuilder, AFunctionOfAnotherDeviceIsRefused) {
  RCRef<DeviceContext> context = makeContext(0), other = makeContext(1);
  ASSERT_TRUE(context && other);
  RCRef<DeviceFunction> function = loadAddOne(*other);
  ASSERT_TRUE(function);
  Result<RCRef<DeviceGraphBuilder>> builder = context->createGraphBuilder();
  ASSERT_TRUE(builder) << builder.errorText();
  KernelLaunchParams launch{};
  launch.gridX = launch.gridY = launch.gridZ = launch.blockX = launch.blockY = launch.blockZ = 1;
  Result<DeviceGraphNode> kernel = (*builder)->addFunctionDirect(*function, launch, nullptr, 0);
  ASSERT_FALSE(kernel);
  EXPECT_TRUE(Q::Testing::textHas(kernel.errorText(), "loaded on another HIP device")) << kernel.errorText();
}

} // namespace

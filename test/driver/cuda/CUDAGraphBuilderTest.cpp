//===- test/driver/cuda/CUDAGraphBuilderTest.cpp - CUDA graphs built node by node -===//
//
// The shared graph-builder contract on the fake libcuda.so.1, and what only
// CUDA does: contexts of one device's stream pool share a CUcontext, failed
// instantiations and traced calls. Each suite runs as its own process (see
// CMakeLists.txt).
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraphBuilder.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "test/driver/cuda/GPUTestSupport.h"
#include "test/support/GPUGraphBuilderContract.h"

#include <cstdlib>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

/// xelrt_add_one(int *data, int n), as the fake reads PTX.
constexpr const char *AddOnePtx = R"(.version 8.0
.target sm_90a
.address_size 64

.visible .entry xelrt_add_one(
  .param .u64 xelrt_add_one_param_0,
  .param .u32 xelrt_add_one_param_1
)
{
  ret;
}
)";

/// The default machine with small GPUs: the memory manager takes one chunk
/// of nearly all free memory, which a sanitizer's allocator would refuse at
/// the default size.
class SmallNvidiaMachine : public testing::Environment {
public:
  void SetUp() override {
    Fake::Machine machine = Fake::defaultMachine();
    for (Fake::Gpu &gpu : machine.nvidia) {
      gpu.totalMemory = 2ull << 30;
      gpu.freeMemory = 1ull << 30;
    }
    Fake::configure(machine);
    Fake::registerKernel("xelrt_add_one", {8, 4}, Q::Testing::addOneBody);
  }
};
testing::Environment *const smallNvidiaMachine = testing::AddGlobalTestEnvironment(new SmallNvidiaMachine);

RCRef<DeviceFunction> loadAddOne(DeviceContext &context) {
  Result<RCRef<DeviceFunction>> loaded = context.loadFunction("graph-builder", "xelrt_add_one", AddOnePtx, -1, "", 3);
  EXPECT_TRUE(loaded) << loaded.errorText();
  return loaded ? loaded.takeValue() : RCRef<DeviceFunction>();
}

} // namespace

namespace Q::Testing {
struct CudaGraphApi {
  static constexpr const char *Name = "cuda";
  static constexpr const char *GraphHandles = "cuda-graph";
  static constexpr const char *ExecHandles = "cuda-graph-exec";
  static constexpr const char *CallFailed = "CUDA graph builder call failed with error code ";
  static constexpr const char *ForeignBuffer =
      "device-to-device graph copy requires src and dst buffers to share the builder's CUDA context";
  static Result<RCRef<DeviceGraphBuilder>> create(DeviceContext &context) {
    return CUDADeviceGraphBuilder::create(context);
  }
  static RCRef<DeviceFunction> loadAddOne(DeviceContext &context) { return ::loadAddOne(context); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Cuda, GPUGraphBuilderContract, CudaGraphApi);
} // namespace Q::Testing

namespace {

RCRef<DeviceContext> makeContext(int id) {
  Result<RCRef<DeviceContext>> made = DeviceContext::create("cuda", id);
  EXPECT_TRUE(made) << made.errorText();
  return made ? made.takeValue() : RCRef<DeviceContext>();
}

TEST(CudaGraphBuilder, StreamPoolContextsShareTheCUcontextSoTheirBuffersCopy) {
  RCRef<DeviceContext> context = makeContext(0);
  ASSERT_TRUE(context);
  Result<RCRef<DeviceStream>> pooled = context->createStream(0); // the pool's second stream
  ASSERT_TRUE(pooled) << pooled.errorText();
  Result<RCRef<DeviceContext>> sibling = context->getStream(1);
  ASSERT_TRUE(sibling) << sibling.errorText();
  ASSERT_NE(sibling->get(), context.get());
  Result<RCRef<DeviceBuffer>> src = (*sibling)->enqueueCreateBuffer(64), dst = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(src && dst);
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = uint8_t(3 * i + 5);
  ASSERT_TRUE((*sibling)->enqueueCopyToDevice((*src)->ptr(), bytes.data(), 64));
  ASSERT_TRUE((*sibling)->synchronize());

  Result<RCRef<DeviceGraphBuilder>> builder = context->createGraphBuilder();
  ASSERT_TRUE(builder) << builder.errorText();
  Result<DeviceGraphNode> copy = (*builder)->addCopyDeviceToDevice(**dst, **src, 0, 64, nullptr, 0);
  ASSERT_TRUE(copy) << copy.errorText();
  Result<RCRef<DeviceGraph>> graph = (*builder)->instantiate();
  ASSERT_TRUE(graph) << graph.errorText();
  ASSERT_TRUE((*graph)->replay());
  std::vector<uint8_t> back(64);
  ASSERT_TRUE(context->enqueueCopyFromDevice(back.data(), (*dst)->ptr(), 64));
  ASSERT_TRUE(context->synchronize());
  EXPECT_EQ(back, bytes);
}

TEST(CudaGraphBuilder, AnotherDevicesBuffersAndFunctionsAreRefused) {
  RCRef<DeviceContext> context = makeContext(0), other = makeContext(1);
  ASSERT_TRUE(context && other);
  Result<RCRef<DeviceBuffer>> foreign = other->enqueueCreateBuffer(64), own = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(foreign && own);
  Result<RCRef<DeviceGraphBuilder>> builder = context->createGraphBuilder();
  ASSERT_TRUE(builder) << builder.errorText();
  Result<DeviceGraphNode> copy = (*builder)->addCopyDeviceToDevice(**own, **foreign, 0, 64, nullptr, 0);
  ASSERT_FALSE(copy);
  EXPECT_TRUE(Q::Testing::textHas(copy.errorText(), Q::Testing::CudaGraphApi::ForeignBuffer)) << copy.errorText();

  RCRef<DeviceFunction> function = loadAddOne(*other);
  ASSERT_TRUE(function);
  KernelLaunchParams launch{};
  launch.gridX = launch.gridY = launch.gridZ = launch.blockX = launch.blockY = launch.blockZ = 1;
  Result<DeviceGraphNode> kernel = (*builder)->addFunctionDirect(*function, launch, nullptr, 0);
  ASSERT_FALSE(kernel);
  EXPECT_TRUE(Q::Testing::textHas(kernel.errorText(), "loaded on another CUDA context")) << kernel.errorText();
  EXPECT_FALSE((*builder)->lastNodeId().has_value());
}

TEST(CudaGraphBuilder, AFailedInstantiationDestroysTheGraphAndKeepsThePool) {
  RCRef<DeviceContext> context = makeContext(0);
  ASSERT_TRUE(context);
  int64_t graphs = Fake::liveHandles("cuda-graph");
  Result<RCRef<DeviceGraphBuilder>> builder = context->createGraphBuilder();
  ASSERT_TRUE(builder) << builder.errorText();
  ASSERT_TRUE((*builder)->addEmpty(nullptr, 0));
  Fake::failNextInstantiate(Fake::InstantiateFailure{1, 2, 0});
  Result<RCRef<DeviceGraph>> graph = (*builder)->instantiate();
  ASSERT_FALSE(graph);
  EXPECT_TRUE(Q::Testing::textHas(graph.errorText(), "failed to instantiate CUDA graph: invalid structure"))
      << graph.errorText();
  EXPECT_EQ(Fake::liveHandles("cuda-graph"), graphs);
  EXPECT_EQ(Fake::liveHandles("cuda-graph-exec"), 0);
  EXPECT_NE((*builder)->memoryPool, nullptr);
  Result<RCRef<DeviceGraph>> again = (*builder)->instantiate();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Q::Testing::textHas(again.errorText(), "instantiated already")) << again.errorText();
}

TEST(CudaGraphBuilderTraced, EveryDriverCallIsTraced) {
  RCRef<DeviceContext> context = makeContext(0);
  ASSERT_TRUE(context);
  Q::Testing::StderrCapture capture;
  {
    Result<RCRef<DeviceGraphBuilder>> builder = context->createGraphBuilder();
    ASSERT_TRUE(builder) << builder.errorText();
    Result<DeviceGraphNode> node = (*builder)->addEmpty(nullptr, 0);
    ASSERT_TRUE(node);
    Result<RCRef<DeviceBuffer>> target = context->enqueueCreateBuffer(16);
    ASSERT_TRUE(target);
    ASSERT_TRUE((*builder)->addSetMemory((*target)->ptr(), 16, 0, 4, &*node, 1));
    uint32_t word = 0;
    ASSERT_TRUE((*builder)->addCopyDeviceToHost(&word, (*target)->ptr(), 4, &*node, 1));
    ASSERT_TRUE((*builder)->instantiate());
  }
  std::string text = capture.text();
  for (const char *line :
       {"[CUDA] cuGraphCreate -> 0\n", "[CUDA] cuGraphAddEmptyNode -> 0\n", "[CUDA] cuGraphAddMemsetNode -> 0\n",
        "[CUDA] cuGraphAddMemcpyNode -> 0\n", "[CUDA] cuGraphInstantiateWithParams -> 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
}

} // namespace

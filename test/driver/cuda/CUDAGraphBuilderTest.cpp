//===- test/driver/cuda/CUDAGraphBuilderTest.cpp - CUDA graphs built node by node -===//
//
// The shared graph-builder contract on the fake libcuda.so.1, and what only
// CUDA does: failed instantiations name the driver's result, and calls are
// traced. Each suite runs as its own process (see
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

testing::Environment *const machine = testing::AddGlobalTestEnvironment(new Q::Testing::GraphBuilderMachine);

} // namespace

namespace Q::Testing {
struct CudaGraphApi {
  static constexpr const char *Name = "cuda";
  using Builder = CUDADeviceGraphBuilder;
  static constexpr bool SiblingBuffersCopy = true;
  static RCRef<DeviceFunction> loadAddOne(DeviceContext &context) {
    return loadedOrNull(context.loadFunction("graph-builder", "xelrt_add_one", AddOnePtx, -1, "", 3));
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Cuda, GPUGraphBuilderContract, CudaGraphApi);
} // namespace Q::Testing

namespace {

RCRef<DeviceContext> makeContext(int id) {
  Result<RCRef<DeviceContext>> made = DeviceContext::create("cuda", id);
  EXPECT_TRUE(made) << made.errorText();
  return made ? made.takeValue() : RCRef<DeviceContext>();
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
  EXPECT_TRUE(Q::Testing::textHas(again.errorText(), "an earlier instantiate took it")) << again.errorText();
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

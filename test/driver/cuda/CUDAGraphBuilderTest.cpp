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
#include "test/support/GPUGraphBuilderContract.h"
#include "test/support/GPUTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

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

// Runs during static initialisation, before main, so the environment is registered before any test
// starts. GoogleTest takes ownership of the object and deletes it.
testing::Environment *const machine = testing::AddGlobalTestEnvironment(new Q::Testing::GraphBuilderMachine);

} // namespace

namespace Q::Testing {
// The policy type for the typed contract suite: the shared tests reach CUDA through the names
// declared here, so they must match what the contract expects.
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

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After a
// failure the result is a null reference, so callers assert on it before using it.
RCRef<DeviceContext> makeContext(int id) {
  Result<RCRef<DeviceContext>> made = DeviceContext::create("cuda", id);
  EXPECT_TRUE(made) << made.errorText();
  return made ? made.takeValue() : RCRef<DeviceContext>();
}

TEST(CudaGraphBuilder, AFailedInstantiationDestroysTheGraphAndKeepsThePool) {
  RCRef<DeviceContext> context = makeContext(0);
  ASSERT_TRUE(context);
  // Taken before the builder makes its graph, so the later comparison also holds if other graphs
  // were already live.
  int64_t graphs = Fake::liveHandles("cuda-graph");
  Result<RCRef<DeviceGraphBuilder>> builder = context->createGraphBuilder();
  ASSERT_TRUE(builder) << builder.errorText();
  ASSERT_TRUE((*builder)->addEmpty(nullptr, 0));
  Fake::failNextInstantiate(Fake::InstantiateFailure{1, 2, 0});
  Result<RCRef<DeviceGraph>> graph = (*builder)->instantiate();
  ASSERT_FALSE(graph);
  EXPECT_TRUE(Q::Testing::textHas(graph.errorText(), "failed to instantiate CUDA graph: invalid structure"))
      << graph.errorText();
  // The builder is still in scope here, so a count back at the baseline shows that the failed call
  // itself destroyed the graph, not the builder's destructor.
  EXPECT_EQ(Fake::liveHandles("cuda-graph"), graphs);
  EXPECT_EQ(Fake::liveHandles("cuda-graph-exec"), 0);
  EXPECT_NE((*builder)->memoryPool, nullptr);
  // No failure is armed for this second call. It is refused because the first attempt consumed the
  // builder's graph even though it failed.
  Result<RCRef<DeviceGraph>> again = (*builder)->instantiate();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Q::Testing::textHas(again.errorText(), "an earlier instantiate took it")) << again.errorText();
}

TEST(CudaGraphBuilderTraced, EveryDriverCallIsTraced) {
  RCRef<DeviceContext> context = makeContext(0);
  ASSERT_TRUE(context);
  Q::Testing::StderrCapture capture;
  {
    // The inner scope ends the builder and the buffer before the captured text is read.
    Result<RCRef<DeviceGraphBuilder>> builder = context->createGraphBuilder();
    ASSERT_TRUE(builder) << builder.errorText();
    Result<DeviceGraphNode> node = (*builder)->addEmpty(nullptr, 0);
    ASSERT_TRUE(node);
    Result<RCRef<DeviceBuffer>> target = context->enqueueCreateBuffer(16);
    ASSERT_TRUE(target);
    ASSERT_TRUE((*builder)->addSetMemory((*target)->ptr(), 16, 0, 4, &*node, 1));
    uint32_t word = 0;
    ASSERT_TRUE((*builder)->addCopyDeviceToHost(&word, (*target)->ptr(), 4, &*node, 1));
    // The graph is instantiated but not replayed, so the copy node never writes to word. The trace
    // is about building the nodes.
    ASSERT_TRUE((*builder)->instantiate());
  }
  std::string text = capture.text();
  // Each expected string includes the result 0 and the newline, so a call that was traced with
  // another result does not match.
  for (const char *line :
       {"[CUDA] cuGraphCreate -> 0\n", "[CUDA] cuGraphAddEmptyNode -> 0\n", "[CUDA] cuGraphAddMemsetNode -> 0\n",
        "[CUDA] cuGraphAddMemcpyNode -> 0\n", "[CUDA] cuGraphInstantiateWithParams -> 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
}

} // namespace

namespace {

// A built graph dumps as a captured one does: its nodes' work by name.
TEST(CudaGraphBuilder, ABuiltGraphDumpsItsNodes) {
  RCRef<DeviceContext> context = makeContext(0);
  ASSERT_TRUE(context);
  RCRef<DeviceFunction> function = Q::Testing::CudaGraphApi::loadAddOne(*context);
  Result<RCRef<DeviceBuffer>> data = context->enqueueCreateBuffer(64);
  ASSERT_TRUE(function && data);
  Result<RCRef<DeviceGraphBuilder>> builder = context->createGraphBuilder();
  ASSERT_TRUE(builder) << builder.errorText();
  std::vector<int32_t> host(16, 0);
  // The three nodes form a chain: this copy has no dependency, the kernel depends on it, and the
  // fill depends on the kernel.
  Result<DeviceGraphNode> in = (*builder)->addCopyHostToDevice((*data)->ptr(), host.data(), 64, nullptr, 0);
  ASSERT_TRUE(in);
  uint64_t pointer = (*data)->ptr();
  int32_t count = 16;
  // Holds the addresses of the values, in the order of the kernel's parameters: the 64-bit
  // pointer, then the 32-bit count.
  void *args[] = {&pointer, &count};
  KernelLaunchParams launch{};
  launch.gridX = launch.gridY = launch.gridZ = launch.blockY = launch.blockZ = 1;
  // One block of 16 threads, one for each int32_t in the 64-byte buffer.
  launch.blockX = 16;
  launch.args = args;
  Result<DeviceGraphNode> kernel = (*builder)->addFunctionDirect(*function, launch, &*in, 1);
  ASSERT_TRUE(kernel) << kernel.errorText();
  ASSERT_TRUE((*builder)->addSetMemory((*data)->ptr(), 64, 0, 4, &*kernel, 1));

  Q::Testing::ScratchFolder folder;
  std::string path = folder.path + "/built.dot";
  auto &cuda = static_cast<CUDADeviceGraphBuilder &>(**builder);
  const CudaDriverApi &api = static_cast<CUDADeviceContext &>(*context).driverApi();
  // The dump is made before any instantiate, since that call takes the native graph away from the
  // builder. The downcasts above hold because the context was created as "cuda".
  ASSERT_EQ(api.cuGraphDebugDotPrint(cuda.nativeGraph(), path.c_str(), 0), CUDA_SUCCESS);
  std::ifstream dot(path);
  std::stringstream text;
  text << dot.rdbuf();
  for (const char *label : {"memcpy HtoD", "kernel xelrt_add_one", "memset"})
    EXPECT_NE(text.str().find(label), std::string::npos) << label << " missing from:\n" << text.str();
}

} // namespace

//===- test/support/GPUGraphBuilderContract.h - What every GPU graph builder does -*- C++ -*-===//
//
// One set of typed tests the CUDA and HIP graph builders pass on the fake GPU
// machine: a graph of copies, a kernel and fills with dependencies replays
// with the expected data; node ids, dependency errors, fill shapes and
// device-to-device checks; objects of another API refused; instantiation
// once, release in either order, and every native call failed in turn with
// no handle left behind. A back end's test registers the machine and
// instantiates the suite with an API description:
//
//   struct CudaGraphApi {
//     static constexpr const char *Name = "cuda"; // "cuda-graph", ... count its
//                                                 // handles; "CUDA" names it in errors
//     using Builder = CUDADeviceGraphBuilder;
//     /// Whether contexts of one stream pool share their buffers with the
//     /// builder (CUDA's share a CUcontext; HIP takes its own context's only).
//     static constexpr bool SiblingBuffersCopy = true;
//     /// xelrt_add_one(int *data, int n) loaded on context (run as addOneBody).
//     static RCRef<DeviceFunction> loadAddOne(DeviceContext &context);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Cuda, GPUGraphBuilderContract, CudaGraphApi);
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_SUPPORT_GPUGRAPHBUILDERCONTRACT_H
#define XELRT_TEST_SUPPORT_GPUGRAPHBUILDERCONTRACT_H

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Q::Testing {

/// The host body of xelrt_add_one(int *data, int n): adds one to the first
/// n words, one per thread of the grid.
inline void addOneBody(const FakeGpu::KernelLaunch &launch) {
  int32_t *data;
  int32_t n;
  std::memcpy(&data, launch.arguments[0], sizeof(data));
  std::memcpy(&n, launch.arguments[1], sizeof(n));
  for (unsigned i = 0; i < launch.grid[0] * launch.block[0]; ++i)
    if (static_cast<int32_t>(i) < n)
      data[i] += 1;
}

/// The default machine with small GPUs and a second AMD GPU, and the body of
/// xelrt_add_one. Small, because the memory manager takes one chunk of nearly
/// all free memory, which a sanitizer's allocator would refuse at the default
/// size.
class GraphBuilderMachine : public testing::Environment {
public:
  void SetUp() override {
    FakeGpu::Machine machine = FakeGpu::defaultMachine();
    FakeGpu::Gpu second = machine.amd.at(0);
    second.pciBus += 1;
    machine.amd.push_back(second);
    for (std::vector<FakeGpu::Gpu> *gpus : {&machine.nvidia, &machine.amd})
      for (FakeGpu::Gpu &gpu : *gpus) {
        gpu.totalMemory = 2ull << 30;
        gpu.freeMemory = 1ull << 30;
      }
    FakeGpu::configure(machine);
    FakeGpu::registerKernel("xelrt_add_one", {sizeof(int32_t *), sizeof(int32_t)}, addOneBody);
  }
};

/// A function of no GPU API: the builders must refuse it, never cast it.
class ForeignFunction final : public Driver::DeviceFunction {
public:
  explicit ForeignFunction(RCRef<Driver::DeviceContext> context) : DeviceFunction(std::move(context)) {}
  llvm::StringRef functionName() const override { return "foreign"; }
  Result<void> copyToNamedConstant(const char *, const void *, size_t) override { return Result<void>::success(); }
  Result<int32_t> getAttribute(int) override { return 0; }
};

/// The function a load made, or null after a failure of the test.
inline RCRef<Driver::DeviceFunction> loadedOrNull(Result<RCRef<Driver::DeviceFunction>> loaded) {
  EXPECT_TRUE(loaded) << loaded.errorText();
  return loaded ? loaded.takeValue() : RCRef<Driver::DeviceFunction>();
}

inline bool textHas(const char *text, const std::string &part) {
  return text && std::string(text).find(part) != std::string::npos;
}

template <typename Api> class GPUGraphBuilderContract : public testing::Test {
public:
  static std::string label() { return llvm::StringRef(Api::Name).upper(); }
  static std::string graphHandles() { return std::string(Api::Name) + "-graph"; }
  static std::string execHandles() { return std::string(Api::Name) + "-graph-exec"; }
  static std::string callFailed() { return label() + " graph builder call failed with error code "; }
  static std::string foreignBuffer() {
    return std::string("device-to-device graph copy requires src and dst buffers to share the builder's ") + label() +
           " context";
  }

protected:
  using Builder = RCRef<Driver::DeviceGraphBuilder>;
  static constexpr int32_t Words = 64;
  static constexpr uint64_t Bytes = Words * sizeof(int32_t);

  void SetUp() override {
    context = contextOn(0);
    ASSERT_TRUE(context);
    graphsBefore = FakeGpu::liveHandles(graphHandles());
    execsBefore = FakeGpu::liveHandles(execHandles());
  }
  void TearDown() override {
    FakeGpu::clearFailures();
    if (context)
      EXPECT_TRUE(context->synchronize());
  }

  RCRef<Driver::DeviceContext> contextOn(int device) {
    Result<RCRef<Driver::DeviceContext>> made = Driver::DeviceContext::create(Api::Name, device);
    EXPECT_TRUE(made) << made.errorText();
    return made ? made.takeValue() : RCRef<Driver::DeviceContext>();
  }
  Builder builder() {
    Result<Builder> made = context->createGraphBuilder();
    EXPECT_TRUE(made) << made.errorText();
    return made ? made.takeValue() : Builder();
  }
  RCRef<Driver::DeviceBuffer> buffer(uint64_t size) {
    Result<RCRef<Driver::DeviceBuffer>> made = context->enqueueCreateBuffer(size);
    EXPECT_TRUE(made) << made.errorText();
    return made ? made.takeValue() : RCRef<Driver::DeviceBuffer>();
  }
  std::vector<uint8_t> read(const Driver::DeviceBuffer &from) {
    std::vector<uint8_t> bytes(from.byteSize(), 0xEE);
    EXPECT_TRUE(context->enqueueCopyFromDevice(bytes.data(), from.ptr(), bytes.size()));
    EXPECT_TRUE(context->synchronize());
    return bytes;
  }
  void expectHandlesAtBaseline() {
    EXPECT_EQ(FakeGpu::liveHandles(graphHandles()), graphsBefore) << "a native graph was left behind";
    EXPECT_EQ(FakeGpu::liveHandles(execHandles()), execsBefore) << "an executable graph was left behind";
  }

  RCRef<Driver::DeviceContext> context;
  int64_t graphsBefore = 0, execsBefore = 0;
};

TYPED_TEST_SUITE_P(GPUGraphBuilderContract);

// The graph: copy in, add one, copy out; beside it a fill and its copy out.
// Copies read and write host memory when the graph runs, and the kernel keeps
// the argument values it was given when its node was added.
TYPED_TEST_P(GPUGraphBuilderContract, ACopyKernelFillGraphReplaysWithFreshDataEachTime) {
  using Contract = GPUGraphBuilderContract<TypeParam>;
  RCRef<Driver::DeviceFunction> addOne = TypeParam::loadAddOne(*this->context);
  ASSERT_TRUE(addOne);
  RCRef<Driver::DeviceBuffer> data = this->buffer(Contract::Bytes), filled = this->buffer(16);
  ASSERT_TRUE(data && filled);
  std::vector<int32_t> in(Contract::Words), out(Contract::Words, -1), fillOut(4, -1);
  typename Contract::Builder builder = this->builder();
  ASSERT_TRUE(builder);
  EXPECT_EQ(&builder->context(), this->context.get());

  Result<Driver::DeviceGraphNode> copyIn =
      builder->addCopyHostToDevice(data->ptr(), in.data(), Contract::Bytes, nullptr, 0);
  ASSERT_TRUE(copyIn) << copyIn.errorText();
  uint64_t pointer = data->ptr();
  int32_t count = Contract::Words;
  void *args[] = {&pointer, &count};
  Driver::KernelLaunchParams launch{};
  launch.gridX = launch.gridY = launch.gridZ = 1;
  launch.blockX = Contract::Words;
  launch.blockY = launch.blockZ = 1;
  launch.args = args;
  Result<Driver::DeviceGraphNode> kernel = builder->addFunctionDirect(*addOne, launch, &*copyIn, 1);
  ASSERT_TRUE(kernel) << kernel.errorText();
  count = 0; // the node keeps the values it was given
  Result<Driver::DeviceGraphNode> fill = builder->addSetMemory(filled->ptr(), 16, 0x2A, 4, nullptr, 0);
  ASSERT_TRUE(fill) << fill.errorText();
  Result<Driver::DeviceGraphNode> copyOut =
      builder->addCopyDeviceToHost(out.data(), data->ptr(), Contract::Bytes, &*kernel, 1);
  ASSERT_TRUE(copyOut) << copyOut.errorText();
  Result<Driver::DeviceGraphNode> fillCopy = builder->addCopyDeviceToHost(fillOut.data(), filled->ptr(), 16, &*fill, 1);
  ASSERT_TRUE(fillCopy) << fillCopy.errorText();
  const Driver::DeviceGraphNode last[] = {*copyOut, *fillCopy};
  Result<Driver::DeviceGraphNode> join = builder->addEmpty(last, 2);
  ASSERT_TRUE(join) << join.errorText();
  EXPECT_EQ(std::vector<Driver::DeviceGraphNode>({*copyIn, *kernel, *fill, *copyOut, *fillCopy, *join}),
            std::vector<Driver::DeviceGraphNode>({0, 1, 2, 3, 4, 5}));

  Result<RCRef<Driver::DeviceGraph>> graph = builder->instantiate();
  ASSERT_TRUE(graph) << graph.errorText();
  for (int32_t base : {10, 500}) {
    SCOPED_TRACE(base);
    for (int32_t i = 0; i < Contract::Words; ++i)
      in[i] = base + i;
    std::fill(out.begin(), out.end(), -1);
    std::fill(fillOut.begin(), fillOut.end(), -1);
    ASSERT_TRUE((*graph)->replay());
    ASSERT_TRUE(this->context->synchronize());
    for (int32_t i = 0; i < Contract::Words; ++i)
      ASSERT_EQ(out[i], base + i + 1) << "word " << i;
    EXPECT_EQ(fillOut, std::vector<int32_t>(4, 0x2A));
  }
  graph->reset();
  this->expectHandlesAtBaseline();
}

TYPED_TEST_P(GPUGraphBuilderContract, NodeIdsCountTheNodesAndBadDependenciesAreNamed) {
  typename GPUGraphBuilderContract<TypeParam>::Builder builder = this->builder();
  ASSERT_TRUE(builder);
  EXPECT_FALSE(builder->lastNodeId().has_value());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(builder->addEmpty(nullptr, 0));
  ASSERT_TRUE(builder->lastNodeId().has_value());
  EXPECT_EQ(*builder->lastNodeId(), 2u);

  struct Case {
    std::vector<Driver::DeviceGraphNode> deps;
    const char *reported;
  };
  const Case cases[] = {
      {{0xFFFFFFFFu}, "invalid DeviceGraphNode id -1"},
      {{3}, "invalid DeviceGraphNode id 3"}, // the number of nodes
      {{0x80000000u}, "invalid DeviceGraphNode id -2147483648"},
      {{0, 2, 7, 0xFFFFFFFFu}, "invalid DeviceGraphNode id 7"}, // the first bad one
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reported);
    Result<Driver::DeviceGraphNode> added = builder->addEmpty(c.deps.data(), c.deps.size());
    ASSERT_FALSE(added);
    EXPECT_TRUE(textHas(added.errorText(), c.reported)) << added.errorText();
    uint64_t word = 0;
    Result<Driver::DeviceGraphNode> copy = builder->addCopyDeviceToHost(&word, 0, 0, c.deps.data(), c.deps.size());
    ASSERT_FALSE(copy);
    EXPECT_TRUE(textHas(copy.errorText(), c.reported)) << copy.errorText();
    EXPECT_EQ(*builder->lastNodeId(), 2u) << "a failed add appended a node";
  }
  // A count without a list is refused, not read.
  EXPECT_FALSE(builder->addEmpty(nullptr, 2));
  // Still usable: the next node is 3.
  const Driver::DeviceGraphNode all[] = {0, 1, 2};
  Result<Driver::DeviceGraphNode> next = builder->addEmpty(all, 3);
  ASSERT_TRUE(next) << next.errorText();
  EXPECT_EQ(*next, 3u);
}

TYPED_TEST_P(GPUGraphBuilderContract, FillsOfEachValueSizeBecomeOneNodeOrAreRefused) {
  struct Case {
    uint32_t valueSize;
    uint64_t byteCount;
    uint64_t value;
    std::vector<uint8_t> expected; // the 16 bytes after the fill; empty: refused
    const char *error;
  };
  const std::vector<uint8_t> untouched(16, 0xEE);
  auto repeat = [](std::vector<uint8_t> unit, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i)
      bytes.insert(bytes.end(), unit.begin(), unit.end());
    return bytes;
  };
  std::vector<uint8_t> fiveBytes = repeat({0xAB}, 5);
  fiveBytes.resize(16, 0xEE);
  const Case cases[] = {
      {1, 5, 0x1AB, fiveBytes, nullptr}, // the low byte, any count
      {2, 16, 0x1234BEEF, repeat({0xEF, 0xBE}, 8), nullptr},
      {4, 16, 0xFF0A0B0C0D, repeat({0x0D, 0x0C, 0x0B, 0x0A}, 4), nullptr},
      {8, 16, 0x0102030401020304, repeat({0x04, 0x03, 0x02, 0x01}, 4), nullptr}, // equal halves
      {8,
       16,
       0x0000000100000002,
       {},
       "8-byte memset with differing high/low halves cannot be expressed as a single graph node"},
      {2, 15, 0, {}, "byteSize of buffer is misaligned"},
      {4, 14, 0, {}, "byteSize of buffer is misaligned"},
      {8, 12, 0x0101010101010101, {}, "byteSize of buffer is misaligned"},
      {3, 15, 0, {}, "unsupported valSize"},
      {0, 16, 0, {}, "unsupported valSize"},
      {16, 16, 0, {}, "unsupported valSize"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "value size " << c.valueSize << ", " << c.byteCount << " bytes");
    RCRef<Driver::DeviceBuffer> target = this->buffer(16);
    ASSERT_TRUE(target);
    ASSERT_TRUE(this->context->enqueueCopyToDevice(target->ptr(), untouched.data(), 16));
    ASSERT_TRUE(this->context->synchronize());
    typename GPUGraphBuilderContract<TypeParam>::Builder builder = this->builder();
    ASSERT_TRUE(builder);
    const Driver::DeviceGraphNode bad = 9; // the shape is checked before the dependencies
    Result<Driver::DeviceGraphNode> fill = builder->addSetMemory(target->ptr(), c.byteCount, c.value, c.valueSize,
                                                                 c.error ? &bad : nullptr, c.error ? 1 : 0);
    if (c.error) {
      ASSERT_FALSE(fill);
      EXPECT_TRUE(textHas(fill.errorText(), c.error)) << fill.errorText();
      EXPECT_FALSE(builder->lastNodeId().has_value());
      continue;
    }
    ASSERT_TRUE(fill) << fill.errorText();
    Result<RCRef<Driver::DeviceGraph>> graph = builder->instantiate();
    ASSERT_TRUE(graph) << graph.errorText();
    ASSERT_TRUE((*graph)->replay());
    EXPECT_EQ(this->read(*target), c.expected);
  }
}

TYPED_TEST_P(GPUGraphBuilderContract, DeviceToDeviceCopiesCheckRangeAndSizes) {
  using Contract = GPUGraphBuilderContract<TypeParam>;
  RCRef<Driver::DeviceBuffer> src = this->buffer(256), dst = this->buffer(64);
  ASSERT_TRUE(src && dst);
  std::vector<uint8_t> pattern(src->byteSize());
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = uint8_t(i * 7 + 1);
  ASSERT_TRUE(this->context->enqueueCopyToDevice(src->ptr(), pattern.data(), pattern.size()));
  ASSERT_TRUE(this->context->synchronize());
  uint64_t size = dst->byteSize();
  typename Contract::Builder builder = this->builder();
  ASSERT_TRUE(builder);

  struct Case {
    uint64_t offset, byteCount;
    const char *error;
  };
  const Case refused[] = {
      {src->byteSize() - size + 1, size, "source range exceeds source buffer size"}, // one byte past the end
      {~uint64_t(0), size, "source range exceeds source buffer size"},               // an offset that wraps around
      {0, src->byteSize() + 1, "source range exceeds source buffer size"},
      {0, size - 1, "source and destination byte sizes must match"},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.byteCount);
    Result<Driver::DeviceGraphNode> copy =
        builder->addCopyDeviceToDevice(*dst, *src, c.offset, c.byteCount, nullptr, 0);
    ASSERT_FALSE(copy);
    EXPECT_TRUE(textHas(copy.errorText(), c.error)) << copy.errorText();
  }
  EXPECT_FALSE(builder->lastNodeId().has_value());

  uint64_t offset = src->byteSize() - size; // the last bytes of the source exactly
  Result<Driver::DeviceGraphNode> copy = builder->addCopyDeviceToDevice(*dst, *src, offset, size, nullptr, 0);
  ASSERT_TRUE(copy) << copy.errorText();
  Result<RCRef<Driver::DeviceGraph>> graph = builder->instantiate();
  ASSERT_TRUE(graph) << graph.errorText();
  ASSERT_TRUE((*graph)->replay());
  EXPECT_EQ(this->read(*dst), std::vector<uint8_t>(pattern.begin() + offset, pattern.end()));
}

TYPED_TEST_P(GPUGraphBuilderContract, ObjectsOfAnotherApiAreRefused) {
  Result<RCRef<Driver::DeviceContext>> cpu = Driver::DeviceContext::create("cpu", 0);
  ASSERT_TRUE(cpu) << cpu.errorText();
  Result<RCRef<Driver::DeviceGraphBuilder>> onCpu = TypeParam::Builder::create(**cpu);
  ASSERT_FALSE(onCpu);
  EXPECT_TRUE(textHas(onCpu.errorText(), "expected a context of a")) << onCpu.errorText();
  EXPECT_EQ(FakeGpu::liveHandles(this->graphHandles()), this->graphsBefore);

  typename GPUGraphBuilderContract<TypeParam>::Builder builder = this->builder();
  ASSERT_TRUE(builder);
  Driver::KernelLaunchParams launch{};
  launch.gridX = launch.gridY = launch.gridZ = launch.blockX = launch.blockY = launch.blockZ = 1;
  // Neither a function of another device's context nor one of another class
  // on this very context is taken for the API's own.
  for (RCRef<Driver::DeviceContext> owner : {*cpu, this->context}) {
    ForeignFunction foreign(owner);
    Result<Driver::DeviceGraphNode> kernel = builder->addFunctionDirect(foreign, launch, nullptr, 0);
    ASSERT_FALSE(kernel);
    EXPECT_TRUE(textHas(kernel.errorText(), "function is not a")) << kernel.errorText();
  }

  Result<RCRef<Driver::DeviceBuffer>> host = (*cpu)->enqueueCreateBuffer(64);
  ASSERT_TRUE(host) << host.errorText();
  RCRef<Driver::DeviceBuffer> own = this->buffer(64);
  ASSERT_TRUE(own);
  for (auto [dst, src] : {std::pair{own.get(), host->get()}, std::pair{host->get(), own.get()}}) {
    Result<Driver::DeviceGraphNode> copy = builder->addCopyDeviceToDevice(*dst, *src, 0, 64, nullptr, 0);
    ASSERT_FALSE(copy);
    EXPECT_TRUE(textHas(copy.errorText(), this->foreignBuffer())) << copy.errorText();
  }
  EXPECT_FALSE(builder->lastNodeId().has_value());
}

// Contexts of one stream pool: CUDA's share the CUcontext, so their buffers
// copy; a HIP builder takes buffers of its own context object only.
TYPED_TEST_P(GPUGraphBuilderContract, SiblingContextsOfOneStreamPool) {
  Result<RCRef<Driver::DeviceStream>> pooled = this->context->createStream(0); // the pool's second stream
  ASSERT_TRUE(pooled) << pooled.errorText();
  Result<RCRef<Driver::DeviceContext>> sibling = this->context->getStream(1);
  ASSERT_TRUE(sibling) << sibling.errorText();
  ASSERT_NE(sibling->get(), this->context.get());
  Result<RCRef<Driver::DeviceBuffer>> theirs = (*sibling)->enqueueCreateBuffer(64);
  RCRef<Driver::DeviceBuffer> own = this->buffer(64);
  ASSERT_TRUE(theirs && own);
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = uint8_t(3 * i + 5);
  ASSERT_TRUE((*sibling)->enqueueCopyToDevice((*theirs)->ptr(), bytes.data(), 64));
  ASSERT_TRUE((*sibling)->synchronize());

  typename GPUGraphBuilderContract<TypeParam>::Builder builder = this->builder();
  ASSERT_TRUE(builder);
  Result<Driver::DeviceGraphNode> in = builder->addCopyDeviceToDevice(*own, **theirs, 0, 64, nullptr, 0);
  if (!TypeParam::SiblingBuffersCopy) {
    Result<Driver::DeviceGraphNode> out = builder->addCopyDeviceToDevice(**theirs, *own, 0, 64, nullptr, 0);
    for (Result<Driver::DeviceGraphNode> *refused : {&in, &out}) {
      ASSERT_FALSE(*refused);
      EXPECT_TRUE(textHas(refused->errorText(), this->foreignBuffer())) << refused->errorText();
    }
    return;
  }
  ASSERT_TRUE(in) << in.errorText();
  Result<RCRef<Driver::DeviceGraph>> graph = builder->instantiate();
  ASSERT_TRUE(graph) << graph.errorText();
  ASSERT_TRUE((*graph)->replay());
  EXPECT_EQ(this->read(*own), bytes);
}

TYPED_TEST_P(GPUGraphBuilderContract, AnotherDevicesFunctionsAndBuffersAreRefused) {
  RCRef<Driver::DeviceContext> other = this->contextOn(1);
  ASSERT_TRUE(other);
  RCRef<Driver::DeviceFunction> function = TypeParam::loadAddOne(*other);
  Result<RCRef<Driver::DeviceBuffer>> foreign = other->enqueueCreateBuffer(64);
  RCRef<Driver::DeviceBuffer> own = this->buffer(64);
  ASSERT_TRUE(function && foreign && own);
  typename GPUGraphBuilderContract<TypeParam>::Builder builder = this->builder();
  ASSERT_TRUE(builder);
  Driver::KernelLaunchParams launch{};
  launch.gridX = launch.gridY = launch.gridZ = launch.blockX = launch.blockY = launch.blockZ = 1;
  Result<Driver::DeviceGraphNode> kernel = builder->addFunctionDirect(*function, launch, nullptr, 0);
  ASSERT_FALSE(kernel);
  EXPECT_TRUE(textHas(kernel.errorText(), "the function was loaded on another " + this->label())) << kernel.errorText();
  Result<Driver::DeviceGraphNode> copy = builder->addCopyDeviceToDevice(*own, **foreign, 0, 64, nullptr, 0);
  ASSERT_FALSE(copy);
  EXPECT_TRUE(textHas(copy.errorText(), this->foreignBuffer())) << copy.errorText();
  EXPECT_FALSE(builder->lastNodeId().has_value());
}

TYPED_TEST_P(GPUGraphBuilderContract, InstantiationHandsEverythingOnOnce) {
  RCRef<Driver::DeviceBuffer> target = this->buffer(16);
  ASSERT_TRUE(target);
  {
    // Released before instantiation: the native graph goes with the builder.
    typename GPUGraphBuilderContract<TypeParam>::Builder unused = this->builder();
    ASSERT_TRUE(unused && unused->addEmpty(nullptr, 0));
    EXPECT_EQ(FakeGpu::liveHandles(this->graphHandles()), this->graphsBefore + 1);
  }
  this->expectHandlesAtBaseline();

  typename GPUGraphBuilderContract<TypeParam>::Builder builder = this->builder();
  ASSERT_TRUE(builder);
  builder->keptBuffers.push_back(target);
  ASSERT_TRUE(builder->addSetMemory(target->ptr(), 16, 0x11, 1, nullptr, 0));
  ASSERT_NE(builder->memoryPool, nullptr);
  Driver::DeviceGraphMemoryPool *pool = builder->memoryPool;
  Result<RCRef<Driver::DeviceGraph>> graph = builder->instantiate();
  ASSERT_TRUE(graph) << graph.errorText();
  EXPECT_EQ((*graph)->memoryPool, pool);
  EXPECT_EQ(builder->memoryPool, nullptr);
  ASSERT_EQ((*graph)->keptBuffers.size(), 1u);
  EXPECT_EQ((*graph)->keptBuffers[0], target);
  EXPECT_TRUE(builder->keptBuffers.empty());
  EXPECT_EQ(FakeGpu::liveHandles(this->execHandles()), this->execsBefore + 1);

  // A second instantiation has no graph to give: refused, nothing made.
  Result<RCRef<Driver::DeviceGraph>> again = builder->instantiate();
  ASSERT_FALSE(again);
  EXPECT_TRUE(textHas(again.errorText(), "an earlier instantiate took it")) << again.errorText();
  Result<Driver::DeviceGraphNode> late = builder->addEmpty(nullptr, 0);
  ASSERT_FALSE(late);
  EXPECT_TRUE(textHas(late.errorText(), "an earlier instantiate took it")) << late.errorText();
  EXPECT_EQ(FakeGpu::liveHandles(this->execHandles()), this->execsBefore + 1);

  // Released after instantiation, the builder takes nothing the graph needs.
  builder.reset();
  target.reset();
  ASSERT_TRUE((*graph)->replay());
  ASSERT_TRUE(this->context->synchronize());
  Driver::DeviceBuffer &kept = *(*graph)->keptBuffers[0];
  EXPECT_EQ(this->read(kept), std::vector<uint8_t>(16, 0x11));
  graph->reset();
  this->expectHandlesAtBaseline();
}

// Every native call of building and instantiating a graph, failed in turn:
// the failure is reported, and once the objects are released no native
// graph or executable graph is left.
TYPED_TEST_P(GPUGraphBuilderContract, EveryFailedCallLeavesNoHandle) {
  using Contract = GPUGraphBuilderContract<TypeParam>;
  RCRef<Driver::DeviceFunction> addOne = TypeParam::loadAddOne(*this->context);
  ASSERT_TRUE(addOne);
  RCRef<Driver::DeviceBuffer> data = this->buffer(Contract::Bytes), other = this->buffer(Contract::Bytes);
  ASSERT_TRUE(data && other);
  ASSERT_TRUE(this->context->synchronize());
  std::vector<int32_t> host(Contract::Words, 1);
  uint64_t pointer = data->ptr();
  int32_t count = Contract::Words;
  void *args[] = {&pointer, &count};
  Driver::KernelLaunchParams launch{};
  launch.gridX = launch.gridY = launch.gridZ = launch.blockY = launch.blockZ = 1;
  launch.blockX = Contract::Words;
  launch.args = args;

  auto build = [&]() -> Result<RCRef<Driver::DeviceGraph>> {
    Result<RCRef<Driver::DeviceGraphBuilder>> made = this->context->createGraphBuilder();
    if (!made)
      return made.takeError();
    Driver::DeviceGraphBuilder &builder = **made;
    Result<Driver::DeviceGraphNode> node =
        builder.addCopyHostToDevice(data->ptr(), host.data(), Contract::Bytes, nullptr, 0);
    if (node)
      node = builder.addFunctionDirect(*addOne, launch, &*node, 1);
    if (node)
      node = builder.addSetMemory(other->ptr(), Contract::Bytes, 0x01010101, 4, &*node, 1);
    if (node)
      node = builder.addCopyDeviceToDevice(*other, *data, 0, Contract::Bytes, &*node, 1);
    if (node)
      node = builder.addCopyDeviceToHost(host.data(), other->ptr(), Contract::Bytes, &*node, 1);
    if (node)
      node = builder.addEmpty(&*node, 1);
    if (!node)
      return node.takeError();
    return builder.instantiate();
  };

  FakeGpu::clearCallLog();
  Result<RCRef<Driver::DeviceGraph>> clean = build();
  std::vector<std::string> calls = FakeGpu::callLog();
  ASSERT_TRUE(clean) << clean.errorText();
  clean->reset();
  this->expectHandlesAtBaseline();
  ASSERT_GE(calls.size(), 8u);

  std::map<std::string, unsigned> seen;
  for (const std::string &entry : calls) {
    unsigned nth = ++seen[entry];
    SCOPED_TRACE(testing::Message() << entry << " call " << nth);
    constexpr int Status = 2; // out of memory in both APIs
    FakeGpu::failNth(entry, nth, Status);
    Result<RCRef<Driver::DeviceGraph>> failed = build();
    FakeGpu::clearFailures();
    if (entry.find("GraphAdd") != std::string::npos || entry.find("GraphCreate") != std::string::npos) {
      ASSERT_FALSE(failed) << "the failed call went unreported";
      EXPECT_TRUE(textHas(failed.errorText(), this->callFailed() + std::to_string(Status))) << failed.errorText();
    } else if (entry.find("GraphInstantiate") != std::string::npos) {
      ASSERT_FALSE(failed) << "the failed instantiation went unreported";
    }
    failed = Result<RCRef<Driver::DeviceGraph>>(ErrorText::borrowed("released"));
    this->expectHandlesAtBaseline();
  }
}

REGISTER_TYPED_TEST_SUITE_P(GPUGraphBuilderContract, ACopyKernelFillGraphReplaysWithFreshDataEachTime,
                            NodeIdsCountTheNodesAndBadDependenciesAreNamed,
                            FillsOfEachValueSizeBecomeOneNodeOrAreRefused, DeviceToDeviceCopiesCheckRangeAndSizes,
                            ObjectsOfAnotherApiAreRefused, SiblingContextsOfOneStreamPool,
                            AnotherDevicesFunctionsAndBuffersAreRefused, InstantiationHandsEverythingOnOnce,
                            EveryFailedCallLeavesNoHandle);

} // namespace Q::Testing

#endif

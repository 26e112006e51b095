//===- test/driver/cuda/CUDAKernelTest.cpp - CUDA kernels, copies and graphs on the fake machine -===//
//
// Loading kernels from PTX and cubins, launching them, copies and fills, and
// stream capture into graphs, against the fake libcuda.so.1. The fake runs a
// launch as the host body a test registered for the kernel's name, on the
// stream's worker thread, so results are read back as from a GPU. Each suite
// runs as its own process (see CMakeLists.txt).
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"
#include "runtime/BinaryBuffer.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/support/GPUTestSupport.h"
#include "tools/xelrt-demo/AddendKernelPtx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

// Takes a C string because error texts are passed in directly. The text must not be null, since a
// std::string is built from it.
bool contains(const char *text, const std::string &part) { return std::string(text).find(part) != std::string::npos; }

/// Adds the constant "addend" to the first n words of a buffer (the demo's
/// kernel), beside a kernel without parameters.
const std::string AddPtx = Q::Demo::addendKernelPtx("add_addend") + R"(
.visible .entry no_parameters()
{
  ret;
}
)";

// The context is created through the generic factory and then downcast, which holds because the
// kind is "cuda". The result object keeps its own reference until it goes out of scope, so the
// typed reference is made with share. A failure yields a null reference.
RCRef<CUDADeviceContext> makeContext(int id = 0) {
  Result<RCRef<DeviceContext>> made = DeviceContext::create("cuda", id);
  EXPECT_TRUE(made) << made.errorText();
  if (!made)
    return {};
  return RCRef<CUDADeviceContext>::share(static_cast<CUDADeviceContext *>(made->get()));
}

/// The host body of add_addend: the constant is read from the module the
/// function came from when the kernel runs.
void registerAddKernel(const CudaDriverApi &api, CUmodule module) {
  // The address is looked up once and captured by value, while the constant itself is read on each
  // launch. A later copyToNamedConstant is therefore seen, but the module must stay loaded for as
  // long as the kernel may run.
  CUdeviceptr addend = 0;
  size_t size = 0;
  ASSERT_EQ(api.cuModuleGetGlobal_v2(&addend, &size, module, "addend"), CUDA_SUCCESS);
  // The sizes {8, 4} describe the two arguments: a 64-bit buffer address and a 32-bit count. The
  // body below must read them with the same widths.
  Fake::registerKernel("add_addend", {8, 4}, [addend](const Fake::KernelLaunch &launch) {
    uint64_t data;
    uint32_t count;
    // Each entry of arguments points at the bytes of a value, so the buffer address is copied out
    // first and turned into a pointer afterwards. The fake's device addresses can be dereferenced
    // by the host.
    std::memcpy(&data, launch.arguments[0], 8);
    std::memcpy(&count, launch.arguments[1], 4);
    int32_t value;
    std::memcpy(&value, reinterpret_cast<const void *>(addend), 4);
    auto *words = reinterpret_cast<int32_t *>(data);
    // Bounded by both the count and the block's x extent, so a launch with fewer threads than
    // elements changes just the first ones. With count 4 and a block of 4, all four words change.
    for (uint32_t i = 0; i < count && i < launch.block[0]; ++i)
      words[i] += value;
  });
}

// Pairs the generic reference with its CUDA view. The view dereferences the function, so it must
// not be called after a failed load, which leaves the reference null.
struct Loaded {
  RCRef<DeviceFunction> function;
  CUDADeviceFunction &cuda() const { return static_cast<CUDADeviceFunction &>(*function); }
};

// The defaults name the demo kernel in a module called "add". Tests that need a load of their own
// pass another module name, because a name already loaded on the device is served from the cache.
Loaded load(CUDADeviceContext &context, llvm::StringRef binary, llvm::StringRef module = "add",
            llvm::StringRef name = "add_addend") {
  Result<RCRef<DeviceFunction>> loaded = context.loadFunction(module, name, binary, -1, "", 3);
  EXPECT_TRUE(loaded) << loaded.errorText();
  return Loaded{loaded ? loaded.takeValue() : RCRef<DeviceFunction>()};
}

/// Copies [1, 2, 3, 4] in, sets the constant to \p addend, launches, and
/// returns what is read back.
std::vector<int32_t> runAdd(CUDADeviceContext &context, DeviceFunction &function, int32_t addend) {
  // This vector is both the source of the first copy and the destination of the last. That works
  // because the operations are queued on one stream in order: the input is read before the result
  // overwrites it.
  std::vector<int32_t> words = {1, 2, 3, 4};
  uint64_t data = 0;
  EXPECT_TRUE(context.memAlloc(&data, 16, AllocationKind::Device));
  EXPECT_TRUE(context.enqueueCopyToDevice(data, words.data(), 16));
  // Set before the launch, because the kernel body reads the constant when it runs. Every call
  // thus starts from fresh data and its own addend, independent of earlier calls.
  EXPECT_TRUE(function.copyToNamedConstant("addend", &addend, 4));
  uint32_t count = 4;
  void *args[] = {&data, &count};
  // One block of four threads, matching the four words. The host body stops at the block's x
  // extent, so a smaller block would leave the last words unchanged.
  Result<void> launched = context.enqueueFunctionExecDirect(function, 1, 1, 1, 4, 1, 1, 0, nullptr, 0, args);
  EXPECT_TRUE(launched) << launched.errorText();
  EXPECT_TRUE(context.enqueueCopyFromDevice(words.data(), data, 16));
  // The copies and the launch are asynchronous. Without this wait the vector could be returned
  // before the results have arrived.
  EXPECT_TRUE(context.synchronize());
  EXPECT_TRUE(context.memFree(data, AllocationKind::Device));
  EXPECT_TRUE(context.synchronize());
  return words;
}

//===-- Loading and launching ---------------------------------------------===//

TEST(CudaKernels, ACompiledCubinLoadsOnceRunsAndIsSharedByTheDevicesContexts) {
  Result<std::unique_ptr<CompilationDevice>> compiler = CompilationDevice::create("cuda", "sm_90a");
  ASSERT_TRUE(compiler) << compiler.errorText();
  Result<BinaryBufferRef> cubin = (*compiler)->compileFunction(AddPtx.data(), AddPtx.size(), "", 3, "");
  ASSERT_TRUE(cubin) << cubin.errorText();
  // A view of the compiler's buffer, not a copy, so the cubin result has to outlive both loads.
  llvm::StringRef binary((*cubin)->data(), (*cubin)->size());
  // The literal is split because a hex escape takes as many hex digits as follow it. Written as
  // one string, the E would become part of the escape.
  ASSERT_TRUE(binary.starts_with("\x7f"
                                 "ELF"));

  RCRef<CUDADeviceContext> context = makeContext();
  RCRef<CUDADeviceContext> other = makeContext();
  // Cleared after both contexts exist, so the counts cover the two loads alone.
  Fake::clearCallLog();
  // No module name: the key is the binary's digest.
  Loaded first = load(*context, binary, "");
  Loaded second = load(*other, binary, "");
  ASSERT_TRUE(first.function && second.function);
  EXPECT_EQ(Fake::callCount("cuModuleLoadDataEx"), 1u) << "the second load is the cached module";
  EXPECT_EQ(&first.cuda().module(), &second.cuda().module());
  // The module is shared but the function is not: each one belongs to the context that loaded it.
  EXPECT_EQ(&second.function->context(), other.get());
  EXPECT_EQ(first.function->functionName(), "add_addend");

  // One registration serves both runs, since the two functions share a module and so the same
  // address of the constant. The second run sets it to 3 and copies [1, 2, 3, 4] in again, giving
  // [4, 5, 6, 7] with nothing carried over from the first.
  registerAddKernel(context->driverApi(), first.cuda().module().module());
  EXPECT_EQ(runAdd(*context, *first.function, 1), (std::vector<int32_t>{2, 3, 4, 5}));
  EXPECT_EQ(runAdd(*other, *second.function, 3), (std::vector<int32_t>{4, 5, 6, 7}));

  first.function.reset();
  second.function.reset();
  EXPECT_EQ(Fake::liveHandles("cuda-module"), 1) << "the cache keeps the module";
}

TEST(CudaKernels, PtxLoadsWithTheOptionsOfItsLevels) {
  RCRef<CUDADeviceContext> context = makeContext();
  using Options = std::vector<std::pair<unsigned, intptr_t>>;
  // Each expected pair is an option and its value. Option 7 carries the optimization level: level
  // 2 without debug info gives {7, 2}, while level 4 gives no option at all. With "full", level 0
  // is passed on beside {11, 1}, but -1, 3 and 4 leave {11, 1} alone. An unrecognised debug level
  // adds nothing of its own.
  struct Case {
    const char *debug;
    int level;
    Options expected;
  } cases[] = {
      {"", 2, {{7, 2}}},
      {"line-tables", 3, {{13, 1}}},
      {"full", 0, {{11, 1}, {7, 0}}},
      {"full", 4, {{11, 1}}},
      {"full", -1, {{11, 1}}},
      {"full", 3, {{11, 1}}},
      {"", 4, {}},
      {"other", 1, {{7, 1}}},
  };
  int module = 0;
  for (const Case &c : cases) {
    // A new module name for each case forces a real load. A cached module would skip the driver,
    // and the options checked below would still be those of the previous case.
    std::string name = "levels" + std::to_string(module++);
    Result<RCRef<DeviceFunction>> loaded = context->loadFunction(name, "add_addend", AddPtx, -1, c.debug, c.level);
    ASSERT_TRUE(loaded) << c.debug << " " << c.level << ": " << loaded.errorText();
    EXPECT_EQ(Fake::lastJitOptions(), c.expected) << c.debug << " " << c.level;
  }
}

TEST(CudaKernels, FullDebugInfoRefusesOtherLevelsBeforeTheStickyError) {
  RCRef<CUDADeviceContext> context = makeContext();
  context->setAsyncError(makeErrorMessage("an earlier failure"));
  Fake::clearCallLog();
  // The arguments are checked before the held error is looked at, so the refusal names the debug
  // level and leaves the earlier error in place.
  Result<RCRef<DeviceFunction>> refused = context->loadFunction("m", "add_addend", AddPtx, -1, "full", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(contains(refused.errorText(),
                       "debugLevel of \"full\" requires optimizationLevel of either '0' or '4' but got '1'"))
      << refused.errorText();
  EXPECT_EQ(Fake::callCount("cuModuleLoadDataEx"), 0u);
  // Valid arguments this time, so the call reaches the held error, reports it and clears it. That
  // is why the same load succeeds right afterwards.
  Result<RCRef<DeviceFunction>> next = context->loadFunction("m", "add_addend", AddPtx, -1, "", 3);
  ASSERT_FALSE(next);
  EXPECT_TRUE(contains(next.errorText(), "an earlier failure")) << "the sticky error stayed: " << next.errorText();
  // Now loaded and cached; a hit is served while a sticky error is held, and
  // the error stays.
  ASSERT_TRUE(context->loadFunction("m", "add_addend", AddPtx, -1, "", 3));
  context->setAsyncError(makeErrorMessage("another failure"));
  ASSERT_TRUE(context->loadFunction("m", "add_addend", AddPtx, -1, "", 3));
  // The failing wait is the proof that the cache hit did not consume the error: it is still there
  // to be reported here.
  EXPECT_FALSE(context->synchronize());
}

TEST(CudaKernels, AFailedLoadLeavesNoModuleBehindAndCachesNothing) {
  RCRef<CUDADeviceContext> context = makeContext();
  int64_t live = Fake::liveHandles("cuda-module");
  // The module itself is valid and the failure comes from the function lookup after it, so the
  // loader has to unload what it had just loaded.
  Result<RCRef<DeviceFunction>> missing = context->loadFunction("f1", "not_there", AddPtx, -1, "", 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(contains(missing.errorText(), "function name: not_there")) << missing.errorText();
  EXPECT_EQ(Fake::liveHandles("cuda-module"), live);

  for (const char *entry : {"cuFuncSetAttribute"}) {
    // Loading with a shared limit of 0 bytes sets two function attributes, so each of the two
    // calls is made to fail in turn. Both failures come after the module was loaded and must
    // release it.
    for (unsigned nth : {1u, 2u}) {
      Fake::failNth(entry, nth, 1);
      Result<RCRef<DeviceFunction>> failed = context->loadFunction("f2", "add_addend", AddPtx, 0, "", 3);
      ASSERT_FALSE(failed) << entry << " " << nth;
      EXPECT_EQ(Fake::liveHandles("cuda-module"), live) << entry << " " << nth << ": the module stayed loaded";
    }
  }
  Fake::clearCallLog();
  // Uses the same name as the failed attempts. Had one of them been cached, this would be a hit
  // and the driver would see no load.
  ASSERT_TRUE(context->loadFunction("f2", "add_addend", AddPtx, 0, "", 3));
  EXPECT_EQ(Fake::callCount("cuModuleLoadDataEx"), 1u) << "a failed load was cached";
  EXPECT_EQ(Fake::callCount("cuFuncSetAttribute"), 2u) << "0 bytes still sets the dynamic shared limit";
  Fake::clearCallLog();
  ASSERT_TRUE(context->loadFunction("f3", "add_addend", AddPtx, -1, "", 3));
  EXPECT_EQ(Fake::callCount("cuFuncSetAttribute"), 1u) << "-1 leaves the driver's default";

  EXPECT_FALSE(context->loadFunction("f4", "add_addend", "not a module", -1, "", 3));
  // The two modules added to the baseline are the cached "f2" and "f3". Neither the missing
  // function in "f1" nor the unreadable binary in "f4" left one behind.
  EXPECT_EQ(Fake::liveHandles("cuda-module"), live + 2);
}

TEST(CudaKernels, TheFunctionNameIsTakenByItsLengthNotUpToANul) {
  RCRef<CUDADeviceContext> context = makeContext();
  const char names[] = "add_addend_and_more";
  // The view covers the first 10 characters, which spell add_addend, and the character after them
  // is an underscore rather than a terminator. Passing the bare pointer to the driver would look
  // up the longer name.
  Result<RCRef<DeviceFunction>> loaded = context->loadFunction("names", llvm::StringRef(names, 10), AddPtx, -1, "", 3);
  ASSERT_TRUE(loaded) << loaded.errorText();
  EXPECT_EQ((*loaded)->functionName(), "add_addend");
}

TEST(CudaKernels, NamedConstantsAttributesAndOccupancy) {
  RCRef<CUDADeviceContext> context = makeContext();
  Loaded loaded = load(*context, AddPtx, "constants");
  // Two words, so that the oversized request of 5 bytes still lies within the source array. It is
  // refused because the constant is 4 bytes long.
  int32_t five[2] = {5, 6};
  Result<void> tooBig = loaded.function->copyToNamedConstant("addend", five, 5);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(contains(tooBig.errorText(), "byteSize too big")) << tooBig.errorText();
  ASSERT_TRUE(loaded.function->copyToNamedConstant("addend", five, 4));
  // The write to the constant is queued, so the stream is drained before the host reads the
  // constant's memory directly.
  ASSERT_TRUE(context->synchronize());
  CUdeviceptr address = 0;
  size_t size = 0;
  ASSERT_EQ(context->driverApi().cuModuleGetGlobal_v2(&address, &size, loaded.cuda().module().module(), "addend"),
            CUDA_SUCCESS);
  EXPECT_EQ(*reinterpret_cast<const int32_t *>(address), 5);
  // An unknown name fails in the driver's own lookup, so the error is the generic one for a failed
  // call rather than the size message above.
  Result<void> unknown = loaded.function->copyToNamedConstant("nothing", five, 4);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(contains(unknown.errorText(), "CUDA call failed")) << unknown.errorText();

  Result<int32_t> threads = loaded.function->getAttribute(0);
  ASSERT_TRUE(threads);
  EXPECT_EQ(*threads, 1024);
  int blocks = -1;
  // Blocks of 256 threads fit, and 8 of them can be active. The later query asks for 4096 threads,
  // more than the 1024 just read for this function, and fails.
  ASSERT_TRUE(context->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, *loaded.function, 256, 0));
  EXPECT_EQ(blocks, 8);
  EXPECT_FALSE(context->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, *loaded.function, 4096, 0));
}

/// A function of another kind of device.
class ForeignFunction final : public DeviceFunction {
public:
  // The kind of device comes from the context handed to the base class. The overrides below
  // succeed trivially, so a refusal in the test cannot originate in them.
  explicit ForeignFunction(RCRef<DeviceContext> context) : DeviceFunction(std::move(context)) {}
  llvm::StringRef functionName() const override { return "foreign"; }
  Result<void> copyToNamedConstant(const char *, const void *, size_t) override { return Result<void>::success(); }
  Result<int32_t> getAttribute(int) override { return 0; }
};

TEST(CudaKernels, AFunctionOfAnotherDeviceIsRefusedNotCast) {
  RCRef<CUDADeviceContext> context = makeContext();
  Result<RCRef<DeviceContext>> cpu = DeviceContext::create("cpu", 0);
  ASSERT_TRUE(cpu) << cpu.errorText();
  // The new object's initial reference is taken over by adopt, so the function is freed when held
  // goes out of scope.
  auto held = RCRef<DeviceFunction>::adopt(new ForeignFunction(*cpu));
  DeviceFunction &foreign = *held;
  Fake::clearCallLog();
  // The launch has to be refused before the function is treated as a CUDA one, because a downcast
  // of this object would be undefined behaviour. The stream's launch and the occupancy query below
  // are separate ways in and need the same check.
  Result<void> launched = context->enqueueFunctionExecDirect(foreign, 1, 1, 1, 1, 1, 1, 0, nullptr, 0, nullptr);
  ASSERT_FALSE(launched);
  EXPECT_TRUE(contains(launched.errorText(), "expected a function of a CUDA device, got one of a \"cpu\" device"))
      << launched.errorText();
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  ASSERT_TRUE(stream);
  EXPECT_FALSE((*stream)->enqueueFunctionExecDirect(foreign, 1, 1, 1, 1, 1, 1, 0, nullptr, 0, nullptr));
  int blocks = 0;
  EXPECT_FALSE(context->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, foreign, 32, 0));
  // Both counts being zero shows that the refusals happened before any driver call.
  EXPECT_EQ(Fake::callCount("cuLaunchKernelEx"), 0u);
  EXPECT_EQ(Fake::callCount("cuOccupancyMaxActiveBlocksPerMultiprocessor"), 0u);
}

TEST(CudaKernels, ARecordingStreamRecordsLaunchesWithTheirParameterSizes) {
  RCRef<CUDADeviceContext> context = makeContext();
  Loaded loaded = load(*context, AddPtx, "recorded");
  // The same module name with another kernel: one module supplies both functions.
  Loaded bare = load(*context, AddPtx, "recorded", "no_parameters");
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  ASSERT_TRUE(stream);
  uint64_t data = 0;
  ASSERT_TRUE(context->memAlloc(&data, 16, AllocationKind::Device));
  uint32_t count = 4;
  void *args[] = {&data, &count};
  LaunchAttribute attribute{};
  attribute.id = 8; // priority
  (*stream)->startRecording();
  Fake::clearCallLog();
  // The context launches on its default stream, which is the one being recorded, so launches made
  // through the context and directly on the stream end up in the same recording.
  ASSERT_TRUE(context->enqueueFunctionExecDirect(*loaded.function, 2, 1, 1, 4, 1, 1, 0, &attribute, 1, args));
  ASSERT_TRUE((*stream)->enqueueFunctionExecDirect(*loaded.function, 2, 1, 1, 4, 1, 1, 0, nullptr, 0, args));
  ASSERT_TRUE(context->enqueueFunctionExecDirect(*bare.function, 1, 1, 1, 1, 1, 1, 0, nullptr, 0, nullptr));
  // A launch the driver refuses is still recorded.
  EXPECT_FALSE(context->enqueueFunctionExecDirect(*loaded.function, 1, 1, 1, 2048, 1, 1, 0, nullptr, 0, args));
  // Parameters are queried by index until the driver reports a failure. For add_addend, indices 0
  // and 1 succeed and 2 fails, making 3 calls; no_parameters fails at index 0, making 1. The later
  // launches of add_addend reuse the stored sizes.
  EXPECT_EQ(Fake::callCount("cuFuncGetParamInfo"), 3u + 1u) << "sizes asked once per kernel, ended by a failure";
  std::vector<RecordedOp> ops = (*stream)->takeRecording();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].name, "add_addend");
  // The launch array holds the grid in entries 0 to 2 and the block in 3 to 5, so these two lines
  // check the grid x of 2 and the block x of 4.
  EXPECT_EQ(ops[0].launch[0], 2u);
  EXPECT_EQ(ops[0].launch[3], 4u);
  EXPECT_EQ(ops[0].launch[7], 1u) << "attribute count";
  EXPECT_EQ(ops[1].launch[7], 0u);
  EXPECT_EQ(ops[2].name, "no_parameters");
  EXPECT_EQ(ops[3].launch[3], 2048u);

  // The digest is the recorder's over the kernel's parameter sizes {8, 4}.
  StreamRecorder &recorder = StreamRecorder::get();
  // An arbitrary key for a recording separate from the stream's. The same value must be passed to
  // start, to the recorded launch and to take.
  const uint64_t probe = 0x5eed;
  recorder.start(probe);
  size_t sizes[] = {8, 4};
  // Repeats the second launch by hand: grid 2, 1, 1, block 4, 1, 1, no attributes and the same
  // arguments.
  ASSERT_TRUE(recorder.recordKernelLaunch("add_addend", reinterpret_cast<uint64_t>(loaded.cuda().native()), sizes, 2, 2,
                                          1, 1, 4, 1, 1, 0, nullptr, 0, 0, args, probe));
  std::vector<RecordedOp> expected = recorder.take(probe);
  ASSERT_EQ(expected.size(), 1u);
  // Compared with the second operation because the first carries an attribute, which the launch
  // recorded by hand does not have.
  EXPECT_EQ(ops[1].digest, expected[0].digest);
  ASSERT_TRUE(context->memFree(data, AllocationKind::Device));
  ASSERT_TRUE(context->synchronize());
}

TEST(CudaKernelLog, AMissWritesOneLineAndAHitNone) {
  RCRef<CUDADeviceContext> context = makeContext();
  // Capture starts after the context is created, so its output is not included. The exact
  // comparison below then fails if the hit writes anything, or if the miss writes more than its
  // line.
  Testing::StderrCapture captured;
  ASSERT_TRUE(context->loadFunction("logged", "add_addend", AddPtx, -1, "", 3));
  ASSERT_TRUE(context->loadFunction("logged", "add_addend", AddPtx, -1, "", 3));
  EXPECT_EQ(captured.text(), "CUDADeviceContext::loadFunction(add_addend)\n");
}

TEST(CudaKernelSyncMode, LaunchesWaitForTheLoadingContextsStreamUnlessItCaptures) {
  RCRef<CUDADeviceContext> loader = makeContext();
  RCRef<CUDADeviceContext> launcher = makeContext();
  // A precondition supplied by the environment the suite is run in. Without synchronous mode the
  // waits checked below would not be expected.
  ASSERT_TRUE(loader->isSyncMode());
  Loaded loaded = load(*loader, AddPtx, "sync", "no_parameters");
  Fake::clearCallLog();
  // The function was loaded by one context and is launched through another on the same device.
  ASSERT_TRUE(launcher->enqueueFunctionExecDirect(*loaded.function, 1, 1, 1, 1, 1, 1, 0, nullptr, 0, nullptr));
  std::vector<std::string> log = Fake::callLog();
  auto launch = std::find(log.begin(), log.end(), "cuLaunchKernelEx");
  ASSERT_NE(launch, log.end());
  // The search starts at the launch, so a synchronisation logged before it does not count.
  EXPECT_NE(std::find(launch, log.end(), "cuStreamSynchronize"), log.end()) << "the launch was not waited for";

  // While the loading context's stream captures, nothing is synchronised.
  Result<RCRef<DeviceStream>> stream = loader->defaultStream();
  ASSERT_TRUE((*stream)->beginCapture());
  Fake::clearCallLog();
  ASSERT_TRUE(loader->enqueueFunctionExecDirect(*loaded.function, 1, 1, 1, 1, 1, 1, 0, nullptr, 0, nullptr));
  // A stream that is capturing must not be synchronised, so the wait is skipped even in
  // synchronous mode.
  EXPECT_EQ(Fake::callCount("cuStreamSynchronize"), 0u);
  ASSERT_TRUE((*stream)->endCapture());
}

//===-- Copies and fills --------------------------------------------------===//

TEST(CudaCopies, AnEightByteFillWhoseHalvesDifferReadsBackExactly) {
  RCRef<CUDADeviceContext> context = makeContext();
  uint64_t data = 0;
  ASSERT_TRUE(context->memAlloc(&data, 64, AllocationKind::Device));
  // The second field is the expected number of strided 32-bit fills. The first value has the
  // halves 0x11223344 and 0x55667788, so each half is written by its own strided fill. The second
  // has 1 in both halves, so no strided fill is needed.
  struct Case {
    uint64_t value;
    unsigned strided;
  } cases[] = {{0x1122334455667788ull, 2}, {0x0000000100000001ull, 0}};
  for (const Case &c : cases) {
    Fake::clearCallLog();
    ASSERT_TRUE(context->enqueueSetMemory(data, 64, c.value, 8));
    // 64 bytes hold 8 values of 8 bytes, and every one is compared, so swapped or misplaced halves
    // would show.
    std::vector<uint64_t> back(8, 0);
    ASSERT_TRUE(context->enqueueCopyFromDevice(back.data(), data, 64));
    ASSERT_TRUE(context->synchronize());
    EXPECT_EQ(back, std::vector<uint64_t>(8, c.value));
    EXPECT_EQ(Fake::callCount("cuMemsetD2D32Async"), c.strided);
  }
  // One byte of a wider value, recorded as passed.
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  (*stream)->startRecording();
  // With a value size of 1 just the low byte, 0xff, reaches memory, while the recording keeps the
  // full 0x1ff.
  ASSERT_TRUE(context->enqueueSetMemory(data, 3, 0x1ff, 1));
  std::vector<RecordedOp> ops = (*stream)->takeRecording();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].fillValue, 0x1ffu);
  uint8_t bytes[3] = {};
  ASSERT_TRUE(context->enqueueCopyFromDevice(bytes, data, 3));
  ASSERT_TRUE(context->synchronize());
  EXPECT_EQ(bytes[0], 0xff);
  // 3 bytes are not a multiple of 2, which gives the alignment message. The next case divides
  // evenly, 3 by 3, so what it meets is the check on the value size itself.
  EXPECT_STREQ(context->enqueueSetMemory(data, 3, 0, 2).errorText(), "byteSize of buffer is misaligned");
  EXPECT_STREQ(context->enqueueSetMemory(data, 3, 0, 3).errorText(), "unsupported valSize");
  ASSERT_TRUE(context->memFree(data, AllocationKind::Device));
  ASSERT_TRUE(context->synchronize());
}

TEST(CudaCopies, BatchCopiesAreOneDriverCallAndRefuseListsOfUnequalLength) {
  RCRef<CUDADeviceContext> context = makeContext();
  uint64_t data = 0;
  ASSERT_TRUE(context->memAlloc(&data, 16, AllocationKind::Device));
  uint32_t a = 7, b = 9;
  // The targets are 8 bytes apart although each copy is 4 bytes long, so the results land in words
  // 0 and 2. Words 1 and 3 are not written by the batch and are not checked.
  std::vector<uint64_t> destinations = {data, data + 8};
  std::vector<const void *> sources = {&a, &b};
  std::vector<uint64_t> sizes = {4, 4};
  Fake::clearCallLog();
  ASSERT_TRUE(context->enqueueBatchCopyToDevice(destinations, sources, sizes));
  EXPECT_EQ(Fake::callCount("cuMemcpyBatchAsync"), 1u);
  EXPECT_EQ(Fake::callCount("cuMemcpyHtoDAsync_v2"), 0u);
  uint32_t back[4] = {};
  ASSERT_TRUE(context->enqueueCopyFromDevice(back, data, 16));
  ASSERT_TRUE(context->synchronize());
  EXPECT_EQ(back[0], 7u);
  EXPECT_EQ(back[2], 9u);

  // One source against two destinations and two sizes. The lists are read in parallel, so unequal
  // lengths must be refused before anything is copied.
  Result<void> unequal = context->enqueueBatchCopyToDevice(destinations, {&a}, sizes);
  ASSERT_FALSE(unequal);
  EXPECT_TRUE(contains(unequal.errorText(), "differ in length")) << unequal.errorText();
  context->setAsyncError(makeErrorMessage("kept"));
  // An empty batch returns before the held error is examined, so it neither reports nor clears it.
  // The failing wait that follows does both, which lets the final one succeed.
  EXPECT_TRUE(context->enqueueBatchCopyToDevice({}, {}, {})) << "nothing to copy succeeds at once";
  EXPECT_FALSE(context->synchronize()) << "and the sticky error stays";
  ASSERT_TRUE(context->memFree(data, AllocationKind::Device));
  ASSERT_TRUE(context->synchronize());
}

TEST(CudaCopies, DeviceToDeviceCopiesExactlyTheByteCountAndUsesPeerCopiesBetweenGpus) {
  RCRef<CUDADeviceContext> first = makeContext(0);
  RCRef<CUDADeviceContext> second = makeContext(1);
  Result<RCRef<DeviceBuffer>> source = first->enqueueCreateBuffer(64);
  Result<RCRef<DeviceBuffer>> target = second->enqueueCreateBuffer(64);
  Result<RCRef<DeviceBuffer>> near = first->enqueueCreateBuffer(64);
  ASSERT_TRUE(source && target && near);
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(first->enqueueCopyToDevice((*source)->ptr(), bytes.data(), 64));
  ASSERT_TRUE(second->enqueueSetMemory((*target)->ptr(), 64, 0xee, 1));
  // The source and the target are written on different streams. Both are drained so that the peer
  // copy reads complete data and the fill cannot land after it.
  ASSERT_TRUE(first->synchronize());
  ASSERT_TRUE(second->synchronize());

  Fake::clearCallLog();
  // Copies 16 bytes starting at source offset 8. The last argument asks for ordering between the
  // two contexts' streams.
  ASSERT_TRUE(second->memCopyDtoD(**target, **source, 8, 16, true));
  EXPECT_EQ(Fake::callCount("cuMemcpyPeerAsync"), 1u);
  EXPECT_EQ(Fake::callCount("cuMemcpyDtoDAsync_v2"), 0u);
  std::vector<uint8_t> back(64);
  ASSERT_TRUE(second->enqueueCopyFromDevice(back.data(), (*target)->ptr(), 64));
  ASSERT_TRUE(second->synchronize());
  // The offset applies to the source alone: target bytes 0 to 15 receive source bytes 8 to 23, and
  // bytes 16 to 63 keep the 0xee fill.
  for (size_t i = 0; i < 64; ++i)
    ASSERT_EQ(back[i], i < 16 ? i + 8 : 0xee) << "byte " << i << ": only the byte count is copied";

  // Same device: the plain copy; ranges outside either buffer are refused.
  Fake::clearCallLog();
  ASSERT_TRUE(first->memCopyDtoD(**near, **source, 0, 64, false));
  EXPECT_EQ(Fake::callCount("cuMemcpyDtoDAsync_v2"), 1u);
  EXPECT_EQ(Fake::callCount("cuEventRecord"), 0u) << "no ordering was asked for";
  // Each range leaves the 64-byte buffers in its own way: 60 + 8 is 68, 65 is too long from the
  // start, and the largest offset plus 2 wraps around to 1. A bounds check that simply adds the
  // two numbers would accept the last one.
  for (auto [offset, count] : {std::pair<uint64_t, uint64_t>{60, 8}, {0, 65}, {~0ull, 2}}) {
    Result<void> outside = first->memCopyDtoD(**near, **source, offset, count, false);
    ASSERT_FALSE(outside) << offset << " " << count;
    EXPECT_TRUE(contains(outside.errorText(), "outside the source or destination buffer")) << outside.errorText();
  }
  Result<RCRef<DeviceContext>> cpu = DeviceContext::create("cpu", 0);
  ASSERT_TRUE(cpu);
  Result<RCRef<DeviceBuffer>> host = (*cpu)->enqueueCreateBuffer(64);
  ASSERT_TRUE(host);
  EXPECT_TRUE(contains(first->memCopyDtoD(**near, **host, 0, 64, false).errorText(), "Not a CUDA device."));
  // The refused copies were reported directly to their caller and left no held error on the
  // context.
  EXPECT_TRUE(first->synchronize());
}

//===-- Capture and graphs ------------------------------------------------===//

TEST(CudaGraphs, ACapturedLaunchReplaysAndEachCaptureIsDumped) {
  const char *dumpDir = std::getenv("XELRT_TEST_GRAPH_DIR");
  ASSERT_NE(dumpDir, nullptr);
  // Files from an earlier run are removed first, because the checks below take a file's existence
  // as proof of a dump.
  for (const char *file : {"cuda_graph_0.dot", "cuda_graph_1.dot"})
    std::remove((std::string(dumpDir) + "/" + file).c_str());

  RCRef<CUDADeviceContext> context = makeContext();
  Loaded loaded = load(*context, AddPtx, "graphs");
  registerAddKernel(context->driverApi(), loaded.cuda().module().module());
  std::vector<int32_t> words = {1, 2, 3, 4};
  uint64_t data = 0;
  ASSERT_TRUE(context->memAlloc(&data, 16, AllocationKind::Device));
  ASSERT_TRUE(context->enqueueCopyToDevice(data, words.data(), 16));
  int32_t one = 1;
  ASSERT_TRUE(loaded.function->copyToNamedConstant("addend", &one, 4));
  // The input and the constant must be in place before capture begins. Copies made during the
  // capture would become part of the graph.
  ASSERT_TRUE(context->synchronize());

  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  ASSERT_TRUE(stream);
  Result<RCRef<DeviceGraph>> early = (*stream)->endCapture();
  ASSERT_FALSE(early);
  EXPECT_TRUE(contains(early.errorText(), "stream is not capturing")) << early.errorText();
  ASSERT_TRUE((*stream)->beginCapture());
  // The refused second begin leaves the first capture running, as the launch and the successful
  // end below rely on it.
  Result<void> twice = (*stream)->beginCapture();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(contains(twice.errorText(), "stream is already capturing")) << twice.errorText();
  uint32_t count = 4;
  void *args[] = {&data, &count};
  ASSERT_TRUE(context->enqueueFunctionExecDirect(*loaded.function, 1, 1, 1, 4, 1, 1, 0, nullptr, 0, args));
  count = 0; // the captured launch keeps the values it was given
  Result<RCRef<DeviceGraph>> graph = (*stream)->endCapture();
  ASSERT_TRUE(graph) << graph.errorText();

  std::vector<int32_t> back(4);
  ASSERT_TRUE(context->enqueueCopyFromDevice(back.data(), data, 16));
  ASSERT_TRUE(context->synchronize());
  // The buffer still holds [1, 2, 3, 4], since launching during capture added a node to the graph
  // and did not execute it.
  EXPECT_EQ(back, words) << "captured work does not run";

  Result<void> uninstantiated = (*graph)->replay();
  ASSERT_FALSE(uninstantiated);
  EXPECT_TRUE(contains(uninstantiated.errorText(), "has not been instantiated")) << uninstantiated.errorText();
  ASSERT_TRUE((*graph)->instantiate());
  Result<void> again = (*graph)->instantiate();
  ASSERT_FALSE(again);
  EXPECT_TRUE(contains(again.errorText(), "already instantiated")) << again.errorText();
  // The refusal has to come before the driver is called again, or there would be a second
  // executable handle here.
  EXPECT_EQ(Fake::liveHandles("cuda-graph-exec"), 1) << "a second executable was made";
  ASSERT_TRUE((*graph)->replay());
  ASSERT_TRUE((*graph)->replay());
  ASSERT_TRUE(context->enqueueCopyFromDevice(back.data(), data, 16));
  ASSERT_TRUE(context->synchronize());
  // Each replay adds 1, so two of them turn [1, 2, 3, 4] into [3, 4, 5, 6]. A captured count of 0
  // would have left the words as they were.
  EXPECT_EQ(back, (std::vector<int32_t>{3, 4, 5, 6}));

  // The dump is numbered 0 because this was the first capture to complete: the refused endCapture
  // call at the start used no number.
  std::ifstream dot(std::string(dumpDir) + "/cuda_graph_0.dot");
  ASSERT_TRUE(dot) << "no dot file";
  std::stringstream text;
  text << dot.rdbuf();
  EXPECT_TRUE(contains(text.str().c_str(), "kernel add_addend")) << text.str();

  // A second capture, of another stream, is the next file.
  Result<RCRef<DeviceStream>> other = context->createStream(0);
  ASSERT_TRUE(other) << other.errorText();
  ASSERT_TRUE((*other)->beginCapture());
  ASSERT_TRUE((*other)->endCapture());
  EXPECT_TRUE(std::ifstream(std::string(dumpDir) + "/cuda_graph_1.dot").good());

  // Releases the graph inside the result, which destroys its executable and the graph itself. The
  // second graph was a temporary and is already gone, so both counts reach zero.
  graph->reset();
  EXPECT_EQ(Fake::liveHandles("cuda-graph-exec"), 0);
  EXPECT_EQ(Fake::liveHandles("cuda-graph"), 0);
  ASSERT_TRUE(context->memFree(data, AllocationKind::Device));
  ASSERT_TRUE(context->synchronize());
}

TEST(CudaGraphs, AFailedInstantiationNamesTheResultAndTheNode) {
  RCRef<CUDADeviceContext> context = makeContext();
  Result<RCRef<DeviceStream>> stream = context->defaultStream();
  // The second number is the driver's result and the third the failing node. Result 2 has a text
  // and the node is printed as 16 hex digits, result 7 has no known text, and a result of 0 adds
  // nothing after the base message.
  struct Case {
    Fake::InstantiateFailure failure;
    std::string expected;
  } cases[] = {
      {{1, 2, 0xabcdef}, "failed to instantiate CUDA graph: invalid structure at node 0x0000000000ABCDEF"},
      {{1, 7, 0}, "failed to instantiate CUDA graph: unknown result"},
      {{1, 0, 0}, "failed to instantiate CUDA graph"},
  };
  for (const Case &c : cases) {
    // Nothing is launched between begin and end. An empty graph is enough, because the failure is
    // injected at instantiation.
    ASSERT_TRUE((*stream)->beginCapture());
    Result<RCRef<DeviceGraph>> graph = (*stream)->endCapture();
    ASSERT_TRUE(graph);
    // Applies to the next instantiation alone, so the retry at the end of the loop body goes
    // through.
    Fake::failNextInstantiate(c.failure);
    Result<void> failed = (*graph)->instantiate();
    ASSERT_FALSE(failed);
    std::string text = failed.errorText();
    EXPECT_TRUE(text.find(c.expected) != std::string::npos) << text;
    EXPECT_EQ(text.find("CUDA_ERROR"), std::string::npos) << "the driver's code is not named: " << text;
    // The base message is a prefix of the longer ones, so finding it does not show that nothing
    // follows. This checks that no colon introduces an empty reason.
    if (c.failure.errorNode == 0 && c.failure.result == 0)
      EXPECT_EQ(text.find(c.expected + ":"), std::string::npos) << text;
    // The graph stays whole: it still instantiates and replays.
    ASSERT_TRUE((*graph)->instantiate());
    ASSERT_TRUE((*graph)->replay());
  }
  // Drains the replays queued by the loop. Each graph was local to its iteration, so no handle may
  // remain afterwards.
  ASSERT_TRUE(context->synchronize());
  EXPECT_EQ(Fake::liveHandles("cuda-graph"), 0);
  EXPECT_EQ(Fake::liveHandles("cuda-graph-exec"), 0);
}

//===-- Instantiation under an injected profiler --------------------------===//

/// Instantiates two graphs captured on \p context's stream from two threads
/// at once and returns how many instantiations were inside the driver
/// together, at most. Each waits inside the driver, up to \p patience, for
/// the other to arrive, so two that can overlap do.
int mostConcurrentInstantiations(CUDADeviceContext &context, std::chrono::milliseconds patience) {
  constexpr int Threads = 2;
  Result<RCRef<DeviceStream>> stream = context.defaultStream();
  EXPECT_TRUE(stream);
  if (!stream)
    return 0;
  // The captures are made one after another, as a stream holds a single capture at a time. Just
  // the instantiations run in parallel.
  std::vector<RCRef<DeviceGraph>> graphs;
  for (int i = 0; i < Threads; ++i) {
    EXPECT_TRUE((*stream)->beginCapture());
    Result<RCRef<DeviceGraph>> graph = (*stream)->endCapture();
    EXPECT_TRUE(graph) << graph.errorText();
    if (!graph)
      return 0;
    graphs.push_back(graph.takeValue());
  }
  std::atomic<int> arrived{0}, inside{0}, most{0};
  // The hook runs inside each instantiation and refers to this function's locals, so it must be
  // removed before they go out of scope.
  Fake::setInstantiateHook([&] {
    int now = inside.fetch_add(1) + 1;
    // Raises the maximum without a lock. When another thread changes it first, the exchange fails
    // and reloads seen, and the loop goes on while now is still larger. With now at 1 and a stored
    // 2, it stops and keeps the 2.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Unlike inside, this count never goes down. If instantiations are serialised, the first
    // thread waits out its patience, and the second then finds both arrivals counted and leaves at
    // once.
    arrived.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (arrived.load() < Threads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside.fetch_sub(1);
  });
  // One slot per thread, so the threads write without locking and the errors are asserted on this
  // thread after the join.
  std::vector<std::string> errors(Threads);
  std::vector<std::thread> threads;
  for (int i = 0; i < Threads; ++i)
    threads.emplace_back([&, i] {
      if (Result<void> made = graphs[i]->instantiate(); !made)
        errors[i] = made.errorText();
    });
  for (std::thread &thread : threads)
    thread.join();
  // Safe to remove here because both threads have been joined, so no instantiation can still be
  // inside the hook.
  Fake::setInstantiateHook(nullptr);
  for (const std::string &error : errors)
    EXPECT_EQ(error, "");
  for (RCRef<DeviceGraph> &graph : graphs)
    EXPECT_TRUE(graph->replay());
  // Waits for the replays before the vector releases the graphs on return.
  EXPECT_TRUE(context.synchronize());
  return most.load();
}

// Run with CUDA_INJECTION64_PATH set to the empty string: set is set,
// whatever the value.
TEST(CudaGraphInstantiationLock, AnInjectedProfilerSerialisesInstantiations) {
  ASSERT_NE(std::getenv("CUDA_INJECTION64_PATH"), nullptr) << "the scenario sets CUDA_INJECTION64_PATH";
  RCRef<CUDADeviceContext> context = makeContext();
  // A short patience, since under the lock the first thread always waits it out in full. Had the
  // two been able to overlap within that time, the result would be 2.
  EXPECT_EQ(mostConcurrentInstantiations(*context, std::chrono::milliseconds(200)), 1);
  // The variable is read once per process: removing it changes nothing.
  ASSERT_EQ(unsetenv("CUDA_INJECTION64_PATH"), 0);
  EXPECT_EQ(mostConcurrentInstantiations(*context, std::chrono::milliseconds(200)), 1);
  EXPECT_EQ(Fake::liveHandles("cuda-graph-exec"), 0);
}

TEST(CudaGraphInstantiationConcurrent, WithoutAnInjectedProfilerInstantiationsOverlap) {
  // Must come before the first instantiation of the process, because the value seen then is kept
  // for the rest of it. This is why the suite cannot share a process with the one above.
  ASSERT_EQ(unsetenv("CUDA_INJECTION64_PATH"), 0);
  RCRef<CUDADeviceContext> context = makeContext();
  // The long patience is a limit for slow machines and costs nothing when the calls overlap, as
  // both threads leave as soon as the second arrives.
  EXPECT_EQ(mostConcurrentInstantiations(*context, std::chrono::seconds(20)), 2);
  // Read once per process: setting it now changes nothing.
  ASSERT_EQ(setenv("CUDA_INJECTION64_PATH", "/nonexistent/libinjection.so", 1), 0);
  EXPECT_EQ(mostConcurrentInstantiations(*context, std::chrono::seconds(20)), 2);
  EXPECT_EQ(Fake::liveHandles("cuda-graph-exec"), 0);
}

} // namespace

//===- test/driver/hip/FakeHipRuntimeTest.cpp - The fake HIP runtime's streams -===//
//
// The fake runtime as the HIP device context will use it, called through the
// library's own table: streams that run in order on threads of their own,
// events and their times, host functions, waits, bounds-checked copies and
// fills, capture and replay.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/support/GPUTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

/// A host function that holds its stream until opened.
class Gate {
public:
  // Runs on the stream's own thread as a host function, so work queued behind it stays queued
  // while it blocks. The data pointer must be a Gate that outlives the call, because the mutex and
  // the flags inside it are used until the function returns.
  static void wait(void *data) {
    auto *gate = static_cast<Gate *>(data);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->reached = true;
    gate->changed.notify_all();
    // The predicate covers both orders: if open() came first, the wait returns at once, and a
    // spurious wakeup goes back to sleep.
    gate->changed.wait(lock, [gate] { return gate->isOpen; });
    // Stored only after the gate has opened and before the host function returns, so work queued
    // later on the stream finishes after this write.
    gate->thread = std::this_thread::get_id();
  }
  // A gate stays open for good because isOpen is never reset; a test that holds a stream twice
  // needs a second Gate.
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    isOpen = true;
    changed.notify_all();
  }
  // The thread that ran wait(). It is read without the mutex, so a reader must first wait for
  // stream work queued behind the gate.
  std::thread::id thread;

private:
  std::mutex mutex;
  std::condition_variable changed;
  bool isOpen = false;
  bool reached = false;
};

// Gives each test the runtime's function table with device 0 selected. The helpers hand out raw
// handles that the test must release itself, since TearDown only counts what is left.
class FakeHipRuntime : public ::testing::Test {
protected:
  // A failed ASSERT here makes gtest skip the test body, so tests may use hip without a null
  // check.
  void SetUp() override {
    Result<const HipRuntimeApi *> loaded = getHipRuntimeApi();
    ASSERT_TRUE(loaded) << loaded.errorText();
    hip = *loaded;
    ASSERT_EQ(hip->hipSetDevice(0), hipSuccess);
  }
  // Leaks show up as counts by handle kind. Modules are not in this list, so tests that load one
  // check "hip-module" themselves.
  void TearDown() override {
    for (const char *kind : {"hip-stream", "hip-event", "hip-device-memory", "hip-host-memory", "hip-graph",
                             "hip-graph-exec", "hip-host-registration"})
      EXPECT_EQ(Fake::liveHandles(kind), 0) << kind;
  }
  // Uses EXPECT because ASSERT needs a function returning void. A failed allocation is therefore
  // reported but may still return null to the caller, which frees the memory with hipFree.
  void *deviceMemory(size_t size) {
    void *pointer = nullptr;
    EXPECT_EQ(hip->hipMalloc(&pointer, size), hipSuccess);
    return pointer;
  }
  hipStream_t stream() {
    hipStream_t created = nullptr;
    EXPECT_EQ(hip->hipStreamCreate(&created), hipSuccess);
    return created;
  }
  const HipRuntimeApi *hip = nullptr;
};

// Shows stream order by overlapping writes: 64 bytes of 0x5a are copied in, bytes 60 to 63 are
// filled with 0x11, and the result is copied out. Had the fill run before the copy in, out[60]
// would be 0x5a.
TEST_F(FakeHipRuntime, StreamsRunInOrderOnAThreadOfTheirOwn) {
  hipStream_t s = stream();
  void *buffer = deviceMemory(64);
  hipEvent_t done = nullptr;
  ASSERT_EQ(hip->hipEventCreateWithFlags(&done, 0), hipSuccess);
  EXPECT_EQ(hip->hipEventQuery(done), hipSuccess) << "an event never recorded is complete";

  Gate gate;
  std::vector<uint8_t> in(64, 0x5a), out(64, 0);
  // The gate goes in first, so the copies, the fill and the record below are queued without
  // running. This makes the "not ready" check independent of timing.
  ASSERT_EQ(hip->hipLaunchHostFunc(s, Gate::wait, &gate), hipSuccess);
  ASSERT_EQ(hip->hipMemcpyHtoDAsync(buffer, in.data(), 64, s), hipSuccess);
  ASSERT_EQ(hip->hipMemsetD8Async(static_cast<char *>(buffer) + 60, 0x11, 4, s), hipSuccess);
  ASSERT_EQ(hip->hipMemcpyDtoHAsync(out.data(), buffer, 64, s), hipSuccess);
  ASSERT_EQ(hip->hipEventRecord(done, s), hipSuccess);
  EXPECT_EQ(hip->hipEventQuery(done), hipErrorNotReady) << "the stream is held by the host function";
  EXPECT_EQ(out[0], 0);
  gate.open();
  // Waiting for the event also makes gate.thread and the bytes of out readable here, since both
  // are written by earlier work on the same stream.
  ASSERT_EQ(hip->hipEventSynchronize(done), hipSuccess);
  EXPECT_EQ(hip->hipEventQuery(done), hipSuccess);
  EXPECT_NE(gate.thread, std::this_thread::get_id());
  EXPECT_EQ(out[0], 0x5a);
  EXPECT_EQ(out[59], 0x5a);
  EXPECT_EQ(out[60], 0x11) << "the fill ran after the copy in, the copy out after both";

  EXPECT_EQ(hip->hipEventDestroy(done), hipSuccess);
  // A destroyed handle must be recognised and refused with a status; the stream below is checked
  // in the same way.
  EXPECT_EQ(hip->hipEventDestroy(done), hipErrorInvalidHandle);
  EXPECT_EQ(hip->hipFree(buffer), hipSuccess);
  EXPECT_EQ(hip->hipStreamDestroy(s), hipSuccess);
  EXPECT_EQ(hip->hipStreamDestroy(s), hipErrorInvalidHandle);
}

// Fills the first half of the buffer with three element widths, then copies it to the second half.
// Counts are in elements: four words take bytes 0 to 15, four halves bytes 16 to 23 and eight
// single bytes 24 to 31.
TEST_F(FakeHipRuntime, FillsAndCopiesOfEveryWidth) {
  hipStream_t s = stream();
  auto *buffer = static_cast<char *>(deviceMemory(64));
  ASSERT_EQ(hip->hipMemsetD32Async(buffer, static_cast<int>(0xa1b2c3d4u), 4, s), hipSuccess);
  ASSERT_EQ(hip->hipMemsetD16Async(buffer + 16, 0xbeef, 4, s), hipSuccess);
  ASSERT_EQ(hip->hipMemsetD8Async(buffer + 24, 0x7f, 8, s), hipSuccess);
  ASSERT_EQ(hip->hipMemcpyDtoDAsync(buffer + 32, buffer, 32, s), hipSuccess);
  uint8_t out[64] = {};
  ASSERT_EQ(hip->hipMemcpyDtoHAsync(out, buffer, 64, s), hipSuccess);
  ASSERT_EQ(hip->hipStreamSynchronize(s), hipSuccess);
  uint32_t word;
  uint16_t half;
  // Reads the last element of each fill, where a count mistaken for bytes would show: word 3
  // starts at 3 * 4 = 12 and half 3 at 16 + 3 * 2 = 22.
  std::memcpy(&word, out + 12, 4);
  std::memcpy(&half, out + 22, 2);
  EXPECT_EQ(word, 0xa1b2c3d4u);
  EXPECT_EQ(half, 0xbeef);
  EXPECT_EQ(out[31], 0x7f);
  EXPECT_EQ(std::memcmp(out, out + 32, 32), 0);
  // The synchronous forms.
  uint32_t sevens[16];
  std::fill(std::begin(sevens), std::end(sevens), 7u);
  // These calls take no stream. The queued work was synchronized above, so nothing still pending
  // can overwrite the sevens.
  ASSERT_EQ(hip->hipMemcpyHtoD(buffer, sevens, sizeof sevens), hipSuccess);
  ASSERT_EQ(hip->hipMemcpyDtoH(out, buffer, 64), hipSuccess);
  std::memcpy(&word, out + 60, 4);
  EXPECT_EQ(word, 7u);
  EXPECT_EQ(hip->hipFree(buffer), hipSuccess);
  EXPECT_EQ(hip->hipStreamDestroy(s), hipSuccess);
}

// Bad ranges are refused by the call itself, so no synchronize is needed to see the error. The
// host vector has 128 bytes, which leaves the device side as the one out of bounds.
TEST_F(FakeHipRuntime, CopiesAndFillsOutsideLiveMemoryAreRefused) {
  hipStream_t s = stream();
  auto *buffer = static_cast<char *>(deviceMemory(64));
  std::vector<uint8_t> host(128);
  Fake::clearCallLog();
  EXPECT_EQ(hip->hipMemcpyHtoDAsync(buffer, host.data(), 65, s), hipErrorInvalidValue);
  // The size alone would fit, but 8 + 64 = 72 ends beyond the 64 bytes; the check must include the
  // offset.
  EXPECT_EQ(hip->hipMemcpyHtoDAsync(buffer + 8, host.data(), 64, s), hipErrorInvalidValue);
  EXPECT_EQ(hip->hipMemcpyDtoHAsync(host.data(), buffer - 8, 16, s), hipErrorInvalidValue);
  EXPECT_EQ(hip->hipMemcpyDtoDAsync(buffer, host.data(), 16, s), hipErrorInvalidValue) << "host memory as a source";
  // The count is scaled by the element width before the check: 4 + 16 * 4 = 68 bytes here, and 33
  // * 2 = 66 in the next call.
  EXPECT_EQ(hip->hipMemsetD32Async(buffer + 4, 0, 16, s), hipErrorInvalidValue);
  EXPECT_EQ(hip->hipMemsetD16Async(buffer, 0, 33, s), hipErrorInvalidValue);
  // The range is valid here, so the error can only come from the stream handle, which is really a
  // host address.
  EXPECT_EQ(hip->hipMemcpyHtoDAsync(buffer, host.data(), 16, reinterpret_cast<hipStream_t>(host.data())),
            hipErrorInvalidHandle);
  EXPECT_EQ(hip->hipFree(buffer), hipSuccess);
  EXPECT_EQ(hip->hipMemcpyHtoDAsync(buffer, host.data(), 1, s), hipErrorInvalidValue) << "freed memory";
  EXPECT_EQ(hip->hipFree(buffer), hipErrorInvalidValue) << "freed twice";
  EXPECT_EQ(hip->hipHostFree(host.data()), hipErrorInvalidValue) << "memory the runtime never gave";
  EXPECT_EQ(hip->hipStreamDestroy(s), hipSuccess);
}

// Holds a copy behind a gate and frees its target meanwhile: hipFree must block until the copy has
// run, or the stream would write to freed memory.
TEST_F(FakeHipRuntime, AFreeWaitsForTheWorkQueuedOnIt) {
  hipStream_t s = stream();
  void *buffer = deviceMemory(1 << 20);
  std::vector<uint8_t> host(1 << 20, 3);
  Gate gate;
  ASSERT_EQ(hip->hipLaunchHostFunc(s, Gate::wait, &gate), hipSuccess);
  ASSERT_EQ(hip->hipMemcpyHtoDAsync(buffer, host.data(), host.size(), s), hipSuccess);
  std::atomic<bool> freed{false};
  // The free needs a thread of its own because it blocks until the gate opens, and only the test's
  // thread opens it.
  std::thread freeing([&] {
    EXPECT_EQ(hip->hipFree(buffer), hipSuccess);
    freed = true;
  });
  // Gives the other thread time to reach hipFree. A slow start cannot fail the check, since freed
  // stays false until hipFree has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(freed) << "the copy into the buffer is still queued";
  gate.open();
  freeing.join();
  EXPECT_EQ(hip->hipStreamDestroy(s), hipSuccess);
}

// Uses two streams: the first records start, is held by a gate, writes a flag and records stop;
// the second waits for stop before it reads the flag. The same events then give the elapsed time.
TEST_F(FakeHipRuntime, EventsTimeAndOrderStreams) {
  hipStream_t first = stream(), second = stream();
  hipEvent_t start = nullptr, stop = nullptr, untimed = nullptr;
  ASSERT_EQ(hip->hipEventCreateWithFlags(&start, 0), hipSuccess);
  ASSERT_EQ(hip->hipEventCreateWithFlags(&stop, 0), hipSuccess);
  ASSERT_EQ(hip->hipEventCreateWithFlags(&untimed, 2), hipSuccess);
  float ms = -1;
  // An event with no record is an invalid handle for timing, whereas one whose record is still
  // queued gives hipErrorNotReady further down.
  EXPECT_EQ(hip->hipEventElapsedTime(&ms, start, stop), hipErrorInvalidHandle) << "never recorded";

  Gate gate;
  auto *flag = static_cast<char *>(deviceMemory(4));
  uint32_t seen = 0;
  // Recorded ahead of the gate so that the time the stream is held falls between start and stop.
  ASSERT_EQ(hip->hipEventRecord(start, first), hipSuccess);
  ASSERT_EQ(hip->hipLaunchHostFunc(first, Gate::wait, &gate), hipSuccess);
  ASSERT_EQ(hip->hipMemsetD32Async(flag, 9, 1, first), hipSuccess);
  ASSERT_EQ(hip->hipEventRecord(stop, first), hipSuccess);
  // The second stream reads the flag only after the first stream's event.
  ASSERT_EQ(hip->hipStreamWaitEvent(second, stop, 0), hipSuccess);
  ASSERT_EQ(hip->hipMemcpyDtoHAsync(&seen, flag, 4, second), hipSuccess);
  EXPECT_EQ(hip->hipEventElapsedTime(&ms, start, stop), hipErrorNotReady);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.open();
  // Synchronizing the second stream is enough, because it cannot finish before stop has completed
  // on the first.
  ASSERT_EQ(hip->hipStreamSynchronize(second), hipSuccess);
  EXPECT_EQ(seen, 9u);
  ASSERT_EQ(hip->hipEventElapsedTime(&ms, start, stop), hipSuccess);
  // The stream was held for at least the 20 ms sleep; the bound of 10 leaves room for a start
  // record that ran late.
  EXPECT_GE(ms, 10.0f) << "the time between the two records";
  ASSERT_EQ(hip->hipEventRecord(untimed, first), hipSuccess);
  // Completing the event first rules out "not ready" as the cause of the refusal below.
  ASSERT_EQ(hip->hipEventSynchronize(untimed), hipSuccess);
  EXPECT_EQ(hip->hipEventElapsedTime(&ms, start, untimed), hipErrorInvalidHandle) << "an event without timing";

  // An event destroyed while its record is queued completes safely.
  hipEvent_t dropped = nullptr;
  Gate held;
  ASSERT_EQ(hip->hipEventCreateWithFlags(&dropped, 0), hipSuccess);
  ASSERT_EQ(hip->hipLaunchHostFunc(first, Gate::wait, &held), hipSuccess);
  ASSERT_EQ(hip->hipEventRecord(dropped, first), hipSuccess);
  // The destroy must return while the record is still held: the gate opens only on the next line,
  // so a destroy that waited for the record would hang the test.
  ASSERT_EQ(hip->hipEventDestroy(dropped), hipSuccess);
  held.open();
  ASSERT_EQ(hip->hipStreamSynchronize(first), hipSuccess);

  for (hipEvent_t event : {start, stop, untimed})
    EXPECT_EQ(hip->hipEventDestroy(event), hipSuccess);
  EXPECT_EQ(hip->hipFree(flag), hipSuccess);
  EXPECT_EQ(hip->hipStreamDestroy(first), hipSuccess);
  EXPECT_EQ(hip->hipStreamDestroy(second), hipSuccess);
}

// The argument and result of a host function that calls back into the runtime. The status is
// written on the stream's thread, so it may be read only after the stream is synchronized.
struct HostCall {
  const HipRuntimeApi *hip;
  hipError_t status = hipSuccess;
  static void run(void *data) {
    auto *call = static_cast<HostCall *>(data);
    void *pointer = nullptr;
    // The pointer is dropped because the call is expected to fail; had it allocated, TearDown
    // would count the leftover device memory.
    call->status = call->hip->hipMalloc(&pointer, 16);
  }
};

// First checks that a runtime call from inside a host function is refused, then that a stream
// waiting on a memory word goes on once the host stores the value. The end covers registering
// ordinary host memory.
TEST_F(FakeHipRuntime, HostFunctionsMayNotCallTheRuntimeAndHostValuesReleaseWaits) {
  hipStream_t s = stream();
  HostCall call{hip};
  ASSERT_EQ(hip->hipLaunchHostFunc(s, HostCall::run, &call), hipSuccess);
  ASSERT_EQ(hip->hipStreamSynchronize(s), hipSuccess);
  // The status began as hipSuccess, so this value also proves that the host function ran.
  EXPECT_EQ(call.status, static_cast<hipError_t>(800));

  void *word = nullptr, *deviceWord = nullptr;
  ASSERT_EQ(hip->hipHostMalloc(&word, 8, 3), hipSuccess);
  // Gives the address by which the stream sees the word; the host keeps storing through its own
  // pointer.
  ASSERT_EQ(hip->hipHostGetDevicePointer(&deviceWord, word, 0), hipSuccess);
  // The word must hold something other than 5 before the wait is queued, or the stream might pass
  // straight through.
  __atomic_store_n(static_cast<uint64_t *>(word), 0, __ATOMIC_RELEASE);
  hipEvent_t passed = nullptr;
  ASSERT_EQ(hip->hipEventCreateWithFlags(&passed, 2), hipSuccess);
  ASSERT_EQ(hip->hipStreamWaitValue64(s, deviceWord, 5, 1, ~0ull), hipSuccess);
  ASSERT_EQ(hip->hipEventRecord(passed, s), hipSuccess);
  // Gives the stream time to pass the wait wrongly; the event recorded behind it must still be
  // pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(hip->hipEventQuery(passed), hipErrorNotReady);
  // Stores the awaited value. The store is atomic because the stream is waiting on this word from
  // another thread, and it lets the queued event complete.
  __atomic_store_n(static_cast<uint64_t *>(word), 5, __ATOMIC_RELEASE);
  ASSERT_EQ(hip->hipEventSynchronize(passed), hipSuccess);
  std::vector<uint64_t> pageable(1);
  EXPECT_EQ(hip->hipStreamWaitValue64(s, pageable.data(), 1, 1, ~0ull), hipErrorInvalidValue)
      << "memory the runtime does not know";
  // Registration makes the same address known to the runtime. It is not counted: the second
  // register fails, and one unregister ends it, so the next one fails too.
  ASSERT_EQ(hip->hipHostRegister(pageable.data(), 8, 1), hipSuccess);
  EXPECT_NE(hip->hipHostRegister(pageable.data(), 8, 1), hipSuccess) << "registered twice";
  void *mapped = nullptr;
  EXPECT_EQ(hip->hipHostGetDevicePointer(&mapped, pageable.data(), 0), hipSuccess);
  EXPECT_EQ(hip->hipHostUnregister(pageable.data()), hipSuccess);
  EXPECT_NE(hip->hipHostUnregister(pageable.data()), hipSuccess);
  EXPECT_EQ(hip->hipEventDestroy(passed), hipSuccess);
  EXPECT_EQ(hip->hipHostFree(word), hipSuccess);
  EXPECT_EQ(hip->hipStreamDestroy(s), hipSuccess);
}

// Records a fill and a copy into a graph instead of running them, prints the graph, then replays
// it twice from an executable. The buffer is zeroed first so that captured work which ran too
// early would show.
TEST_F(FakeHipRuntime, CaptureRecordsAndReplaysWork) {
  hipStream_t s = stream();
  auto *buffer = static_cast<char *>(deviceMemory(16));
  ASSERT_EQ(hip->hipMemsetD8Async(buffer, 0, 16, s), hipSuccess);
  ASSERT_EQ(hip->hipStreamSynchronize(s), hipSuccess);
  // Starts at a value that neither check below expects, so the call must really write the status.
  hipStreamCaptureStatus status = static_cast<hipStreamCaptureStatus>(7);
  ASSERT_EQ(hip->hipStreamIsCapturing(s, &status), hipSuccess);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(hip->hipStreamBeginCapture(s, static_cast<hipStreamCaptureMode>(2)), hipSuccess);
  EXPECT_NE(hip->hipStreamBeginCapture(s, static_cast<hipStreamCaptureMode>(2)), hipSuccess);
  ASSERT_EQ(hip->hipStreamIsCapturing(s, &status), hipSuccess);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(hip->hipMemsetD8Async(buffer, 0x42, 8, s), hipSuccess);
  // Bytes 8 to 15 are reached only by this copy, because the captured fill stops at byte 7.
  ASSERT_EQ(hip->hipMemcpyDtoDAsync(buffer + 8, buffer, 8, s), hipSuccess);
  hipGraph_t graph = nullptr;
  ASSERT_EQ(hip->hipStreamEndCapture(s, &graph), hipSuccess);
  ASSERT_NE(graph, nullptr);
  EXPECT_NE(hip->hipStreamEndCapture(s, &graph), hipSuccess) << "not capturing";
  // The first byte starts at 1, so reading 0 afterwards proves that the copy back took place.
  uint8_t out[16] = {1};
  ASSERT_EQ(hip->hipMemcpyDtoH(out, buffer, 16), hipSuccess);
  EXPECT_EQ(out[0], 0) << "captured work does not run";

  Q::Testing::ScratchFolder folder;
  std::string dot = folder.path + "/hip_graph_0.dot";
  ASSERT_EQ(hip->hipGraphDebugDotPrint(graph, dot.c_str(), 1), hipSuccess);
  std::ifstream in(dot);
  std::stringstream text;
  text << in.rdbuf();
  // The edge from node0 to node1 shows that capture turned the order of calls on the stream into a
  // dependency.
  EXPECT_NE(text.str().find("node0 [label=\"memset\"];\n  node1 [label=\"memcpy\"];\n  node0 -> node1;"),
            std::string::npos)
      << text.str();

  hipGraphExec_t exec = nullptr;
  ASSERT_EQ(hip->hipGraphInstantiateWithFlags(&exec, graph, 1), hipSuccess);
  // Destroyed before the launches, so that the replays cannot lean on the graph.
  ASSERT_EQ(hip->hipGraphDestroy(graph), hipSuccess) << "the executable keeps its own copy";
  for (int replay = 0; replay < 2; ++replay)
    ASSERT_EQ(hip->hipGraphLaunch(exec, s), hipSuccess);
  ASSERT_EQ(hip->hipStreamSynchronize(s), hipSuccess);
  ASSERT_EQ(hip->hipMemcpyDtoH(out, buffer, 16), hipSuccess);
  EXPECT_EQ(out[0], 0x42);
  EXPECT_EQ(out[15], 0x42);
  EXPECT_EQ(hip->hipGraphExecDestroy(exec), hipSuccess);
  EXPECT_NE(hip->hipGraphLaunch(exec, s), hipSuccess) << "a destroyed executable";
  EXPECT_EQ(hip->hipFree(buffer), hipSuccess);
  EXPECT_EQ(hip->hipStreamDestroy(s), hipSuccess);
}

// Runs six threads that share only the function table; each has its own stream, buffer and event.
// The fill value t * 100 + round is unique, since round stays below 100: thread 2 in round 5
// expects 205, which no other thread or round writes.
TEST_F(FakeHipRuntime, ThreadsWithStreamsOfTheirOwn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([this, t] {
      hipStream_t s = stream();
      auto *buffer = static_cast<uint32_t *>(deviceMemory(256 * 4));
      hipEvent_t event = nullptr;
      // A failed ASSERT leaves only this thread's lambda, not the test; the handles it skips
      // releasing are then reported by TearDown.
      ASSERT_EQ(hip->hipEventCreateWithFlags(&event, 0), hipSuccess);
      std::vector<uint32_t> out(256);
      for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(hip->hipMemsetD32Async(buffer, t * 100 + round, 256, s), hipSuccess);
        ASSERT_EQ(hip->hipMemcpyDtoHAsync(out.data(), buffer, 256 * 4, s), hipSuccess);
        // The event is reused in each round, so the synchronize must wait for this newest record
        // and not accept the completed one before it.
        ASSERT_EQ(hip->hipEventRecord(event, s), hipSuccess);
        ASSERT_EQ(hip->hipEventSynchronize(event), hipSuccess);
        ASSERT_EQ(out[255], static_cast<uint32_t>(t * 100 + round));
      }
      EXPECT_EQ(hip->hipEventDestroy(event), hipSuccess);
      EXPECT_EQ(hip->hipFree(buffer), hipSuccess);
      EXPECT_EQ(hip->hipStreamDestroy(s), hipSuccess);
    });
  // The lambdas use the fixture and their handles, so they must end before the test returns and
  // TearDown counts.
  for (std::thread &thread : threads)
    thread.join();
}

} // namespace

#if defined(XELRT_CLANG_22) && defined(XELRT_LLD_22)
#include "test/driver/hip/HIPCodeObjects.h"

namespace {

using Q::Testing::addOne;
using Q::Testing::buildCodeObject;
constexpr const char *KernelSource = Q::Testing::AddOneKernelSource;

// Inherits the setup and the leak check unchanged; the separate name groups the tests that need a
// built code object.
class FakeHipModules : public FakeHipRuntime {};

// Takes a kernel from a real code object through lookup, direct launch, graph launch and unload.
// The same host vector carries the data throughout, so the graph's results build on those of the
// direct launch.
TEST_F(FakeHipModules, KernelsAreSymbolsWithDescriptorsAndRunTheirRegisteredBodies) {
  Q::Testing::ScratchFolder folder;
  std::string image = buildCodeObject(folder, KernelSource);
  ASSERT_FALSE(image.empty());
  // Ties the kernel's name to a host function, with the size of each argument: a pointer, then an
  // int. The arguments array below must keep this order.
  Fake::registerKernel("xelrt_add_one", {sizeof(int *), sizeof(int)}, addOne);

  hipModule_t module = nullptr;
  ASSERT_EQ(hip->hipModuleLoadData(&module, image.data()), hipSuccess);
  hipFunction_t kernel = nullptr;
  ASSERT_EQ(hip->hipModuleGetFunction(&kernel, module, "xelrt_add_one"), hipSuccess);
  hipFunction_t none = nullptr;
  EXPECT_EQ(hip->hipModuleGetFunction(&none, module, "xelrt_add_one.kd"), hipErrorNotFound);
  EXPECT_EQ(hip->hipModuleGetFunction(&none, module, "xelrt_table"), hipErrorNotFound) << "data is no kernel";
  int value = 0;
  EXPECT_EQ(hip->hipFuncGetAttribute(&value, static_cast<hipFunction_attribute>(0), kernel), hipSuccess);
  EXPECT_EQ(value, 1024);
  EXPECT_EQ(hip->hipModuleOccupancyMaxActiveBlocksPerMultiprocessor(&value, kernel, 256, 0), hipSuccess);
  EXPECT_EQ(value, 8);

  // The global is device memory of its symbol's size.
  void *table = nullptr;
  size_t tableSize = 0;
  // The size comes back from the symbol: 64 bytes hold the sixteen ints copied next, and a 65th
  // byte is refused as for memory from hipMalloc.
  ASSERT_EQ(hip->hipModuleGetGlobal(&table, &tableSize, module, "xelrt_table"), hipSuccess);
  EXPECT_EQ(tableSize, 64u);
  std::vector<int> numbers(16, 41);
  EXPECT_EQ(hip->hipMemcpyHtoD(table, numbers.data(), 64), hipSuccess);
  EXPECT_EQ(hip->hipMemcpyHtoD(table, numbers.data(), 65), hipErrorInvalidValue);

  // Copy in, launch, copy back; the launch keeps the argument values it was given.
  hipStream_t s = stream();
  int *data = static_cast<int *>(deviceMemory(100 * sizeof(int)));
  std::vector<int> host(100);
  for (int i = 0; i < 100; ++i)
    host[i] = i;
  ASSERT_EQ(hip->hipMemcpyHtoDAsync(data, host.data(), host.size() * sizeof(int), s), hipSuccess);
  int n = 70;
  // Holds the address of each argument value, so the entry for data is a pointer to the pointer.
  void *arguments[] = {&data, &n};
  // Two blocks of 64 give 128 threads for n = 70. Elements 0 to 69 gain one, so host[69] goes from
  // 69 to 70, while host[70] keeps its 70.
  ASSERT_EQ(hip->hipModuleLaunchKernel(kernel, 2, 1, 1, 64, 1, 1, 0, s, arguments, nullptr), hipSuccess);
  // Changed straight after the launch: a launch that kept only the address of n could read 0 and
  // add nothing.
  n = 0;
  ASSERT_EQ(hip->hipMemcpyDtoHAsync(host.data(), data, host.size() * sizeof(int), s), hipSuccess);
  ASSERT_EQ(hip->hipStreamSynchronize(s), hipSuccess);
  EXPECT_EQ(host[0], 1);
  EXPECT_EQ(host[69], 70);
  EXPECT_EQ(host[70], 70) << "beyond n";
  // Both launches have an extent out of range: a block of 2048 is too large, and a grid of 0 would
  // run nothing.
  EXPECT_EQ(hip->hipModuleLaunchKernel(kernel, 1, 1, 1, 2048, 1, 1, 0, s, arguments, nullptr), hipErrorInvalidValue);
  EXPECT_EQ(hip->hipModuleLaunchKernel(kernel, 0, 1, 1, 64, 1, 1, 0, s, arguments, nullptr), hipErrorInvalidValue);

  // The same road through a built graph.
  hipGraph_t graph = nullptr;
  ASSERT_EQ(hip->hipGraphCreate(&graph, 0), hipSuccess);
  hipGraphNode_t copyIn = nullptr, launch = nullptr, copyOut = nullptr;
  // A built graph has no stream order, so each later node names the one before it: copy in,
  // launch, copy out. The 400 bytes are the 100 ints.
  ASSERT_EQ(
      hip->hipGraphAddMemcpyNode1D(&copyIn, graph, nullptr, 0, data, host.data(), 400, static_cast<hipMemcpyKind>(1)),
      hipSuccess);
  // n is still 0 from the direct launch. With 100, the whole array gains one: host[0] goes from 1
  // to 2 and host[99] from 99 to 100.
  n = 100;
  // The block size comes first and the grid fourth here, the reverse of their order in
  // hipModuleLaunchKernel.
  hipKernelNodeParams parameters{{64, 1, 1}, nullptr, kernel, {2, 1, 1}, arguments, 0};
  ASSERT_EQ(hip->hipGraphAddKernelNode(&launch, graph, &copyIn, 1, &parameters), hipSuccess);
  ASSERT_EQ(
      hip->hipGraphAddMemcpyNode1D(&copyOut, graph, &launch, 1, host.data(), data, 400, static_cast<hipMemcpyKind>(2)),
      hipSuccess);
  hipGraphNode_t stray = reinterpret_cast<hipGraphNode_t>(uintptr_t(99));
  hipGraphNode_t unused = nullptr;
  // A dependency that is not a node of the graph is refused, and the failed add leaves the graph
  // usable, as the instantiation below shows.
  EXPECT_EQ(hip->hipGraphAddEmptyNode(&unused, graph, &stray, 1), hipErrorInvalidValue);
  hipGraphExec_t exec = nullptr;
  ASSERT_EQ(hip->hipGraphInstantiateWithFlags(&exec, graph, 0), hipSuccess);
  ASSERT_EQ(hip->hipGraphLaunch(exec, s), hipSuccess);
  ASSERT_EQ(hip->hipStreamSynchronize(s), hipSuccess);
  EXPECT_EQ(host[0], 2);
  EXPECT_EQ(host[99], 100);
  EXPECT_EQ(hip->hipGraphExecDestroy(exec), hipSuccess);
  EXPECT_EQ(hip->hipGraphDestroy(graph), hipSuccess);

  EXPECT_EQ(hip->hipModuleUnload(module), hipSuccess);
  // The extents are valid, so the refusal comes from the unloaded module: a kernel handle does not
  // outlive its module.
  EXPECT_EQ(hip->hipModuleLaunchKernel(kernel, 1, 1, 1, 64, 1, 1, 0, s, arguments, nullptr),
            static_cast<hipError_t>(98))
      << "a kernel of an unloaded module";
  EXPECT_EQ(hip->hipModuleUnload(module), hipErrorInvalidHandle);
  EXPECT_EQ(Fake::liveHandles("hip-module"), 0);
  EXPECT_EQ(hip->hipFree(data), hipSuccess);
  EXPECT_EQ(hip->hipStreamDestroy(s), hipSuccess);
}

// Starts from a good image and changes one header byte at a time, so each refusal has a single
// cause.
TEST_F(FakeHipModules, OnlyLinkedAmdgpuCodeObjectsLoad) {
  Q::Testing::ScratchFolder folder;
  std::string image = buildCodeObject(folder, KernelSource);
  hipModule_t module = nullptr;
  std::string relocatable = image;
  // Offset 16 is the low byte of the ELF type and offset 18 that of the machine. Both fields are
  // little-endian, so one byte is enough to change them.
  relocatable[16] = 1; // ET_REL: compiled, not linked
  std::string otherMachine = image;
  otherMachine[18] = 62; // EM_X86_64
  // The load call gets no size, only a pointer. The 64 letters are as long as an ELF64 header but
  // lack its magic number.
  for (const std::string &bad : {std::string(64, 'x'), relocatable, otherMachine})
    EXPECT_EQ(hip->hipModuleLoadData(&module, bad.data()), static_cast<hipError_t>(200));
  // A null image is a bad argument, with a status different from that of an unusable image.
  EXPECT_EQ(hip->hipModuleLoadData(&module, nullptr), hipErrorInvalidValue);
  EXPECT_EQ(Fake::liveHandles("hip-module"), 0);
}

} // namespace
#endif

//===- test/driver/cuda/FakeCudaDriverTest.cpp - The fake CUDA driver keeps the vendor's rules -===//
//
// The fake libcuda.so.1 is only useful while it fails where the driver does:
// these tests call it through the library's table, without the library's
// own discipline, and check the rules the CUDA context relies on.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

namespace {

// Calls the fake driver straight through the loaded entry table and checks the raw status codes it
// returns. SetUp loads the table, retains device 0's primary context, makes it current on the test
// thread and creates a stream; each step needs the one before it. The first test holds the stream
// back with a wait value to show that queued work is asynchronous yet ordered. The second breaks
// one rule after another and then checks that no event or device memory is left. TearDown destroys
// the stream before it releases the context.
class FakeCudaDriver : public testing::Test {
protected:
  void SetUp() override {
    Result<const CudaDriverApi *> loaded = getCudaDriverApi();
    ASSERT_TRUE(loaded) << loaded.errorText();
    api = *loaded;
    ASSERT_EQ(api->cuDeviceGet(&device, 0), CUDA_SUCCESS);
    ASSERT_EQ(api->cuDevicePrimaryCtxRetain(&context, device), CUDA_SUCCESS);
    ASSERT_EQ(api->cuCtxSetCurrent(context), CUDA_SUCCESS);
    ASSERT_EQ(api->cuStreamCreate(&stream, 0), CUDA_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(api->cuStreamDestroy(stream), CUDA_SUCCESS);
    EXPECT_EQ(api->cuDevicePrimaryCtxRelease_v2(device), CUDA_SUCCESS);
  }
  const CudaDriverApi *api = nullptr;
  CUdevice device = 0;
  CUcontext context = nullptr;
  CUstream stream = nullptr;
};

TEST_F(FakeCudaDriver, WorkRunsInOrderOnTheStreamAfterTheCallReturns) {
  CUdeviceptr memory = 0;
  ASSERT_EQ(api->cuMemAlloc_v2(&memory, 4096), CUDA_SUCCESS);
  void *flagWord = nullptr;
  // Flags 3 are portable (1) plus device-mapped (2); the mapping is what lets
  // cuMemHostGetDevicePointer_v2 give an address the stream can wait on.
  ASSERT_EQ(api->cuMemHostAlloc(&flagWord, 8, 3), CUDA_SUCCESS);
  auto *flag = static_cast<uint64_t *>(flagWord);
  *flag = 0;
  CUdeviceptr flagAddress = 0;
  ASSERT_EQ(api->cuMemHostGetDevicePointer_v2(&flagAddress, flagWord, 0), CUDA_SUCCESS);

  std::vector<uint32_t> in(1024, 0x11111111), out(1024, 0);
  // Flag 1 asks for equality, so the stream blocks until the word at flagAddress reads 1. This
  // must be queued first, because stream order is what holds back the three operations after it.
  ASSERT_EQ(api->cuStreamWaitValue64_v2(stream, flagAddress, 1, 1), CUDA_SUCCESS);
  ASSERT_EQ(api->cuMemcpyHtoDAsync_v2(memory, in.data(), 4096, stream), CUDA_SUCCESS);
  // The offset counts bytes and the length counts 32-bit words: 16 / 4 = 4, so words 4 to 7 are
  // overwritten and word 8 keeps the copied pattern.
  ASSERT_EQ(api->cuMemsetD32Async(memory + 16, 0x22222222, 4, stream), CUDA_SUCCESS);
  ASSERT_EQ(api->cuMemcpyDtoHAsync_v2(out.data(), memory, 4096, stream), CUDA_SUCCESS);
  // The pause gives a stream that ignored the wait enough time to change out[0] and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(out[0], 0u) << "work ran before the wait was satisfied";
  // The stream cannot finish until this store, so it has to come before the synchronize, which
  // would otherwise block forever.
  __atomic_store_n(flag, uint64_t(1), __ATOMIC_RELEASE);
  ASSERT_EQ(api->cuStreamSynchronize(stream), CUDA_SUCCESS);
  EXPECT_EQ(out[0], 0x11111111u);
  EXPECT_EQ(out[4], 0x22222222u) << "the fill ran before the copy";
  EXPECT_EQ(out[8], 0x11111111u);
  EXPECT_EQ(api->cuMemFree_v2(memory), CUDA_SUCCESS);
  EXPECT_EQ(api->cuMemFreeHost(flagWord), CUDA_SUCCESS);
}

TEST_F(FakeCudaDriver, TheVendorsRules) {
  // Copies are checked against live allocations.
  CUdeviceptr memory = 0;
  ASSERT_EQ(api->cuMemAlloc_v2(&memory, 256), CUDA_SUCCESS);
  std::vector<uint8_t> bytes(512);
  // 512 bytes do not fit in the 256 allocated, and the error must come from the call itself, not
  // from the later synchronize.
  EXPECT_EQ(api->cuMemcpyHtoDAsync_v2(memory, bytes.data(), 512, stream), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(api->cuMemFree_v2(memory), CUDA_SUCCESS);
  EXPECT_EQ(api->cuMemcpyHtoDAsync_v2(memory, bytes.data(), 16, stream), CUDA_ERROR_INVALID_VALUE)
      << "a copy into freed memory";

  // Destroyed handles fail; timing-disabled events have no elapsed time.
  CUevent timed = nullptr, untimed = nullptr;
  ASSERT_EQ(api->cuEventCreate(&timed, 0), CUDA_SUCCESS);
  ASSERT_EQ(api->cuEventCreate(&untimed, 2), CUDA_SUCCESS);
  ASSERT_EQ(api->cuEventRecord(timed, stream), CUDA_SUCCESS);
  ASSERT_EQ(api->cuEventRecord(untimed, stream), CUDA_SUCCESS);
  ASSERT_EQ(api->cuStreamSynchronize(stream), CUDA_SUCCESS);
  float ms = 0;
  // One event without timing is enough to refuse the measurement, although both were recorded and
  // completed.
  EXPECT_EQ(api->cuEventElapsedTime(&ms, timed, untimed), CUDA_ERROR_INVALID_HANDLE);
  // 2.25 is exact in binary floating point, so the equality check needs no tolerance.
  Fake::setElapsedTimeOverride(2.25f);
  ASSERT_EQ(api->cuEventElapsedTime(&ms, timed, timed), CUDA_SUCCESS);
  EXPECT_EQ(ms, 2.25f);
  Fake::setElapsedTimeOverride(-1.0f);
  ASSERT_EQ(api->cuEventDestroy(untimed), CUDA_SUCCESS);
  // The variable still holds the old handle value, so the fake must recognise it as destroyed, for
  // a query and for a second destroy alike.
  EXPECT_EQ(api->cuEventQuery(untimed), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(api->cuEventDestroy(untimed), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(api->cuEventDestroy(timed), CUDA_SUCCESS);

  // A call from inside a host function fails.
  struct Probe {
    const CudaDriverApi *api;
    CUresult result = CUDA_SUCCESS;
  } probe{api};
  // The callback returns nothing, so it reports through probe. That object lives on this stack
  // frame and must outlast the callback; the synchronize guarantees this and makes result ready to
  // read.
  ASSERT_EQ(api->cuLaunchHostFunc(
                stream,
                [](void *data) {
                  auto *probe = static_cast<Probe *>(data);
                  CUevent event = nullptr;
                  probe->result = probe->api->cuEventCreate(&event, 0);
                },
                &probe),
            CUDA_SUCCESS);
  ASSERT_EQ(api->cuStreamSynchronize(stream), CUDA_SUCCESS);
  EXPECT_NE(probe.result, CUDA_SUCCESS);

  // A thread without a current context is refused.
  std::thread([&] {
    // A current context belongs to one thread. SetUp set it on the test thread, so this new thread
    // starts without one.
    CUdeviceptr none = 0;
    EXPECT_EQ(api->cuMemAlloc_v2(&none, 64), CUDA_ERROR_INVALID_CONTEXT);
    CUevent event = nullptr;
    EXPECT_EQ(api->cuEventCreate(&event, 0), CUDA_ERROR_INVALID_CONTEXT);
  }).join();
  // Both events were destroyed and the refused creations must not have registered a handle, so the
  // count is back at zero.
  EXPECT_EQ(Fake::liveHandles("cuda-event"), 0);
  EXPECT_EQ(Fake::liveHandles("cuda-device-memory"), 0);
}

} // namespace

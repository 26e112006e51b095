//===- bench/DriverBench.cpp - Driver fast paths beside their floors ------===//
//
// - The path every driver call takes when nothing is pending (no handler, no
//   asynchronous error), beside two bare atomic loads and beside two mutex
//   round trips.
// - XXH3 hashing streams beside libxxhash's one-shot functions on the same
//   buffer.
// - The recorder's question per operation while no stream records, beside an
//   atomic load and beside the locked map lookup it avoids; and while another
//   stream records.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HashingStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"
#include "test/support/FakeDriver.h"

#include <xxhash.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

namespace {

using namespace Q;
using namespace Q::Driver;

// --- Event handlers and the asynchronous error.

void BM_DriverCallNothingPending(benchmark::State &state) {
  Testing::FakeContext context;
  for (auto _ : state) {
    Result<void> error = context.takeAsyncError();
    Result<void> polled = context.pollEventHandlers();
    benchmark::DoNotOptimize(error.ok() && polled.ok());
  }
}
BENCHMARK(BM_DriverCallNothingPending);

void BM_FloorTwoAtomicLoads(benchmark::State &state) {
  std::atomic<int32_t> errorFlag{0}, pendingFlag{0};
  benchmark::DoNotOptimize(&errorFlag);
  benchmark::DoNotOptimize(&pendingFlag);
  for (auto _ : state) {
    int32_t a = errorFlag.load(std::memory_order_acquire);
    int32_t b = pendingFlag.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(a | b);
  }
}
BENCHMARK(BM_FloorTwoAtomicLoads);

void BM_PeerTwoMutexRoundTrips(benchmark::State &state) {
  std::mutex errorMutex, queueMutex;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(errorMutex);
    }
    {
      std::lock_guard<std::mutex> lock(queueMutex);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PeerTwoMutexRoundTrips);

// --- Hashing streams.

const std::string &randomBuffer(size_t size) {
  static std::unordered_map<size_t, std::string> buffers;
  std::string &bytes = buffers[size];
  if (bytes.size() != size) {
    std::mt19937_64 generator(size);
    bytes.resize(size);
    for (char &c : bytes)
      c = char(generator());
  }
  return bytes;
}

// The stream as the module cache uses it: bytes in, the binary digest out.
void BM_Stream128(benchmark::State &state) {
  const std::string &data = randomBuffer(state.range(0));
  for (auto _ : state) {
    raw_xxh3_128_ostream stream;
    stream << data;
    benchmark::DoNotOptimize(stream.digest());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The same with the digest as a std::string, for the callers that keep text.
void BM_Stream128HexText(benchmark::State &state) {
  const std::string &data = randomBuffer(state.range(0));
  for (auto _ : state) {
    raw_xxh3_128_ostream stream;
    stream << data;
    benchmark::DoNotOptimize(stream.hexDigest());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_OneShot128(benchmark::State &state) {
  const std::string &data = randomBuffer(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(XXH3_128bits(data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Stream64(benchmark::State &state) {
  const std::string &data = randomBuffer(state.range(0));
  for (auto _ : state) {
    raw_xxh3_64_ostream stream;
    stream << data;
    benchmark::DoNotOptimize(stream.digest());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_OneShot64(benchmark::State &state) {
  const std::string &data = randomBuffer(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(XXH3_64bits(data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

#define XELRT_HASH_SIZES ->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)
BENCHMARK(BM_Stream128) XELRT_HASH_SIZES;
BENCHMARK(BM_Stream128HexText)->Arg(4 << 10);
BENCHMARK(BM_OneShot128) XELRT_HASH_SIZES;
BENCHMARK(BM_Stream64) XELRT_HASH_SIZES;
BENCHMARK(BM_OneShot64) XELRT_HASH_SIZES;

// --- The recorder.

constexpr uint64_t QuietStream = 0xbe00;

void BM_RecorderQuestionNoStreamRecords(benchmark::State &state) {
  StreamRecorder &recorder = StreamRecorder::get();
  for (auto _ : state)
    benchmark::DoNotOptimize(recorder.isRecording(QuietStream));
}
BENCHMARK(BM_RecorderQuestionNoStreamRecords);

void BM_RecorderFillNoStreamRecords(benchmark::State &state) {
  // What a back end's fill path does per operation: ask, and only digest and
  // append when recording.
  StreamRecorder &recorder = StreamRecorder::get();
  for (auto _ : state) {
    if (recorder.isRecording(QuietStream))
      recorder.append(QuietStream, StreamRecorder::recordFill("fill", hashMemsetOp(64, 1, 1), 64, 1, 1));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecorderFillNoStreamRecords);

void BM_FloorOneAtomicLoad(benchmark::State &state) {
  std::atomic<size_t> count{0};
  benchmark::DoNotOptimize(&count);
  for (auto _ : state)
    benchmark::DoNotOptimize(count.load(std::memory_order_acquire) != 0);
}
BENCHMARK(BM_FloorOneAtomicLoad);

void BM_PeerLockedMapLookup(benchmark::State &state) {
  std::mutex mutex;
  std::unordered_map<uint64_t, bool> streams{{1, true}};
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    benchmark::DoNotOptimize(streams.find(QuietStream) != streams.end());
  }
}
BENCHMARK(BM_PeerLockedMapLookup);

void BM_RecorderQuestionWhileAnotherStreamRecords(benchmark::State &state) {
  StreamRecorder &recorder = StreamRecorder::get();
  recorder.start(QuietStream + 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(recorder.isRecording(QuietStream));
  (void)recorder.take(QuietStream + 1);
}
BENCHMARK(BM_RecorderQuestionWhileAnotherStreamRecords);

} // namespace

BENCHMARK_MAIN();

//===- test/driver/core/StreamRecorderTest.cpp - Stream recorder ---------------===//
//
// Every digest is recomputed here from the bytes the format names, with
// libxxhash's one-shot XXH3-64 as the oracle.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/LaunchAttribute.h"

#include <xxhash.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;

namespace {

/// Bytes built the way the format names them.
struct Bytes {
  std::string data;
  // Appends the value as eight bytes, lowest first, whatever the host's byte order: 0x0102 becomes
  // 02 01 and six zeros. Narrower arguments widen to 64 bits first, so a uint8_t or uint32_t also
  // takes eight bytes.
  Bytes &word(uint64_t value) {
    for (int i = 0; i < 8; ++i)
      data.push_back(char((value >> (8 * i)) & 0xff));
    return *this;
  }
  // Adds no length and no padding; a caller whose format needs a length writes it first with
  // word().
  Bytes &raw(const void *p, size_t n) {
    data.append(static_cast<const char *>(p), n);
    return *this;
  }
  uint64_t xxh3() const { return XXH3_64bits(data.data(), data.size()); }
};

// Every test uses its own stream handles: the recorder is one per process.
uint64_t nextStream() {
  // The counter has no lock, so handles are taken on the test's own thread, before any other
  // thread starts. The first one handed out is 0x5001.
  static uint64_t next = 0x5000;
  return ++next;
}

TEST(StreamRecorderTest, TakeOfANeverStartedStreamIsEmpty) {
  // An unknown stream gives an empty list, not an error.
  EXPECT_TRUE(StreamRecorder::get().take(nextStream()).empty());
  EXPECT_EQ(&StreamRecorder::get(), &StreamRecorder::get());
}

TEST(StreamRecorderTest, OnlyOperationsBetweenStartAndTakeAreKept) {
  StreamRecorder &recorder = StreamRecorder::get();
  uint64_t stream = nextStream(), other = nextStream();
  // An operation appended before start() is dropped, not kept for a later start, so "before" must
  // not show up in the result.
  recorder.append(stream, StreamRecorder::recordCopy("before", 1, 1, 1));
  EXPECT_FALSE(recorder.isRecording(stream));
  recorder.start(stream);
  EXPECT_TRUE(recorder.isRecording(stream));
  EXPECT_FALSE(recorder.isRecording(other));
  recorder.append(stream, StreamRecorder::recordCopy("during", 2, 1, 2));
  recorder.append(other, StreamRecorder::recordCopy("elsewhere", 3, 1, 3));
  std::vector<RecordedOp> ops = recorder.take(stream);
  EXPECT_FALSE(recorder.isRecording(stream));
  // take() ended the recording, so this one is dropped as well and the second take() below finds
  // nothing.
  recorder.append(stream, StreamRecorder::recordCopy("after", 4, 1, 4));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].name, "during");
  EXPECT_TRUE(recorder.take(stream).empty());
}

TEST(StreamRecorderTest, RestartDiscardsWhatWasRecorded) {
  StreamRecorder &recorder = StreamRecorder::get();
  uint64_t stream = nextStream();
  recorder.start(stream);
  recorder.append(stream, StreamRecorder::recordCopy("old", 1, 1, 1));
  // Starting a stream that is already recording empties its list and goes on recording. Both
  // operations carry the same digest, so only the name tells which one survived.
  recorder.start(stream);
  recorder.append(stream, StreamRecorder::recordCopy("new", 1, 1, 1));
  std::vector<RecordedOp> ops = recorder.take(stream);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].name, "new");
}

TEST(StreamRecorderTest, CopyDigestsAndKinds) {
  // Size 0 and the largest 64-bit size sit among the cases because the digest treats them like any
  // other number.
  struct Case {
    uint8_t direction;
    uint64_t size;
  } cases[] = {{1, 4096}, {2, 4096}, {3, 4096}, {1, 0}, {2, ~uint64_t(0)}};
  for (const Case &c : cases) {
    uint64_t digest = hashCopyOp(c.direction, c.size);
    // Two words, direction then size, 16 bytes in all; the one-byte direction is widened to a full
    // word.
    EXPECT_EQ(digest, Bytes().word(c.direction).word(c.size).xxh3());
    RecordedOp op = StreamRecorder::recordCopy("cuMemcpyHtoD", digest, c.direction, c.size);
    EXPECT_EQ(op.kind, RecordedOp::Copy);
    EXPECT_EQ(op.name, "cuMemcpyHtoD");
    // recordCopy() stores the digest it is given and does not compute one, which is why other
    // tests can pass plain numbers such as 1.
    EXPECT_EQ(op.digest, digest);
    EXPECT_EQ(op.copyKind, c.direction);
    EXPECT_EQ(op.copyByteSize, c.size);
    // Fields that belong to the other kinds of operation stay zero in a copy.
    EXPECT_EQ(op.fillByteSize, 0u);
    EXPECT_EQ(op.launch, (std::array<uint32_t, 9>{}));
  }
  EXPECT_NE(hashCopyOp(1, 4096), hashCopyOp(2, 4096));
}

TEST(StreamRecorderTest, FillDigestsMaskTheValueToItsWidth) {
  // The mask keeps the low `width` bytes: 0x12345678 at width 2 leaves 0x5678. Width 0 keeps
  // nothing, and widths of 8 and above keep the whole value; shifting a 64-bit number by 64 bits
  // or more is undefined in C++, so those widths can't go through a plain shift.
  struct Case {
    uint64_t size, value, width, maskedValue;
  } cases[] = {
      {64, 0x1ff, 1, 0xff},
      {64, 0x12345678, 2, 0x5678},
      {64, 0x1122334455667788, 4, 0x55667788},
      {64, 0x1122334455667788, 8, 0x1122334455667788},
      {64, 0xab, 0, 0},
      {64, 0x1122334455667788, 16, 0x1122334455667788},
  };
  for (const Case &c : cases) {
    uint64_t digest = hashMemsetOp(c.size, c.value, c.width);
    // The leading 4 stands where a copy has its direction. The width is hashed too, so equal
    // masked values of different widths give different input. The first case hashes the words 4,
    // 64, 0xff and 1.
    EXPECT_EQ(digest, Bytes().word(4).word(c.size).word(c.maskedValue).word(c.width).xxh3()) << c.width;
    RecordedOp op = StreamRecorder::recordFill("cuMemsetD8", digest, c.size, c.value, c.width);
    EXPECT_EQ(op.kind, RecordedOp::Fill);
    EXPECT_EQ(op.fillValue, c.value); // unmasked
    EXPECT_EQ(op.fillValueSize, c.width);
    EXPECT_EQ(op.fillByteSize, c.size);
    EXPECT_EQ(op.copyKind, 0u);
  }
}

// The arguments of one launch. sizes[i] is the byte size of what params[i] points to, so the two
// vectors must have the same length, and the variables behind params must outlive each record()
// call. The defaults describe a launch with no attributes and no parameters.
struct Launch {
  uint64_t function = 0xf00d;
  uint32_t grid[3] = {4, 2, 1};
  uint32_t block[3] = {128, 1, 1};
  uint32_t shared = 256;
  std::vector<LaunchAttribute> attributes;
  std::vector<size_t> sizes;
  std::vector<void *> params;
};

// Empty size and attribute vectors are passed as null. The attribute bytes come in separately from
// the attribute count, so a test can make the two disagree.
Result<void> record(StreamRecorder &recorder, uint64_t stream, const Launch &l, size_t attributeBytes) {
  return recorder.recordKernelLaunch("kernel", l.function, l.sizes.empty() ? nullptr : l.sizes.data(), l.sizes.size(),
                                     l.grid[0], l.grid[1], l.grid[2], l.block[0], l.block[1], l.block[2], l.shared,
                                     l.attributes.empty() ? nullptr : l.attributes.data(), attributeBytes,
                                     uint32_t(l.attributes.size()), l.params.data(), stream);
}

// Rebuilds the hashed bytes in their fixed order: function, grid, block, shared, attribute count,
// the raw attribute records, then the parameters. Changing the order changes every digest.
uint64_t expectedLaunchDigest(const Launch &l) {
  Bytes bytes;
  bytes.word(l.function);
  for (uint32_t v : l.grid)
    bytes.word(v);
  for (uint32_t v : l.block)
    bytes.word(v);
  bytes.word(l.shared).word(l.attributes.size());
  bytes.raw(l.attributes.data(), l.attributes.size() * sizeof(LaunchAttribute));
  for (size_t i = 0; i < l.sizes.size(); ++i) {
    bytes.word(l.sizes[i]);
    // Only arguments shorter than 8 bytes add their contents; longer ones add just their size.
    // Sizes 8, 4, 2, 8 give 8 + 12 + 10 + 8 = 38 bytes, so a changed pointer leaves the digest
    // alone and a changed int32_t does not.
    if (l.sizes[i] < 8)
      bytes.raw(l.params[i], l.sizes[i]);
  }
  return bytes.xxh3();
}

TEST(StreamRecorderTest, LaunchDigestCoversShapeAttributesAndSmallArguments) {
  StreamRecorder &recorder = StreamRecorder::get();
  uint64_t stream = nextStream();
  int32_t count = 1000;
  uint16_t flags = 3;
  uint64_t pointerA = 0x7000, pointerB = 0x9000;
  double scale = 0.5;
  Launch launch;
  launch.attributes.resize(2);
  // The records are hashed as raw bytes, value slots that are never set included, so every byte
  // needs a defined value first.
  std::memset(launch.attributes.data(), 0, 2 * sizeof(LaunchAttribute));
  launch.attributes[0].id = 1;
  launch.attributes[1].id = 7;
  launch.attributes[1].value[0] = 9;
  launch.sizes = {8, 4, 2, 8};
  launch.params = {&pointerA, &count, &flags, &scale};

  recorder.start(stream);
  ASSERT_TRUE(record(recorder, stream, launch, 2 * sizeof(LaunchAttribute)).ok());
  // Must be computed before count changes: params points at the live variable, and a later call
  // would hash 1001.
  uint64_t firstDigest = expectedLaunchDigest(launch);
  launch.params[0] = &pointerB; // another device pointer: same shape
  ASSERT_TRUE(record(recorder, stream, launch, 2 * sizeof(LaunchAttribute)).ok());
  count = 1001; // another small scalar: another launch
  ASSERT_TRUE(record(recorder, stream, launch, 2 * sizeof(LaunchAttribute)).ok());
  uint64_t thirdDigest = expectedLaunchDigest(launch);
  std::vector<RecordedOp> ops = recorder.take(stream);

  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].digest, firstDigest);
  EXPECT_EQ(ops[1].digest, firstDigest);
  EXPECT_EQ(ops[2].digest, thirdDigest);
  EXPECT_NE(firstDigest, thirdDigest);
  EXPECT_EQ(ops[0].kind, RecordedOp::Launch);
  EXPECT_EQ(ops[0].name, "kernel");
  // Grid, block and shared in the order they were passed, then the attribute count 2; the ninth
  // entry is 0 here.
  EXPECT_EQ(ops[0].launch, (std::array<uint32_t, 9>{4, 2, 1, 128, 1, 1, 256, 2, 0}));
  EXPECT_EQ(ops[0].copyKind, 0u);
}

TEST(StreamRecorderTest, LaunchWithoutParameterSizesDigestsTheShapeOnly) {
  StreamRecorder &recorder = StreamRecorder::get();
  uint64_t stream = nextStream();
  Launch launch;
  recorder.start(stream);
  ASSERT_TRUE(record(recorder, stream, launch, 0).ok());
  std::vector<RecordedOp> ops = recorder.take(stream);
  ASSERT_EQ(ops.size(), 1u);
  // With no sizes and no attributes, the input is nine words: function, three grid, three block,
  // shared and a count of 0.
  EXPECT_EQ(ops[0].digest, expectedLaunchDigest(launch));
}

TEST(StreamRecorderTest, AttributeBytesMustBeWholeRecords) {
  StreamRecorder &recorder = StreamRecorder::get();
  uint64_t stream = nextStream();
  Launch launch;
  launch.attributes.resize(1);
  recorder.start(stream);
  // 71 and 73 lie on either side of one 72-byte record; the last case is a record and a bit.
  for (size_t bytes : {size_t(1), size_t(71), size_t(73), sizeof(LaunchAttribute) + 8}) {
    Result<void> recorded = record(recorder, stream, launch, bytes);
    EXPECT_EQ(std::string(recorded.errorText()), "launch attribute bytes (" + std::to_string(bytes) +
                                                     ") are not a whole number of 72-byte records" +
                                                     DeviceSyncModeHint);
  }
  // Bytes but no records.
  launch.attributes.clear();
  // The bytes make one whole record, but the count is 0 and the pointer null, so the launch is
  // refused too.
  EXPECT_FALSE(record(recorder, stream, launch, sizeof(LaunchAttribute)).ok());
  EXPECT_TRUE(recorder.take(stream).empty()); // nothing was recorded
}

TEST(StreamRecorderTest, ConcurrentStreamsKeepTheirOwnOperations) {
  StreamRecorder &recorder = StreamRecorder::get();
  constexpr int Streams = 4, Ops = 500;
  // Nothing else takes handles meanwhile, so the loop below reserves base + 1 to base + 3 and each
  // thread can compute its own handle.
  uint64_t base = nextStream();
  for (int s = 1; s < Streams; ++s)
    (void)nextStream();
  // Every stream starts before any thread runs; otherwise isRecording() could be false for a while
  // and fewer than 500 operations would be kept.
  for (int s = 0; s < Streams; ++s)
    recorder.start(base + s);
  std::vector<std::thread> threads;
  for (int s = 0; s < Streams; ++s)
    threads.emplace_back([&, s] {
      // The byte size carries the sequence number and the value carries the stream number, so a
      // lost, reordered or misplaced operation shows in the checks below.
      for (int i = 0; i < Ops; ++i)
        if (recorder.isRecording(base + s))
          recorder.append(base + s, StreamRecorder::recordFill("fill", hashMemsetOp(i, s, 1), i, s, 1));
    });
  for (std::thread &t : threads)
    t.join();
  for (int s = 0; s < Streams; ++s) {
    std::vector<RecordedOp> ops = recorder.take(base + s);
    ASSERT_EQ(ops.size(), size_t(Ops));
    for (int i = 0; i < Ops; ++i) {
      EXPECT_EQ(ops[i].fillByteSize, uint64_t(i));
      EXPECT_EQ(ops[i].fillValue, uint64_t(s));
    }
  }
}

} // namespace

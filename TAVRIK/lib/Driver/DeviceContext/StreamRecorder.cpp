//===- TAVRIK/lib/Driver/DeviceContext/StreamRecorder.cpp - Stream recorder -===//
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/HashingStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/LaunchAttribute.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "llvm/Support/Endian.h"

namespace Q::Driver {

namespace {

// Digests launches, copies and fills into 64-bit XXH3 values and collects them per stream while
// that stream is being recorded. One shared recorder maps each stream to its operations under a
// mutex, with an atomic count of recording streams beside the map. A recording runs from start to
// take, which hands the list over. Launches are digested and appended in one call, whereas
// recordCopy and recordFill only build a record from a digest the caller supplies.
constexpr const char *RecorderSource = "TAVRIK/lib/Driver/DeviceContext/StreamRecorder";

void writeWord(llvm::raw_ostream &out, uint64_t word) {
  char bytes[8];
  llvm::support::endian::write64le(bytes, word);
  out.write(bytes, sizeof bytes);
}

template <size_t N> uint64_t hashWords(const uint64_t (&words)[N]) {
  unsigned char bytes[8 * N];
  // Fixes the byte order, so equal words give equal digests on little- and big-endian hosts.
  for (size_t i = 0; i < N; ++i)
    llvm::support::endian::write64le(bytes + 8 * i, words[i]);
  return XXH3_64bits(bytes, sizeof bytes);
}

} // namespace

uint64_t hashCopyOp(uint64_t direction, uint64_t byteSize) { return hashWords({direction, byteSize}); }

uint64_t hashMemsetOp(uint64_t byteSize, uint64_t value, uint64_t valueSize) {
  // Bits above the fill width do not reach the digest: with valueSize 1, 0x1FF and 0xFF both hash
  // as 0xFF. Widths of 8 or more skip the mask, since shifting a 64-bit value by 64 is undefined.
  uint64_t masked = valueSize >= 8 ? value : value & ((uint64_t(1) << (8 * valueSize)) - 1);
  return hashWords({4, byteSize, masked, valueSize});
}

StreamRecorder &StreamRecorder::get() {
  static StreamRecorder recorder;
  return recorder;
}

void StreamRecorder::start(uint64_t stream) {
  std::lock_guard<std::mutex> lock(mutex);
  Entry &entry = streams[stream];
  // Starting a stream that is already recording discards its operations but must not count it
  // twice, or take would leave the count above 0.
  if (!entry.recording)
    recordingCount.fetch_add(1, std::memory_order_release);
  entry.recording = true;
  entry.ops.clear();
}

// Ends the recording as well as returning it; a second take without a start in between gives an
// empty list.
std::vector<RecordedOp> StreamRecorder::take(uint64_t stream) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = streams.find(stream);
  if (found == streams.end())
    return {};
  if (found->second.recording)
    recordingCount.fetch_sub(1, std::memory_order_release);
  std::vector<RecordedOp> ops = std::move(found->second.ops);
  streams.erase(found);
  return ops;
}

// Locks the mutex itself, so the caller must not already hold it.
bool StreamRecorder::isRecordingLocked(uint64_t stream) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = streams.find(stream);
  return found != streams.end() && found->second.recording;
}

void StreamRecorder::append(uint64_t stream, const RecordedOp &op) {
  // Skips the lock while no stream records. A non-zero count may belong to another stream, so the
  // entry is still checked under the lock.
  if (recordingCount.load(std::memory_order_acquire) == 0)
    return;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = streams.find(stream);
  if (found != streams.end() && found->second.recording)
    found->second.ops.push_back(op);
}

Result<void> StreamRecorder::recordKernelLaunch(llvm::StringRef name, uint64_t function, const size_t *paramSizes,
                                                size_t paramCount, uint32_t gridX, uint32_t gridY, uint32_t gridZ,
                                                uint32_t blockX, uint32_t blockY, uint32_t blockZ,
                                                uint32_t sharedMemBytes, const void *attributes, size_t attributeBytes,
                                                uint32_t attributeCount, void *const *params, uint64_t stream) {
  // Reading part of a record would digest bytes beyond the caller's array.
  if (attributeBytes % sizeof(LaunchAttribute) != 0 || (attributeBytes != 0 && !attributes))
    return XELRT_DRIVER_ERROR(RecorderSource, "recordKernelLaunch",
                              "launch attribute bytes (" + llvm::Twine(attributeBytes) +
                                  ") are not a whole number of " + llvm::Twine(sizeof(LaunchAttribute)) +
                                  "-byte records");

  raw_xxh3_64_ostream digest;
  for (uint64_t word : {function, uint64_t(gridX), uint64_t(gridY), uint64_t(gridZ), uint64_t(blockX), uint64_t(blockY),
                        uint64_t(blockZ), uint64_t(sharedMemBytes), uint64_t(attributeCount)})
    writeWord(digest, word);
  if (attributeBytes != 0)
    digest.write(static_cast<const char *>(attributes), attributeBytes);
  // Without a size array the parameters stay out of the digest; with one, params is read for each
  // size below 8.
  if (paramSizes) {
    for (size_t i = 0; i < paramCount; ++i) {
      // A 4-byte argument adds 12 bytes to the digest, its size word and its value; an 8-byte one
      // adds only the size word.
      writeWord(digest, paramSizes[i]);
      // Small scalars shape the launch; pointers (8 bytes and more) do not.
      if (paramSizes[i] < 8)
        digest.write(static_cast<const char *>(params[i]), paramSizes[i]);
    }
  }

  RecordedOp op;
  op.kind = RecordedOp::Launch;
  op.name = name.str();
  op.digest = digest.digest();
  op.launch = {gridX, gridY, gridZ, blockX, blockY, blockZ, sharedMemBytes, attributeCount, 0};
  append(stream, op);
  return Result<void>::success();
}

RecordedOp StreamRecorder::recordCopy(llvm::StringRef name, uint64_t digest, uint8_t direction, uint64_t byteSize) {
  RecordedOp op;
  op.kind = RecordedOp::Copy;
  op.name = name.str();
  op.digest = digest;
  op.copyKind = direction;
  op.copyByteSize = byteSize;
  return op;
}

RecordedOp StreamRecorder::recordFill(llvm::StringRef name, uint64_t digest, uint64_t byteSize, uint64_t value,
                                      uint64_t valueSize) {
  RecordedOp op;
  op.kind = RecordedOp::Fill;
  op.name = name.str();
  op.digest = digest;
  op.fillByteSize = byteSize;
  // Kept unmasked, so two fills with equal digests can still differ here.
  op.fillValue = value;
  op.fillValueSize = valueSize;
  return op;
}

} // namespace Q::Driver

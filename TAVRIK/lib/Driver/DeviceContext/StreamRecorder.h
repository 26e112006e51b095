//===- TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h - Stream recorder -*- C++ -*-===//
//
// One process-wide recorder, keyed by native stream handle, keeps what
// recording streams enqueue (launches, copies, fills) as RecordedOp digests.
// Back ends ask isRecording first and only then digest and append; while no
// stream records, that question takes no lock.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_STREAMRECORDER_H
#define XELRT_TAVRIK_DRIVER_STREAMRECORDER_H

#include "TAVRIK/lib/Driver/DeviceContext/RecordedOp.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Q::Driver {

/// XXH3-64 of the words {direction, byteSize} (little-endian); direction 1
/// host to device, 2 device to host, 3 device to device.
XELRT_API uint64_t hashCopyOp(uint64_t direction, uint64_t byteSize);
/// XXH3-64 of {4, byteSize, value masked to valueSize bytes, valueSize}.
XELRT_API uint64_t hashMemsetOp(uint64_t byteSize, uint64_t value, uint64_t valueSize);

class XELRT_API StreamRecorder {
public:
  static StreamRecorder &get();

  /// Begins (or restarts, discarding what was kept) recording \p stream.
  void start(uint64_t stream);
  /// Ends recording \p stream and hands its operations over.
  std::vector<RecordedOp> take(uint64_t stream);
  /// Asked before every launch, copy and fill: while no stream records the
  /// answer is one atomic load, inline.
  bool isRecording(uint64_t stream) {
    return recordingCount.load(std::memory_order_acquire) != 0 && isRecordingLocked(stream);
  }
  /// Keeps a copy of \p op when \p stream is recording.
  void append(uint64_t stream, const RecordedOp &op);

  /// Digests a launch (the function handle, the launch shape, the attribute
  /// records and each parameter's size, with the bytes of those below 8
  /// bytes) and appends it to \p stream. \p paramSizes may be null (no
  /// parameters are digested). Fails, recording nothing, when
  /// \p attributeBytes is not a whole number of launch-attribute records.
  Result<void> recordKernelLaunch(llvm::StringRef name, uint64_t function, const size_t *paramSizes, size_t paramCount,
                                  uint32_t gridX, uint32_t gridY, uint32_t gridZ, uint32_t blockX, uint32_t blockY,
                                  uint32_t blockZ, uint32_t sharedMemBytes, const void *attributes,
                                  size_t attributeBytes, uint32_t attributeCount, void *const *params, uint64_t stream);

  /// The copy and fill operations, ready to append.
  static RecordedOp recordCopy(llvm::StringRef name, uint64_t digest, uint8_t direction, uint64_t byteSize);
  static RecordedOp recordFill(llvm::StringRef name, uint64_t digest, uint64_t byteSize, uint64_t value,
                               uint64_t valueSize);

private:
  struct Entry {
    bool recording = false;
    std::vector<RecordedOp> ops;
  };

  StreamRecorder() = default;
  bool isRecordingLocked(uint64_t stream);

  std::mutex mutex;
  std::unordered_map<uint64_t, Entry> streams;
  /// Streams recording now; 0 lets every question skip the lock.
  std::atomic<size_t> recordingCount{0};
};

} // namespace Q::Driver

#endif

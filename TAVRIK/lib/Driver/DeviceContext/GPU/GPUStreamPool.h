//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUStreamPool.h - Shared GPU streams -*- C++ -*-===//
//
// The native streams that a first GPU context and every context made from it
// by getStream share. Entry 0 is the first context's own stream; streams are
// only appended. A back end derives one pool that synchronises and destroys
// all of them, in list order, when the last context lets the pool go.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPUSTREAMPOOL_H
#define XELRT_TAVRIK_DRIVER_GPUSTREAMPOOL_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace Q::Driver {

template <typename Stream> class GPUStreamPool : public RefCounted {
public:
  /// A pool of one stream, \p first.
  explicit GPUStreamPool(Stream first) : streams{first} {}

  /// Appends \p stream; its index.
  uint32_t addStream(Stream stream) {
    std::lock_guard<std::mutex> lock(mutex);
    streams.push_back(stream);
    return static_cast<uint32_t>(streams.size() - 1);
  }
  uint32_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(streams.size());
  }
  /// Stream \p index; the caller has checked it against size().
  Stream at(uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return streams[index];
  }

protected:
  /// Every stream, in order, for the derived destructor (no holder is left).
  const std::vector<Stream> &allStreams() const { return streams; }

private:
  std::mutex mutex;
  std::vector<Stream> streams; // guarded by mutex
};

} // namespace Q::Driver

#endif

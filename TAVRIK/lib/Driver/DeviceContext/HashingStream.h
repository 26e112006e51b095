//===- TAVRIK/lib/Driver/DeviceContext/HashingStream.h - XXH3 streams -*- C++ -*-===//
//
// Output streams that feed what is written to them into a streaming XXH3
// state (seed 0): the 128-bit one keys loaded modules by their binary, the
// 64-bit one digests recorded stream operations. Each is used by one thread
// at a time.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_HASHINGSTREAM_H
#define XELRT_TAVRIK_DRIVER_HASHINGSTREAM_H

#include "runtime/Export.h"

#include "llvm/Support/raw_ostream.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Q::Driver {

/// Room for an XXH3 streaming state, which must be 64-byte aligned.
inline constexpr size_t HashingStreamStateSize = 576;
/// The streams' own write buffer: small writes (the recorder's words) are
/// gathered without a heap allocation; large ones bypass it.
inline constexpr size_t HashingStreamBufferSize = 512;

class XELRT_API alignas(64) raw_xxh3_128_ostream : public llvm::raw_ostream {
public:
  raw_xxh3_128_ostream();
  ~raw_xxh3_128_ostream() override;

  /// 32 lower-case hexadecimal digits: the low half's bytes from least to
  /// most significant, then the high half's likewise.
  std::string hexDigest();

private:
  void write_impl(const char *ptr, size_t size) override;
  uint64_t current_pos() const override { return 0; }

  alignas(64) unsigned char state[HashingStreamStateSize];
  char buffer[HashingStreamBufferSize];
};

class XELRT_API alignas(64) raw_xxh3_64_ostream : public llvm::raw_ostream {
public:
  raw_xxh3_64_ostream();
  ~raw_xxh3_64_ostream() override;

  uint64_t digest();

private:
  void write_impl(const char *ptr, size_t size) override;
  uint64_t current_pos() const override { return 0; }

  alignas(64) unsigned char state[HashingStreamStateSize];
  char buffer[HashingStreamBufferSize];
};

} // namespace Q::Driver

#endif

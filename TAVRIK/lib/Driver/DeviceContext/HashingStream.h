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

/// An XXH3-128 digest as its two 64-bit halves.
struct Digest128 {
  uint64_t low;
  uint64_t high;
};

/// Length of the hexadecimal form of a Digest128.
inline constexpr size_t HexDigestLength = 32;

/// Writes the hexadecimal form of \p digest to \p out: the low half's bytes
/// from least to most significant, then the high half's likewise, each byte
/// as two lower-case digits, the high nibble first.
XELRT_API void formatHexDigest(Digest128 digest, char (&out)[HexDigestLength]);

class XELRT_API alignas(64) raw_xxh3_128_ostream : public llvm::raw_ostream {
public:
  raw_xxh3_128_ostream();
  ~raw_xxh3_128_ostream() override;

  /// The digest of everything written so far.
  Digest128 digest();
  /// 32 lower-case hexadecimal digits of digest() (formatHexDigest).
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

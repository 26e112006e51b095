//===- TAVRIK/lib/Driver/DeviceContext/HashingStream.cpp - XXH3 streams ----===//
#include "TAVRIK/lib/Driver/DeviceContext/HashingStream.h"

#define XXH_STATIC_LINKING_ONLY // the state's layout, so it can live inside the stream
#include <xxhash.h>

#include "llvm/Support/Endian.h"

namespace Q::Driver {

// Bytes written to either stream gather in its own buffer, pass through write_impl into the XXH3
// state kept inside the object, and are hashed piece by piece. A digest first flushes the buffer,
// then reads the state without ending it, so writing may go on and a later digest covers the
// longer input.
static_assert(sizeof(XXH3_state_t) <= HashingStreamStateSize, "the stream holds the state inline");
static_assert(alignof(XXH3_state_t) <= 64);

namespace {
XXH3_state_t *asState(unsigned char *storage) { return reinterpret_cast<XXH3_state_t *>(storage); }
} // namespace

raw_xxh3_128_ostream::raw_xxh3_128_ostream() {
  // The storage starts uninitialised, and XXH3 wants a state that it did not allocate prepared
  // this way before the first reset.
  XXH3_INITSTATE(asState(state));
  XXH3_128bits_reset(asState(state));
  SetBuffer(buffer, sizeof buffer);
}

// raw_ostream's destructor expects an empty buffer and can no longer reach write_impl, so leftover
// bytes are flushed here.
raw_xxh3_128_ostream::~raw_xxh3_128_ostream() { flush(); }

void raw_xxh3_128_ostream::write_impl(const char *ptr, size_t size) { XXH3_128bits_update(asState(state), ptr, size); }

void formatHexDigest(Digest128 digest, char (&out)[HexDigestLength]) {
  // The halves as stored little-endian, low half first (not XXH128's
  // canonical big-endian form): keys made so far keep their spelling.
  unsigned char bytes[16];
  // A low half of 0x0123456789abcdef comes out as "efcdab8967452301".
  llvm::support::endian::write64le(bytes, digest.low);
  llvm::support::endian::write64le(bytes + 8, digest.high);
  static constexpr char Digits[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = Digits[bytes[i] >> 4];
    out[2 * i + 1] = Digits[bytes[i] & 0xf];
  }
}

Digest128 raw_xxh3_128_ostream::digest() {
  // Up to a buffer's worth of recent bytes would otherwise be missing from the hash.
  flush();
  XXH128_hash_t hash = XXH3_128bits_digest(asState(state));
  return {hash.low64, hash.high64};
}

std::string raw_xxh3_128_ostream::hexDigest() {
  char text[HexDigestLength];
  formatHexDigest(digest(), text);
  // The text has no terminating zero, so its length is passed.
  return std::string(text, sizeof text);
}

raw_xxh3_64_ostream::raw_xxh3_64_ostream() {
  XXH3_INITSTATE(asState(state));
  XXH3_64bits_reset(asState(state));
  SetBuffer(buffer, sizeof buffer);
}

raw_xxh3_64_ostream::~raw_xxh3_64_ostream() { flush(); }

void raw_xxh3_64_ostream::write_impl(const char *ptr, size_t size) { XXH3_64bits_update(asState(state), ptr, size); }

uint64_t raw_xxh3_64_ostream::digest() {
  flush();
  return XXH3_64bits_digest(asState(state));
}

} // namespace Q::Driver

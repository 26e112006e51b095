//===- runtime/FillHomogeneous.cpp - Filling memory with one value --------===//
#include "runtime/FillHomogeneous.h"

#include <cstring>

namespace Q {

namespace {
constexpr size_t PatternBytes = 64;

/// Repeats a value of 2, 4, 8 or 16 bytes: a 64-byte pattern stored 128
/// bytes per step, then 64, then the rest.
void fillWithPattern(unsigned char *out, uint64_t bytes, const void *value, size_t elementSize) {
  alignas(16) unsigned char pattern[PatternBytes];
  for (size_t i = 0; i < PatternBytes; i += elementSize)
    std::memcpy(pattern + i, value, elementSize);
  uint64_t done = 0;
  for (; bytes - done >= 2 * PatternBytes; done += 2 * PatternBytes) {
    std::memcpy(out + done, pattern, PatternBytes);
    std::memcpy(out + done + PatternBytes, pattern, PatternBytes);
  }
  if (bytes - done >= PatternBytes) {
    std::memcpy(out + done, pattern, PatternBytes);
    done += PatternBytes;
  }
  std::memcpy(out + done, pattern, size_t(bytes - done));
}

/// Any other size: a pattern of whole values when one fits 64 bytes, else
/// one value per copy.
void fillOddSize(unsigned char *out, uint64_t bytes, const void *value, size_t elementSize) {
  if (elementSize > PatternBytes) {
    for (uint64_t done = 0; done < bytes; done += elementSize)
      std::memcpy(out + done, value, elementSize);
    return;
  }
  unsigned char pattern[PatternBytes];
  size_t patternSize = (PatternBytes / elementSize) * elementSize;
  for (size_t i = 0; i < patternSize; i += elementSize)
    std::memcpy(pattern + i, value, elementSize);
  uint64_t done = 0;
  for (; bytes - done >= patternSize; done += patternSize)
    std::memcpy(out + done, pattern, patternSize);
  std::memcpy(out + done, pattern, size_t(bytes - done));
}
} // namespace

Result<void> fillHomogeneous(void *destination, uint64_t count, DType type, const void *value) {
  uint64_t bytes = getDTypeByteSizeOrMinusOne(type, count);
  if (bytes == ~uint64_t(0))
    return makeErrorMessage("fillHomogeneous: " + getDTypeName(type) + " has unknown width");
  if (bytes < count)
    return makeErrorMessage("fillHomogeneous: not support for sub-byte type " + getDTypeName(type));
  if (bytes == 0) // a count of 0 writes nothing, whatever the width
    return Result<void>::success();
  // A value narrower than a byte, or of a width that is not whole bytes,
  // cannot be repeated byte-wise.
  int64_t width = getDTypeBitWidth(type);
  if (width % 8 != 0)
    return makeErrorMessage("fillHomogeneous: not support for sub-byte type " + getDTypeName(type));

  auto *out = static_cast<unsigned char *>(destination);
  size_t elementSize = size_t(width / 8);
  switch (elementSize) {
  case 1:
    std::memset(out, *static_cast<const unsigned char *>(value), size_t(bytes));
    break;
  case 2:
  case 4:
  case 8:
  case 16:
    fillWithPattern(out, bytes, value, elementSize);
    break;
  default:
    fillOddSize(out, bytes, value, elementSize);
    break;
  }
  return Result<void>::success();
}

} // namespace Q

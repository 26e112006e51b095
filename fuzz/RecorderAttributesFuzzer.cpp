//===- fuzz/RecorderAttributesFuzzer.cpp - Recorded launch attributes ------===//
//
// A recording stream's launch with attribute records and parameters taken
// from the input: the records are digested only when they are whole 72-byte
// records, the parameters' sizes are any, and a failed record adds nothing.
//
// Input: launch shape (7 x 32 bits), attribute count (32 bits), parameter
// count (1 byte), each parameter's size (1 byte), then the attribute bytes.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/StreamRecorder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint32_t words[8];
  if (size < sizeof words + 1)
    return 0;
  std::memcpy(words, data, sizeof words);
  size_t paramCount = data[sizeof words];
  data += sizeof words + 1;
  size -= sizeof words + 1;
  if (size < paramCount)
    return 0;
  // Each parameter points at 8 bytes of its own: small scalars are read.
  std::vector<size_t> paramSizes(data, data + paramCount);
  std::vector<uint64_t> paramStorage(paramCount, 0x0123456789abcdefull);
  std::vector<void *> params;
  for (uint64_t &slot : paramStorage)
    params.push_back(&slot);
  data += paramCount;
  size -= paramCount;
  std::vector<uint8_t> attributes(data, data + size);

  Q::Driver::StreamRecorder &recorder = Q::Driver::StreamRecorder::get();
  constexpr uint64_t Stream = 0x5eed;
  recorder.start(Stream);
  Q::Result<void> recorded = recorder.recordKernelLaunch(
      "kernel", 42, paramSizes.data(), paramCount, words[0], words[1], words[2], words[3], words[4], words[5], words[6],
      attributes.empty() ? nullptr : attributes.data(), attributes.size(), words[7], params.data(), Stream);
  std::vector<Q::Driver::RecordedOp> ops = recorder.take(Stream);
  if (ops.size() != (recorded ? 1u : 0u))
    __builtin_trap();
  if (recorded && (ops[0].launch[0] != words[0] || ops[0].launch[7] != words[7]))
    __builtin_trap();
  return 0;
}

//===- runtime/TensorRef.h - Buffer and tensor references --------*- C++ -*-===//
//
// The payloads of "Q::TAVRIK::TensorBufferRef" and "Q::TAVRIK::Tensor"
// values, laid out as compiled code reads them: a buffer reference is
// {data, byte size, owner}, where the owner is an AsyncValue holding one
// reference (or null) that keeps the memory alive; a tensor is a buffer
// reference followed by its shape at 16-byte alignment, so in a 64-byte value
// the shape sits at offset 48.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_TENSORREF_H
#define XELRT_RUNTIME_TENSORREF_H

#include "runtime/AsyncValue.h"
#include "runtime/TensorShape.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace Q::TAVRIK {

struct TensorBufferRef {
  void *data;
  uint64_t size;
  Corvel::AsyncValue *owner; // one reference, may be null

  /// Drops the owner's reference.
  void releaseOwner() {
    if (Corvel::AsyncValue *value = std::exchange(owner, nullptr))
      value->release();
  }
};

struct Tensor {
  TensorBufferRef buffer;
  alignas(16) TensorShape shape;
};

static_assert(sizeof(TensorBufferRef) == 24);
static_assert(offsetof(TensorBufferRef, size) == 8);
static_assert(offsetof(TensorBufferRef, owner) == 16);
static_assert(sizeof(Tensor) == 48);
static_assert(offsetof(Tensor, shape) == 32);

} // namespace Q::TAVRIK

#endif

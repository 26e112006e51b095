//===- runtime/StateSlots.h - Model state slots ------------------*- C++ -*-===//
//
// A compiled model keeps values between runs in a state context: a vector of
// slots, each a TypedValueHolder owning one object. The C interface caches
// integers (IntStateSlot) and reads buffer references that compiled code
// cached (TensorStateSlot). Both slot objects are counted records laid out
// as compiled code reads them.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_STATESLOTS_H
#define XELRT_RUNTIME_STATESLOTS_H

#include "runtime/TensorRef.h"
#include "runtime/TypedValueHolder.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Q::TAVRIK {

/// The payload of "Q::TAVRIK::StateContext" values.
struct StateContext {
  std::vector<TypedValueHolder> slots;
};

/// A cached integer (16 bytes, malloc'ed); the holder's deleter drops one
/// reference and frees it with the last.
struct IntStateSlot {
  std::atomic<int32_t> refCount;
  int64_t value;
};

/// A cached buffer reference (32 bytes), stored by compiled code.
struct TensorStateSlot {
  std::atomic<int32_t> refCount;
  TensorBufferRef buffer;
};

static_assert(sizeof(StateContext) == 24);
static_assert(sizeof(IntStateSlot) == 16);
static_assert(offsetof(IntStateSlot, value) == 8);
static_assert(sizeof(TensorStateSlot) == 32);
static_assert(offsetof(TensorStateSlot, buffer) == 8);

/// A holder owning a new IntStateSlot {count 1, \p value}.
XELRT_API TypedValueHolder makeIntStateSlotHolder(int64_t value);

} // namespace Q::TAVRIK

#endif

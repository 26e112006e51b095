//===- runtime/StateSlots.cpp - Model state slots --------------------------===//
//
// The four state-slot functions of the C interface. A slot index beyond the
// context and an integer read from a slot that holds none are errors of the
// compiled code with no way to report them, so they end the process with a
// message that names the slot. A buffer lookup that finds nothing returns
// null and leaves its outputs alone.
//
//===----------------------------------------------------------------------===//
#include "runtime/StateSlots.h"

#include "runtime/CInterface.h"
#include "runtime/Result.h"
#include "runtime/ValueTypes.h"

#include <cstdlib>

using namespace Q;
using namespace Q::TAVRIK;
using Q::Corvel::AsyncValue;

TypedValueHolder Q::TAVRIK::makeIntStateSlotHolder(int64_t value) {
  auto *slot = static_cast<IntStateSlot *>(std::malloc(sizeof(IntStateSlot)));
  if (!slot)
    fatalInternalError("out of memory allocating an integer state slot");
  new (&slot->refCount) std::atomic<int32_t>(1);
  slot->value = value;
  auto dropRef = [](IntStateSlot *s) {
    if (s->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
      std::free(s);
  };
  return TypedValueHolder(slot, Types::IntStateSlot.get(), dropRef);
}

/// The slot \p index of \p context; ends the process when there is none.
static TypedValueHolder &slotAt(const char *function, uint64_t index, StateContext *context) {
  if (!context)
    fatalInternalError(llvm::Twine(function) + ": the state context is null");
  if (index >= context->slots.size())
    fatalInternalError(llvm::Twine(function) + ": state slot " + llvm::Twine(index) +
                       " is out of range (the state context has " + llvm::Twine(context->slots.size()) + " slots)");
  return context->slots[index];
}

void XEL_RT_SetCachedInt(uint64_t index, StateContext *context, int64_t value) {
  TypedValueHolder &slot = slotAt("XEL_RT_SetCachedInt", index, context);
  slot = makeIntStateSlotHolder(value);
}

int64_t XEL_RT_GetCachedInt(uint64_t index, StateContext *context) {
  TypedValueHolder &slot = slotAt("XEL_RT_GetCachedInt", index, context);
  auto *cached = slot.getIf<IntStateSlot>(Types::IntStateSlot.get());
  if (!cached)
    fatalInternalError("XEL_RT_GetCachedInt: state slot " + llvm::Twine(index) +
                       (slot.empty() ? " is empty" : " holds no cached integer"));
  return cached->value;
}

AsyncValue **XEL_RT_GetCachedBuffer(uint64_t index, StateContext *context, uint64_t *size, void **data) {
  TypedValueHolder &slot = slotAt("XEL_RT_GetCachedBuffer", index, context);
  auto *cached = slot.getIf<TensorStateSlot>(Types::TensorStateSlot.get());
  // No buffer has been cached: nothing to report through, so nothing written.
  if (!cached || (!cached->buffer.data && !cached->buffer.owner))
    return nullptr;
  *data = cached->buffer.data;
  *size = cached->buffer.size;
  return cached->buffer.owner ? &cached->buffer.owner : nullptr;
}

void XEL_RT_RemoveCachedBuffer(uint64_t index, StateContext *context) {
  TypedValueHolder &slot = slotAt("XEL_RT_RemoveCachedBuffer", index, context);
  TypedValueHolder old(std::move(slot));
  slot = TypedValueHolder();
  // old's content is destroyed here.
}

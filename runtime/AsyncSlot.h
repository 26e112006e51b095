//===- runtime/AsyncSlot.h - Storing into and reading from slots -*- C++ -*-===//
//
// The two moves every C-interface function is made of: store a new value into
// a caller's slot, and find the concrete value behind a slot. Library
// internal.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_ASYNCSLOT_H
#define XELRT_RUNTIME_ASYNCSLOT_H

#include "runtime/AsyncValue.h"
#include "runtime/CPUDevice.h"

#include "llvm/Support/Compiler.h"

#include <utility>

namespace Q::TAVRIK {

/// Stores a new available value of \p typeIndex holding \p payload into
/// \p slot. An unresolved placeholder in the slot stays there and forwards to
/// the new value (made on the placeholder's device), its waiters handed to
/// that device's executor; any other old value is released and replaced.
///
/// The cell is allocated first, so that only the slot, the payload and the
/// type index live across the allocation.
template <typename T>
__attribute__((always_inline)) inline void emplaceAsyncValue(Corvel::AsyncValue **slot, uint16_t typeIndex,
                                                             T &&payload) {
  using P = std::decay_t<T>;
  Corvel::AsyncValue *value = Corvel::allocateValueCell(Corvel::concreteCellSize<P>());
  new (value->payload) P(std::forward<T>(payload));
  Corvel::AsyncValue *old = *slot;
  if (LLVM_UNLIKELY(old && old->isUnresolvedPlaceholder())) {
    Corvel::initConcreteValue(value, old->cpuDeviceIndex, typeIndex, Corvel::StateAvailable);
    old->addRef(); // given back by resolveIndirect once it has stored
    old->resolveIndirect(value);
    return;
  }
  Corvel::initConcreteValue(value, Corvel::getCurrentCPUDeviceIndex(), typeIndex, Corvel::StateAvailable);
  if (old)
    old->release();
  *slot = value;
}

/// The concrete value behind \p ref, following forwarded placeholders.
inline Corvel::AsyncValue *concreteValue(Corvel::AsyncValue *const *ref) { return (*ref)->resolve(); }

template <typename T> T *payloadOf(Corvel::AsyncValue *const *ref) { return concreteValue(ref)->payloadAs<T>(); }

} // namespace Q::TAVRIK

#endif

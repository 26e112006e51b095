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

/// A type index given directly, or through its cache.
inline uint16_t typeIndexOf(uint16_t typeIndex) { return typeIndex; }
inline uint16_t typeIndexOf(Detail::TypeIndexCache &type) { return type.get(); }

/// Stores a new available value of \p type holding \p payload into \p slot.
/// An unresolved placeholder in the slot stays there and forwards to the new
/// value (made on the placeholder's device), its waiters handed to that
/// device's executor; any other old value is released and replaced.
///
/// The cell is allocated first and a cached type index read after it, so that
/// only the slot and the payload live across the allocation.
template <typename TypeSource, typename T>
__attribute__((always_inline)) inline void emplaceAsyncValue(Corvel::AsyncValue **slot, TypeSource &&type,
                                                             T &&payload) {
  using P = std::decay_t<T>;
  Corvel::AsyncValue *value = Corvel::allocateValueCell(Corvel::concreteCellSize<P>());
  new (value->payload) P(std::forward<T>(payload));
  // The device is filled in last: only the cell, the slot and the old value
  // are kept across finding it.
  Corvel::initConcreteValue(value, Corvel::NoCPUDevice, typeIndexOf(type), Corvel::StateAvailable);
  Corvel::AsyncValue *old = *slot;
  if (LLVM_UNLIKELY(old && old->isUnresolvedPlaceholder())) {
    value->cpuDeviceIndex = old->cpuDeviceIndex;
    old->addRef(); // given back by resolveIndirect once it has stored
    old->resolveIndirect(value);
    return;
  }
  value->cpuDeviceIndex = Corvel::getCurrentCPUDeviceIndex();
  if (old)
    old->release();
  *slot = value;
}

/// Registers \p type on first use, then returns read(args...). The
/// registration is a call of its own, so the common path keeps no registers
/// for it.
template <typename Read, typename... Args>
__attribute__((noinline)) auto registerThenRead(Detail::TypeIndexCache &type, Read read, Args... args) {
  type.get();
  return read(args...);
}

/// read(args...), with \p type registered first if no call has yet.
template <typename Read, typename... Args>
inline auto readRegisteringType(Detail::TypeIndexCache &type, Read read, Args... args) {
  if (LLVM_UNLIKELY(!type.isRegistered()))
    return registerThenRead(type, read, args...);
  return read(args...);
}

/// The concrete value behind \p ref, following forwarded placeholders.
inline Corvel::AsyncValue *concreteValue(Corvel::AsyncValue *const *ref) { return (*ref)->resolve(); }

template <typename T> T *payloadOf(Corvel::AsyncValue *const *ref) { return concreteValue(ref)->payloadAs<T>(); }

} // namespace Q::TAVRIK

#endif

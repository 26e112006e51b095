//===- runtime/TypedValueHolder.cpp - Type-erased owner of one object ------===//
#include "runtime/TypedValueHolder.h"

#include <cstddef>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q {

void TypedValueHolder::takeFrom(TypedValueHolder &other) {
  static_assert(offsetof(TypedValueHolder, storage) == 8);
  static_assert(offsetof(TypedValueHolder, invokeFn) == 32);
  static_assert(offsetof(TypedValueHolder, manageFn) == 40);
  static_assert(offsetof(TypedValueHolder, type) == 48);

  object = std::exchange(other.object, nullptr);
  type = std::exchange(other.type, NoType);
  if (other.manageFn)
    other.manageFn(storage, other.storage);
  else
    std::memcpy(storage, other.storage, InlineSize);
  invokeFn = std::exchange(other.invokeFn, nullptr);
  manageFn = std::exchange(other.manageFn, nullptr);
}

void TypedValueHolder::swap(TypedValueHolder &other) {
  TypedValueHolder mine(std::move(*this));
  takeFrom(other);
  other.takeFrom(mine);
}

TypedValueHolder &TypedValueHolder::operator=(TypedValueHolder &&other) noexcept {
  if (this != &other) {
    swap(other);
    other.reset();
  }
  return *this;
}

void TypedValueHolder::reset() {
  if (object) {
    invokeFn(storage, object);
    object = nullptr;
    type = NoType;
  }
  if (manageFn)
    manageFn(nullptr, storage);
  invokeFn = nullptr;
  manageFn = nullptr;
}

} // namespace Q

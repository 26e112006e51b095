//===- runtime/TypedValueHolder.cpp - Type-erased owner of one object ------===//
#include "runtime/TypedValueHolder.h"

#include <cstddef>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q {

// Moves ownership of one object between holders. Assignment swaps and then resets the source, and
// the transfers go through takeFrom, whose destination must own no object because its pointer is
// overwritten without being destroyed.
void TypedValueHolder::takeFrom(TypedValueHolder &other) {
  static_assert(offsetof(TypedValueHolder, deleter) == 8);
  static_assert(offsetof(TypedValueHolder, type) == 48);

  object = std::exchange(other.object, nullptr);
  type = std::exchange(other.type, NoType);
  deleter = std::move(other.deleter);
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
    // The deleter runs while object and type are still set; both are cleared afterwards.
    deleter(object);
    object = nullptr;
    type = NoType;
  }
  deleter.reset();
}

} // namespace Q

//===- runtime/TypedValueHolder.h - Type-erased owner of one object -*- C++ -*-===//
//
// A TypedValueHolder owns one object of any registered type together with the
// deleter that destroys it. It is the unit of storage of model state slots and
// of the process context's value store; compiled code reads and writes it, so
// its 56 bytes are fixed:
//
//    0  the owned object, or null
//    8  the deleter's 24 bytes of inline storage
//   32  invoke(storage, object): destroys the object
//   40  manage(destination, source) moves the storage, manage(null, source)
//       destroys it; null means plain bytes
//   48  int16 type index of the object in the value-type registry;
//       -1 when empty
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_TYPEDVALUEHOLDER_H
#define XELRT_RUNTIME_TYPEDVALUEHOLDER_H

#include "runtime/Export.h"
#include "runtime/InlineCallable.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace Q {

class XELRT_API TypedValueHolder {
public:
  using Deleter = InlineCallable<void(void *)>;
  static constexpr int16_t NoType = -1;

  /// An empty holder.
  TypedValueHolder() = default;

  /// Takes \p object of type index \p typeIndex; \p deleter(object) destroys
  /// it. The deleter must fit the inline storage.
  template <typename T, typename Fn>
  TypedValueHolder(T *object, uint16_t typeIndex, Fn deleter)
      : object(object), deleter([fn = std::move(deleter)](void *o) mutable { fn(static_cast<T *>(o)); }),
        type(int16_t(typeIndex)) {
    static_assert(Deleter::FitsInline<Fn>, "the deleter must fit the holder's inline storage");
  }

  /// Takes the source's object, type and deleter; the source becomes empty.
  TypedValueHolder(TypedValueHolder &&other) noexcept { takeFrom(other); }
  /// Exchanges contents with \p other, then destroys what \p other now holds:
  /// the previous content is gone before the assignment returns.
  TypedValueHolder &operator=(TypedValueHolder &&other) noexcept;
  TypedValueHolder(const TypedValueHolder &) = delete;
  TypedValueHolder &operator=(const TypedValueHolder &) = delete;
  ~TypedValueHolder() { reset(); }

  /// Destroys the object (when there is one) and the deleter; the holder is
  /// then empty.
  void reset();

  bool empty() const { return object == nullptr; }
  void *get() const { return object; }
  int16_t getTypeIndex() const { return type; }
  /// The object when the holder holds one of type \p typeIndex, else null.
  template <typename T> T *getIf(uint16_t typeIndex) const {
    return object && uint16_t(type) == typeIndex ? static_cast<T *>(object) : nullptr;
  }

private:
  void takeFrom(TypedValueHolder &other);
  void swap(TypedValueHolder &other);

  void *object = nullptr;
  Deleter deleter;
  int16_t type = NoType;
};

static_assert(sizeof(TypedValueHolder) == 56, "the holder is shared with compiled code");

} // namespace Q

#endif

//===- TAVRIK/lib/Driver/DeviceContext/RCRef.h - Counted driver handles -*- C++ -*-===//
//
// Driver objects are owned through an intrusive, signed 32-bit atomic count
// that starts at 1 when the object is made: the first field of a plain record,
// the first field after the table of virtual operations of a polymorphic one.
// RCRef is the owning handle; the holder that takes the count from 1 to 0
// deletes the object (the deleting destructor of a polymorphic object, the
// destructor and free of a plain one). A class with a static
// destroyReleased(T *) ends its objects through it instead: it runs while the
// object is still whole and decides when to delete it (device contexts finish
// their queued work first).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_RCREF_H
#define XELRT_TAVRIK_DRIVER_RCREF_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace Q {

/// The count a driver object derives from. Derive from it first so the count
/// lands at offset 0 (plain records) or right after the vtable pointer.
class RefCounted {
public:
  RefCounted() = default;
  RefCounted(const RefCounted &) = delete;
  RefCounted &operator=(const RefCounted &) = delete;

  void addRef() const { count.fetch_add(1, std::memory_order_relaxed); }
  /// Drops one reference; true when it was the last and the caller must
  /// delete the object. The count always reaches 0 before the object dies,
  /// so tryAddRef can tell a dying object from a live one.
  bool dropRef() const { return count.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  /// Adds a reference unless the count has reached 0 (the object is being
  /// destroyed): for holders of a plain pointer that another path keeps
  /// valid, such as a registry the object leaves in its destructor.
  bool tryAddRef() const {
    int32_t seen = count.load(std::memory_order_relaxed);
    while (seen > 0)
      if (count.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
        return true;
    return false;
  }
  int32_t refCount() const { return count.load(std::memory_order_acquire); }
  /// Gives an object whose count reached 0, and that is not yet destroyed,
  /// one reference again: its final release may then hand references out
  /// while it finishes, and ends it by dropping this one.
  void restoreLastReference() const { count.store(1, std::memory_order_relaxed); }

private:
  mutable std::atomic<int32_t> count{1};
};

static_assert(sizeof(RefCounted) == 4);

namespace Detail {
template <typename T, typename = void> struct HasReleaseHook : std::false_type {};
template <typename T>
struct HasReleaseHook<T, std::void_t<decltype(T::destroyReleased(std::declval<T *>()))>> : std::true_type {};
} // namespace Detail

/// Ends \p object, whose count has just reached 0.
template <typename T> void destroyReleased(T *object) {
  if constexpr (Detail::HasReleaseHook<T>::value)
    T::destroyReleased(object);
  else
    delete object;
}

/// The owning handle to a counted driver object.
template <typename T> class RCRef {
public:
  RCRef() = default;
  RCRef(std::nullptr_t) {}
  /// Takes over one reference the caller holds (a handle crossing the C
  /// interface, or a newly made object).
  static RCRef adopt(T *object) { return RCRef(object); }
  /// Adds a reference for the new handle.
  static RCRef share(T *object) {
    if (object)
      object->addRef();
    return RCRef(object);
  }

  RCRef(const RCRef &other) : object(other.object) {
    if (object)
      object->addRef();
  }
  RCRef(RCRef &&other) noexcept : object(std::exchange(other.object, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U *, T *>>>
  RCRef(RCRef<U> &&other) noexcept : object(other.release()) {}
  RCRef &operator=(RCRef other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  ~RCRef() { reset(); }

  void reset() {
    if (T *old = std::exchange(object, nullptr))
      if (old->dropRef())
        destroyReleased(old);
  }
  /// Gives the reference to the caller without dropping it.
  [[nodiscard]] T *release() { return std::exchange(object, nullptr); }

  T *get() const { return object; }
  T *operator->() const { return object; }
  T &operator*() const { return *object; }
  explicit operator bool() const { return object != nullptr; }
  bool operator==(const RCRef &other) const { return object == other.object; }
  bool operator!=(const RCRef &other) const { return object != other.object; }

private:
  explicit RCRef(T *object) : object(object) {}
  T *object = nullptr;
};

} // namespace Q

#endif

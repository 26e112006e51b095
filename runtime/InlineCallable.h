//===- runtime/InlineCallable.h - Move-only callable with inline storage -*- C++ -*-===//
//
// The 40-byte callable that executor tasks, waiters of asynchronous values
// and the deleters of typed value holders are made of. Its layout is shared
// with the asynchronous runtime and with compiled code:
//    0  24 bytes of inline storage
//   24  invoke(storage, args...)
//   32  manage(destination, source): moves the source's storage into the
//       destination; manage(null, source) destroys the source's storage.
//       Null means the storage is plain bytes.
// A moved-from callable has null invoke and manage functions.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_INLINECALLABLE_H
#define XELRT_RUNTIME_INLINECALLABLE_H

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace Q {

template <typename Signature> class InlineCallable;

template <typename R, typename... Args> class InlineCallable<R(Args...)> {
public:
  using InvokeFn = R (*)(void *storage, Args... args);
  using ManageFn = void (*)(void *destination, void *source);
  static constexpr size_t InlineSize = 24;

  /// True when \p Fn is kept in the inline storage rather than on the heap.
  template <typename Fn>
  static constexpr bool FitsInline =
      sizeof(Fn) <= InlineSize && alignof(Fn) <= alignof(void *) && std::is_nothrow_move_constructible_v<Fn>;

  InlineCallable() = default;

  /// Wraps \p fn: kept inline when it fits and moves without throwing,
  /// otherwise on the heap behind a pointer kept inline.
  template <typename F, typename = std::enable_if_t<!std::is_base_of_v<InlineCallable, std::decay_t<F>>>>
  explicit InlineCallable(F &&fn) {
    using Fn = std::decay_t<F>;
    if constexpr (FitsInline<Fn>) {
      new (storage) Fn(std::forward<F>(fn));
      invokeFn = [](void *s, Args... args) -> R { return (*static_cast<Fn *>(s))(std::forward<Args>(args)...); };
      if constexpr (!(std::is_trivially_copyable_v<Fn> && std::is_trivially_destructible_v<Fn>))
        manageFn = [](void *dst, void *src) {
          Fn *from = static_cast<Fn *>(src);
          if (dst)
            new (dst) Fn(std::move(*from));
          from->~Fn();
        };
    } else {
      Fn *heap = new Fn(std::forward<F>(fn));
      std::memcpy(storage, &heap, sizeof heap);
      invokeFn = [](void *s, Args... args) -> R { return (**static_cast<Fn **>(s))(std::forward<Args>(args)...); };
      manageFn = [](void *dst, void *src) {
        if (dst)
          std::memcpy(dst, src, sizeof(Fn *));
        else
          delete *static_cast<Fn **>(src);
      };
    }
  }

  InlineCallable(InlineCallable &&other) noexcept { takeFrom(other); }
  InlineCallable &operator=(InlineCallable &&other) noexcept {
    if (this != &other) {
      reset();
      takeFrom(other);
    }
    return *this;
  }
  InlineCallable(const InlineCallable &) = delete;
  InlineCallable &operator=(const InlineCallable &) = delete;
  ~InlineCallable() { reset(); }

  explicit operator bool() const { return invokeFn != nullptr; }

  /// Calls the callable; its storage stays until it is reset or destroyed.
  R operator()(Args... args) { return invokeFn(storage, std::forward<Args>(args)...); }

  /// Destroys the callable; it is then empty.
  void reset() {
    if (manageFn)
      manageFn(nullptr, storage);
    invokeFn = nullptr;
    manageFn = nullptr;
  }

private:
  void takeFrom(InlineCallable &other) {
    if (other.manageFn)
      other.manageFn(storage, other.storage);
    else
      std::memcpy(storage, other.storage, InlineSize);
    invokeFn = std::exchange(other.invokeFn, nullptr);
    manageFn = std::exchange(other.manageFn, nullptr);
  }

  alignas(8) unsigned char storage[InlineSize] = {};
  InvokeFn invokeFn = nullptr;
  ManageFn manageFn = nullptr;
};

} // namespace Q

#endif

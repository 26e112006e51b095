//===- runtime/AsyncTask.h - Move-only callable with inline storage -*- C++ -*-===//
//
// The callable that waiters of asynchronous values and executor tasks are
// made of. Its 40-byte layout is shared with the asynchronous runtime:
// 24 bytes of inline storage, the invoke function (called with the storage's
// address), then the manage function: manage(dst, src) moves src's storage
// into dst, manage(nullptr, src) destroys src's storage. A null manage
// function means the storage is plain bytes.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_ASYNCTASK_H
#define XELRT_RUNTIME_ASYNCTASK_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Q::Corvel {

class AsyncTask {
public:
  using InvokeFn = void (*)(void *storage);
  using ManageFn = void (*)(void *destination, void *source);
  static constexpr size_t InlineSize = 24;

  AsyncTask() = default;

  /// Wraps \p fn: kept inline when it fits and moves without throwing,
  /// otherwise on the heap behind a pointer kept inline.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, AsyncTask>>>
  explicit AsyncTask(F &&fn) {
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) <= InlineSize && alignof(Fn) <= alignof(void *) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      new (storage) Fn(std::forward<F>(fn));
      invokeFn = [](void *s) { (*static_cast<Fn *>(s))(); };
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
      invokeFn = [](void *s) { (**static_cast<Fn **>(s))(); };
      manageFn = [](void *dst, void *src) {
        if (dst)
          std::memcpy(dst, src, sizeof(Fn *));
        else
          delete *static_cast<Fn **>(src);
      };
    }
  }

  AsyncTask(AsyncTask &&other) noexcept { takeFrom(other); }
  AsyncTask &operator=(AsyncTask &&other) noexcept {
    if (this != &other) {
      reset();
      takeFrom(other);
    }
    return *this;
  }
  AsyncTask(const AsyncTask &) = delete;
  AsyncTask &operator=(const AsyncTask &) = delete;
  ~AsyncTask() { reset(); }

  explicit operator bool() const { return invokeFn != nullptr; }

  /// Runs the callable; the storage stays until the task is destroyed.
  void operator()() { invokeFn(storage); }

  /// Runs the callable once and destroys it.
  void runAndReset() {
    invokeFn(storage);
    reset();
  }

  void reset() {
    if (manageFn)
      manageFn(nullptr, storage);
    invokeFn = nullptr;
    manageFn = nullptr;
  }

private:
  void takeFrom(AsyncTask &other) {
    if (other.manageFn)
      other.manageFn(storage, other.storage);
    else
      std::memcpy(storage, other.storage, InlineSize);
    invokeFn = std::exchange(other.invokeFn, nullptr);
    manageFn = std::exchange(other.manageFn, nullptr);
  }

  alignas(8) unsigned char storage[InlineSize];
  InvokeFn invokeFn = nullptr;
  ManageFn manageFn = nullptr;
};

static_assert(sizeof(AsyncTask) == 40, "AsyncTask is shared with the runtime");

} // namespace Q::Corvel

#endif

//===- init/Context.h - The process context ----------------------*- C++ -*-===//
//
// Q::Context is the one process-wide object a host creates at start-up
// (init/ContextStartup.h) and everything else may consult. It owns the
// runtime's services as type-erased values: the CPU device in the front slot,
// everything else in the value store. It lives by an atomic reference count
// that the host and the sibling libraries change directly, so its 152 bytes
// are a shared layout:
//
//    0  int32 reference count, 1 at creation
//    8  front slot (TypedValueHolder, 56 bytes): the process CPU device
//   64  the value store (init/ContextValueStore.h, 88 bytes)
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_CONTEXT_H
#define XELRT_INIT_CONTEXT_H

#include "init/ContextValueStore.h"
#include "runtime/Export.h"
#include "runtime/TypedValueHolder.h"

#include <atomic>
#include <cstdint>

namespace Q {

namespace Corvel {
struct CPUDevice;
}
struct DebugTensorPrintOptions;

class XELRT_API Context {
public:
  /// Count 1, empty front slot, empty store.
  Context() = default;
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  /// Clears the current-context pointer if it names this context, destroys
  /// the stored values newest first and the front slot last.
  ~Context();

  void addRef() { refCount.fetch_add(1, std::memory_order_seq_cst); }
  /// Adds a reference unless the count already reached zero (the context is
  /// then being destroyed and must be treated as absent).
  bool tryAddRef();
  /// Drops one reference; the thread that takes the count to zero destroys
  /// the context. Always a real decrement: another thread may be acquiring.
  void release();
  int32_t useCount() const { return refCount.load(std::memory_order_seq_cst); }

  /// The value of type T: the front slot's when it holds a T, else the
  /// store's; null when there is none.
  template <typename T> T *getValue() {
    if (T *front = frontSlot.getIf<T>(ContextValueType<T>::typeIndex()))
      return front;
    return values.lookup<T>();
  }

  /// Puts the process CPU device (one reference, taken over) in the front
  /// slot; its reference is dropped when the context goes.
  void setCPUDevice(Corvel::CPUDevice *device);

  TypedValueHolder &front() { return frontSlot; }
  ContextValueStore &store() { return values; }

private:
  std::atomic<int32_t> refCount{1};
  TypedValueHolder frontSlot;
  ContextValueStore values;
};

static_assert(sizeof(Context) == 152, "the context is shared with the sibling libraries");

/// The process CPU device as a context value ("Q::Corvel::CPUDevice"); the
/// holder's reference is dropped by deleteValue.
template <> struct ContextValueType<Corvel::CPUDevice> {
  XELRT_API static uint16_t typeIndex();
  XELRT_API static void deleteValue(Corvel::CPUDevice *device);
};

/// The debug-print options a host attaches ("Q::DebugTensorPrintOptions"),
/// which labelled tensor prints follow.
template <> struct ContextValueType<DebugTensorPrintOptions> {
  XELRT_API static uint16_t typeIndex();
  XELRT_API static void deleteValue(DebugTensorPrintOptions *options);
};

} // namespace Q

#endif

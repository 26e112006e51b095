//===- TAVRIK/lib/Driver/DeviceContext/GPU/ScopedGPUBinding.h - Bind a GPU for a scope -*- C++ -*-===//
//
// CUDA binds a context to the calling thread, HIP a device ordinal; either
// way an operation on a device makes the device's own current for its scope
// and gives the caller's back at the end. One guard serves both, over a
// small binding description of the API.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_SCOPEDGPUBINDING_H
#define XELRT_TAVRIK_DRIVER_SCOPEDGPUBINDING_H

#include "llvm/Support/Compiler.h"

namespace Q::Driver {

/// Makes \p target the calling thread's current one for the scope, and at
/// its end makes the previous one current again when there was one, it
/// differed and the bind succeeded. status() is the bind's.
///
/// \p Binding describes the API: the types Api, Handle and Status, the
/// constants None (no current handle) and Success, and the functions
/// isSet(Handle), getCurrent(Api, Handle *) and setCurrent(Api, Handle).
template <typename Binding> class ScopedGPUBinding {
public:
  using Api = typename Binding::Api;
  using Handle = typename Binding::Handle;
  using Status = typename Binding::Status;

  LLVM_ATTRIBUTE_ALWAYS_INLINE ScopedGPUBinding(const Api &api, Handle target) : api(api) { bind(target); }
  ~ScopedGPUBinding() {
    if (Binding::isSet(previous))
      restore();
  }
  ScopedGPUBinding(const ScopedGPUBinding &) = delete;
  ScopedGPUBinding &operator=(const ScopedGPUBinding &) = delete;

  Status status() const { return bindStatus; }

protected:
  /// Binds nothing until bind() is called: for a guard that may skip it.
  explicit ScopedGPUBinding(const Api &api) : api(api) {}

  // Inline: binding is a step of every hot path.
  LLVM_ATTRIBUTE_ALWAYS_INLINE void bind(Handle target) {
    Handle current = Binding::None;
    Binding::getCurrent(api, &current);
    if (current == target)
      return;
    bindStatus = Binding::setCurrent(api, target);
    if (bindStatus == Binding::Success)
      previous = current; // given back at the end when it is set
  }

private:
  // Out of line: the hot paths find their device current already.
  LLVM_ATTRIBUTE_NOINLINE void restore() const {
    // The drivers' own give-back sequence asks for the current one once
    // more first; its answer is not needed.
    Handle current = Binding::None;
    Binding::getCurrent(api, &current);
    Binding::setCurrent(api, previous);
  }

  const Api &api;
  /// What to give back: set only when the bind replaced a set one.
  Handle previous = Binding::None;
  Status bindStatus = Binding::Success;
};

} // namespace Q::Driver

#endif

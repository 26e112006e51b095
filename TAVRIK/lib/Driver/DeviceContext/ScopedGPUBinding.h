//===- TAVRIK/lib/Driver/DeviceContext/ScopedGPUBinding.h - Bind a GPU for a scope -*- C++ -*-===//
//
// CUDA binds a context to the calling thread, HIP a device ordinal; either
// way an operation on a device makes the device's own current for its scope
// and gives the caller's back at the end. One guard serves both, over a
// small binding description of the API.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_SCOPEDGPUBINDING_H
#define XELRT_TAVRIK_DRIVER_SCOPEDGPUBINDING_H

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

  ScopedGPUBinding(const Api &api, Handle target) : api(api), target(target) {
    Binding::getCurrent(api, &previous);
    if (previous != target)
      bindStatus = Binding::setCurrent(api, target);
  }
  ~ScopedGPUBinding() {
    if (Binding::isSet(previous) && previous != target && bindStatus == Binding::Success) {
      Handle current = Binding::None;
      Binding::getCurrent(api, &current);
      Binding::setCurrent(api, previous);
    }
  }
  ScopedGPUBinding(const ScopedGPUBinding &) = delete;
  ScopedGPUBinding &operator=(const ScopedGPUBinding &) = delete;

  Status status() const { return bindStatus; }

private:
  const Api &api;
  Handle target;
  Handle previous = Binding::None;
  Status bindStatus = Binding::Success;
};

} // namespace Q::Driver

#endif

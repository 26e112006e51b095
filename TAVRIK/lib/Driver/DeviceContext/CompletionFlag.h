//===- TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h - Host words a device signals -*- C++ -*-===//
//
// A 64-bit word in host memory that a device can also write through its
// device address: the host resets it, the device (or the host) signals a
// value, and the host reads it. A plain counted record, count first.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_COMPLETIONFLAG_H
#define XELRT_TAVRIK_DRIVER_COMPLETIONFLAG_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"

#include <cstdint>

namespace Q::Driver {

class CompletionFlag : public RefCounted {
public:
  /// \p hostWord was made by the context's allocateCompletionFlag; the
  /// destructor gives it back through freeCompletionFlag.
  XELRT_API CompletionFlag(DeviceContext &context, void *hostWord, uint64_t deviceAddress);
  CompletionFlag(const CompletionFlag &) = delete;
  CompletionFlag &operator=(const CompletionFlag &) = delete;
  XELRT_API ~CompletionFlag();

  DeviceContext &context() const { return *owner; }
  uint64_t *hostWord() const { return word; }
  uint64_t deviceAddress() const { return device; }

  void reset() { __atomic_store_n(word, uint64_t(0), __ATOMIC_RELAXED); }
  /// Publishes \p value with everything written before it.
  void signal(uint64_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }
  uint64_t load() const { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

private:
  RCRef<DeviceContext> owner;
  uint64_t *word;
  uint64_t device;
};

} // namespace Q::Driver

#endif

//===- runtime/DestroyFunctionCache.h - Payload destroy by type index -*- C++ -*-===//
//
// Releasing a value finds its payload's destroy function from the value's
// type index. Records in the shared type table never change once published,
// so this library looks each of the first 256 indexes up once and keeps the
// answer: the release then takes one load instead of the walk through the
// table, and a type with nothing to destroy costs no call at all.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_DESTROYFUNCTIONCACHE_H
#define XELRT_RUNTIME_DESTROYFUNCTIONCACHE_H

#include "runtime/TypeRegistry.h"

#include "llvm/Support/Compiler.h"

#include <atomic>
#include <cstdint>

namespace Q::Detail {

namespace Impl {
constexpr unsigned NumCachedDestroyFunctions = 256;
/// Per index: 0 not looked up yet (or not handed out when it was), 1 nothing
/// to destroy, else the destroy function.
extern std::atomic<uintptr_t> CachedDestroyFunctions[NumCachedDestroyFunctions];
constexpr uintptr_t NotLookedUp = 0;
constexpr uintptr_t NothingToDestroy = 1;

/// Looks \p index up in the table, keeping the answer when it can be kept.
DestroyFn lookUpDestroyFunction(uint16_t index);
} // namespace Impl

/// Runs the destroy function registered for \p index on \p payload, if the
/// type has one (an index never handed out has none).
inline void destroyPayloadOfType(uint16_t index, void *payload) {
  if (LLVM_LIKELY(index < Impl::NumCachedDestroyFunctions)) {
    uintptr_t cached = Impl::CachedDestroyFunctions[index].load(std::memory_order_relaxed);
    if (cached > Impl::NothingToDestroy)
      return reinterpret_cast<DestroyFn>(cached)(payload);
    if (cached == Impl::NothingToDestroy)
      return;
  }
  if (DestroyFn destroy = Impl::lookUpDestroyFunction(index))
    destroy(payload);
}

} // namespace Q::Detail

#endif

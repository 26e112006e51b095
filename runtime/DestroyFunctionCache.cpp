//===- runtime/DestroyFunctionCache.cpp - Payload destroy by type index ---===//
#include "runtime/DestroyFunctionCache.h"

namespace Q::Detail {

std::atomic<uintptr_t> Impl::CachedDestroyFunctions[Impl::NumCachedDestroyFunctions];

DestroyFn Impl::lookUpDestroyFunction(uint16_t index) {
  const TypeRecord *record = lookupTypeRecord(index);
  DestroyFn destroy = record ? record->destroy : nullptr;
  // An index not handed out yet may be handed out later: only a published
  // record's answer is kept.
  if (record && index < NumCachedDestroyFunctions)
    CachedDestroyFunctions[index].store(destroy ? reinterpret_cast<uintptr_t>(destroy) : NothingToDestroy,
                                        std::memory_order_relaxed);
  return destroy;
}

} // namespace Q::Detail

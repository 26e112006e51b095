//===- runtime/AsymmetricFence.h - Fences paid for on one side -*- C++ -*-===//
//
// A pair of fences for a protocol where one side runs constantly and the
// other rarely: the light fence costs the frequent side nothing at run time
// (it only keeps the compiler from reordering), and the heavy fence makes
// every other running thread of the process pass a full memory barrier
// before it returns (the kernel's private expedited membarrier). A store
// before a light fence and a load after it then pair with a store before a
// heavy fence and a load after it as if both sides had used full fences: at
// least one side sees the other's store.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_ASYMMETRICFENCE_H
#define XELRT_RUNTIME_ASYMMETRICFENCE_H

#include "runtime/Export.h"

#include <atomic>

namespace Q {

/// The frequent side's fence: free at run time.
inline void asymmetricLightFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

/// Whether asymmetricHeavyFence works in this process. The first call
/// registers the process with the kernel; a protocol must not rely on the
/// pair unless this returned true before its light side first ran.
XELRT_API bool asymmetricFencesAvailable();

/// The rare side's fence: a system call that interrupts every CPU running
/// a thread of this process. Only after asymmetricFencesAvailable() said yes.
XELRT_API void asymmetricHeavyFence();

} // namespace Q

#endif

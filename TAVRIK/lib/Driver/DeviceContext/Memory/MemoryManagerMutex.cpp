//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerMutex.cpp - The manager lock -===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerMutex.h"

#include "runtime/Support.h"

#include <algorithm>

namespace Q::Driver {

void MemoryManagerMutex::lockSlow() {
  uintptr_t self = currentThreadTag();
  SpinWait wait;
  do {
    while (word.load(std::memory_order_relaxed) & Held)
      wait.wait();
  } while (word.fetch_or(Held, std::memory_order_acquire) & Held);
  if (!(word.load(std::memory_order_relaxed) & Biased))
    countRun(self);
  else if (favoured.load(std::memory_order_relaxed) != self)
    revokeBias(self);
  // else: the favoured thread found the word taken and waited for it; the
  // bias stands.
}

bool MemoryManagerMutex::tryLockSlow() {
  uintptr_t self = currentThreadTag();
  if (word.fetch_or(Held, std::memory_order_acquire) & Held)
    return false;
  if (!(word.load(std::memory_order_relaxed) & Biased)) {
    countRun(self);
    return true;
  }
  if (favoured.load(std::memory_order_relaxed) == self)
    return true;
  word.store(Biased, std::memory_order_release); // back as we found it
  return false;
}

void MemoryManagerMutex::countRun(uintptr_t self) {
  if (lastTaker == self) {
    ++run;
  } else {
    lastTaker = self;
    run = 1;
  }
  if (run < runToBias)
    return;
  uintptr_t current = favoured.load(std::memory_order_relaxed);
  if ((current != 0 && current != self) || !asymmetricFencesAvailable())
    return;
  favoured.store(self, std::memory_order_relaxed);
  word.store(Held | Biased, std::memory_order_relaxed);
}

void MemoryManagerMutex::revokeBias(uintptr_t self) {
  // The word is ours, so the favoured thread's next attempt fails; one
  // already past its check has announced itself where the fence lets us see
  // it.
  word.store(Held, std::memory_order_relaxed);
  asymmetricHeavyFence();
  SpinWait wait;
  while (favouredInside.load(std::memory_order_acquire) != 0)
    wait.wait();
  runToBias = std::min(runToBias * 2, LastBiasThreshold);
  lastTaker = self;
  run = 1;
}

} // namespace Q::Driver

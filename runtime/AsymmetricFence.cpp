//===- runtime/AsymmetricFence.cpp - Fences paid for on one side ----------===//
#include "runtime/AsymmetricFence.h"

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace Q {

#if defined(__linux__) && defined(__NR_membarrier)
static long membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

bool asymmetricFencesAvailable() {
  // Registration is per process and must come before the first expedited
  // fence; a kernel without the command (or a filter that refuses the call)
  // leaves the protocols on their symmetric paths.
  static const bool available = [] {
    long commands = membarrier(MEMBARRIER_CMD_QUERY);
    if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
      return false;
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return available;
}

void asymmetricHeavyFence() {
  // Registration outlives fork(); should the expedited command still be
  // refused, the global one gives the same guarantee, only slower. The
  // system call is a full barrier for this thread as well; the fence says
  // so to the compiler.
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)
    (void)membarrier(MEMBARRIER_CMD_GLOBAL);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
#else
bool asymmetricFencesAvailable() { return false; }
void asymmetricHeavyFence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

} // namespace Q

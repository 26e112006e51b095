//===- runtime/Support.h - Small helpers shared by every subsystem -*- C++ -*-===//
#ifndef XELRT_RUNTIME_SUPPORT_H
#define XELRT_RUNTIME_SUPPORT_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Q {

/// For \p align above 8, aligned_alloc with the size rounded up to a multiple
/// of \p align, or null when \p align is not a power of two or the rounded
/// size overflows; for any \p align of 8 or less (0 included), malloc.
/// Released with free().
XELRT_API void *alignedAllocate(size_t align, size_t size);

/// "0B", "1KB", "1.50KB", "1GB": the largest unit of B, KB, MB, GB (steps of
/// 1024) not above the value; two decimals when the quotient is not whole.
XELRT_API std::string formatByteSize(uint64_t bytes);

/// True for "1", and for "on" and "true" in any letter case.
XELRT_API bool parseBoolString(const char *text, size_t length);
inline bool parseBoolString(llvm::StringRef text) { return parseBoolString(text.data(), text.size()); }

/// Fills \p buffer with random bytes from the kernel.
XELRT_API Result<void> fillRandomBytes(void *buffer, size_t size);

XELRT_API bool equalCStrings(const char *a, const char *b);

/// The build record fixed when the library was built.
struct BuildInfo {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  const char *suffix;
  const char *sourceRevision;
  const char *buildKind;
};
XELRT_API const BuildInfo &getBuildInfo();
XELRT_API const char *getVersionString();

/// The bounded-retry discipline of every lock-free loop: three immediate
/// retries, then a processor relax hint until the 64th attempt, then
/// backoffWait (yield, then sleeps that grow by about 1us per round).
class SpinWait {
public:
  void wait();
  uint32_t attempts() const { return count; }

private:
  uint32_t count = 0;
};

/// Yields while \p count is below 128; otherwise sleeps count / 128
/// microseconds and adds 128 to \p count.
XELRT_API void backoffWait(uint32_t &count);

inline void cpuRelax() {
#if defined(__aarch64__)
  asm volatile("isb" ::: "memory");
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

inline void SpinWait::wait() {
  ++count;
  if (count <= 3)
    return;
  if (count < 64) {
    cpuRelax();
    return;
  }
  backoffWait(count);
}

} // namespace Q

#endif

//===- runtime/Support.cpp - Small helpers shared by every subsystem ------===//
#include "runtime/Support.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/ErrorHandling.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/random.h>

namespace Q {

// Copies the text into a malloc'ed, NUL-terminated block that the caller frees. A copy is needed
// because the text may lie in the local buffer or in storage the twine merely refers to.
char *renderErrorText(const llvm::Twine &message) {
  llvm::SmallString<128> rendered;
  llvm::StringRef text = message.isSingleStringRef() ? message.getSingleStringRef() : message.toStringRef(rendered);
  char *block = static_cast<char *>(std::malloc(text.size() + 1));
  if (!block)
    std::abort();
  // An empty StringRef may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty())
    std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

void fatalInternalError(const llvm::Twine &message) { llvm::reportFatalInternalError(message); }

void *alignedAllocate(size_t align, size_t size) {
  // malloc's blocks are aligned to at least 16 here: every alignment of 8 or
  // less (0 and 3 included, which callers pass for "no requirement") is met.
  if (align <= 8)
    return std::malloc(size);
  if ((align & (align - 1)) != 0 || size > SIZE_MAX - (align - 1))
    return nullptr;
  // aligned_alloc is given a multiple of the alignment: align 64 and size 100 make 163 & ~63 =
  // 128.
  size_t rounded = (size + align - 1) & ~(align - 1);
  return std::aligned_alloc(align, rounded);
}

std::string formatByteSize(uint64_t bytes) {
  static constexpr struct {
    uint64_t scale;
    const char *unit;
  } Units[] = {{1ull << 30, "GB"}, {1ull << 20, "MB"}, {1ull << 10, "KB"}, {1, "B"}};
  // The largest unit comes first: 1536 skips GB and MB, leaves a remainder of 512 in KB and gives
  // "1.50KB". The B entry accepts whatever is left, 0 included.
  for (const auto &u : Units) {
    if (bytes < u.scale && u.scale != 1)
      continue;
    char buf[64];
    if (bytes % u.scale == 0)
      std::snprintf(buf, sizeof buf, "%llu%s", (unsigned long long)(bytes / u.scale), u.unit);
    else
      std::snprintf(buf, sizeof buf, "%.2f%s", double(bytes) / double(u.scale), u.unit);
    return buf;
  }
  return "0B";
}

bool parseBoolString(const char *text, size_t length) {
  llvm::StringRef s(text, length);
  return s == "1" || s.equals_insensitive("on") || s.equals_insensitive("true");
}

Result<void> fillRandomBytes(void *buffer, size_t size) {
  auto *out = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop advances by what came and requests
    // the rest.
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return makeErrorMessage(llvm::Twine("random read failed with ") + llvm::Twine(n) + ": " + std::strerror(errno));
    }
    out += n;
    size -= size_t(n);
  }
  return Result<void>::success();
}

bool equalCStrings(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

#ifndef XELRT_SOURCE_REVISION
#define XELRT_SOURCE_REVISION "00000000"
#endif

const BuildInfo &getBuildInfo() {
  static const BuildInfo info{26, 5, 0, "", XELRT_SOURCE_REVISION, "production"};
  return info;
}

// Repeats the 26, 5, 0 of getBuildInfo, so the two must change together.
const char *getVersionString() { return "26.5.0"; }

void backoffWait(uint32_t &count) {
  // While yielding, the count is left for the caller to raise, as SpinWait::wait does.
  if (count < 128) {
    sched_yield();
    return;
  }
  // A count of 128 sleeps 1us and becomes 256, which sleeps 2us.
  uint64_t micros = count / 128;
  timespec request{time_t(micros / 1000000), long((micros % 1000000) * 1000)};
  timespec remaining{};
  // A signal ends the sleep early; continue with the time still left.
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
    request = remaining;
  count += 128;
}

} // namespace Q

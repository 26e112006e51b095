//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.cpp - GPU vendor libraries -===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Q::Driver {

std::shared_mutex &environmentLock() {
  static std::shared_mutex *lock = new std::shared_mutex; // usable during exit
  return *lock;
}

std::optional<std::string> readEnvironment(const char *name) {
  std::shared_lock<std::shared_mutex> lock(environmentLock());
  if (const char *value = std::getenv(name))
    return std::string(value);
  return std::nullopt;
}

bool isEnvironmentSet(const char *name) {
  std::shared_lock<std::shared_mutex> lock(environmentLock());
  return std::getenv(name) != nullptr;
}

namespace {
/// CUDA numbers its devices in PCI bus order, the order NVML uses, only when
/// told so before the driver starts. The variable is set once, while the
/// library is loaded and before any thread of it exists, under the lock every
/// environment read of the library takes.
struct CudaDeviceOrder {
  CudaDeviceOrder() {
    std::unique_lock<std::shared_mutex> lock(environmentLock());
    ::setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 1);
  }
};
[[maybe_unused]] CudaDeviceOrder cudaDeviceOrder;
} // namespace

const char *resolveGPUSymbols(void *library, llvm::ArrayRef<GPUSymbol> symbols) {
  for (const GPUSymbol &symbol : symbols) {
    *symbol.slot = ::dlsym(library, symbol.name);
    if (!*symbol.slot && symbol.required)
      return symbol.name;
  }
  return nullptr;
}

ErrorText makeMissingSymbolError(const char *symbol, const char *library) {
  return makeErrorMessage("Failed to find symbol \"" + llvm::Twine(symbol) + "\" in \"" + library + "\"");
}

std::string formatGPUCallFailure(const char *prefix, const char *name, const char *description,
                                 const std::string &number) {
  std::string message = prefix;
  if (name && description)
    message += std::string(name) + " (" + description + ")";
  else if (name || description)
    message += name ? name : description;
  else
    message += number;
  return message;
}

namespace detail {
std::atomic<int8_t> gpuTraceStates[3] = {-1, -1, -1};

bool initializeGPUTrace(GPUTraceFamily family) {
  // Each family reads the variable once, at its own first traced call.
  static std::once_flag once[3];
  int index = static_cast<int>(family);
  std::call_once(once[index], [index] {
    gpuTraceStates[index].store(isEnvironmentSet("TAVRIK_CUDA_DEBUG") ? 1 : 0, std::memory_order_release);
  });
  return gpuTraceStates[index].load(std::memory_order_acquire) != 0;
}
} // namespace detail

namespace {
const char *tracePrefix(GPUTraceFamily family) {
  switch (family) {
  case GPUTraceFamily::CUDA:
    return "[CUDA] ";
  case GPUTraceFamily::NVML:
    return "[NVML] ";
  case GPUTraceFamily::NVPTX:
    return "[NVPTX] ";
  }
  return "";
}

/// Assembles one trace line on the stack and writes it with one call, so the
/// line is never split by another thread's line.
class TraceLine {
public:
  explicit TraceLine(GPUTraceFamily family) { append(tracePrefix(family)); }
  TraceLine &append(const char *text) {
    size_t length = std::min(std::strlen(text), sizeof(buffer) - 1 - size);
    std::memcpy(buffer + size, text, length);
    size += length;
    return *this;
  }
  TraceLine &append(uint64_t number) {
    char digits[24];
    char *end = digits + sizeof(digits);
    char *begin = end;
    *--begin = '\0';
    do {
      *--begin = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number);
    return append(begin);
  }
  void write() {
    buffer[size++] = '\n';
    for (size_t written = 0; written < size;) {
      ssize_t n = ::write(STDERR_FILENO, buffer + written, size - written);
      if (n <= 0)
        return; // standard error is gone: traces are best effort
      written += static_cast<size_t>(n);
    }
  }

private:
  char buffer[512];
  size_t size = 0;
};
} // namespace

void writeGPUTraceLine(GPUTraceFamily family, const char *entry) { TraceLine(family).append(entry).write(); }

void writeGPUTraceStatus(GPUTraceFamily family, const char *entry, uint64_t status) {
  TraceLine(family).append(entry).append(" -> ").append(status).write();
}

void writeGPUTraceText(GPUTraceFamily family, const char *entry, const char *text) {
  TraceLine(family).append(entry).append(" -> ").append(text ? text : "").write();
}

} // namespace Q::Driver

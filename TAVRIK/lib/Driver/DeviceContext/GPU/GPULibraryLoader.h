//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h - GPU vendor libraries -*- C++ -*-===//
//
// What the GPU back ends share to reach vendor libraries they never link:
// opening a library, resolving a list of entry points into a table, the slot
// that keeps a table (or the reason it could not be had) for the life of the
// process, the call traces switched on by TAVRIK_CUDA_DEBUG, and the lock
// under which the library reads and writes the process environment.
//
// Tables are resolved once and never freed, and the libraries are never
// closed: code that runs late at process exit may still call through them.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPULIBRARYLOADER_H
#define XELRT_TAVRIK_DRIVER_GPULIBRARYLOADER_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/Support/Compiler.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

namespace Q::Driver {

//===-- Environment --------------------------------------------------------===//

/// The lock the library holds while it reads or changes the process
/// environment, so a setenv of its own never races a getenv of its own.
XELRT_API std::shared_mutex &environmentLock();
/// A copy of the variable \p name, or nothing when it is unset.
XELRT_API std::optional<std::string> readEnvironment(const char *name);
/// Whether \p name is present in the environment (the empty value included).
XELRT_API bool isEnvironmentSet(const char *name);

//===-- Tables -------------------------------------------------------------===//

/// One entry of a table to resolve: the address of its slot in the table.
struct GPUSymbol {
  const char *name;
  void **slot;
  bool required;
};

/// Resolves \p symbols from \p library in order, filling each slot (null when
/// the symbol is missing). Returns the first required name that did not
/// resolve, or null when all did.
XELRT_API const char *resolveGPUSymbols(void *library, llvm::ArrayRef<GPUSymbol> symbols);

/// "Failed to find symbol \"<symbol>\" in \"<library>\"".
XELRT_API ErrorText makeMissingSymbolError(const char *symbol, const char *library);

/// A table loaded once per process, or the text of why it could not be. The
/// slot and the table are never freed.
template <typename Table> class GPUTableSlot {
public:
  explicit GPUTableSlot(Result<Table *> loaded) {
    if (loaded)
      table = *loaded;
    else
      errorText = loaded.errorText();
  }
  bool loaded() const { return table != nullptr; }
  /// The table, or a new error carrying a copy of the kept text.
  Result<const Table *> get() const {
    if (table)
      return static_cast<const Table *>(table);
    return makeErrorMessage(errorText);
  }

private:
  Table *table = nullptr;
  std::string errorText;
};

/// The message of a failed vendor call: \p prefix, then the vendor's name and
/// description of the status ("NAME (description)"), the one of them it
/// gave, or \p number when it gave neither.
XELRT_API std::string formatGPUCallFailure(const char *prefix, const char *name, const char *description,
                                           const std::string &number);

//===-- Call traces --------------------------------------------------------===//

/// The families of traced vendor calls, each with its own switch.
enum class GPUTraceFamily : uint8_t { CUDA, NVML, NVPTX };

namespace detail {
/// Per family: -1 until the first traced call reads the environment, then 0
/// or 1 for the life of the process.
XELRT_API extern std::atomic<int8_t> gpuTraceStates[3];
XELRT_API bool initializeGPUTrace(GPUTraceFamily family);
} // namespace detail

/// Whether calls of \p family are traced: TAVRIK_CUDA_DEBUG present in the
/// environment at the family's first traced call, whatever its value.
inline bool isGPUTraceEnabled(GPUTraceFamily family) {
  int8_t state = detail::gpuTraceStates[static_cast<int>(family)].load(std::memory_order_acquire);
  if (LLVM_LIKELY(state >= 0))
    return state != 0;
  return detail::initializeGPUTrace(family);
}

/// "<prefix><entry>\n" on standard error, in one write.
XELRT_API void writeGPUTraceLine(GPUTraceFamily family, const char *entry);
/// "<prefix><entry> -> <status>\n".
XELRT_API void writeGPUTraceStatus(GPUTraceFamily family, const char *entry, uint64_t status);
/// "<prefix><entry> -> <text>\n" (nothing after the arrow for a null text).
XELRT_API void writeGPUTraceText(GPUTraceFamily family, const char *entry, const char *text);

/// Writes the two trace lines around one call: the entry when made, the
/// entry and its status when finished.
class GPUTracedCall {
public:
  GPUTracedCall(GPUTraceFamily family, const char *entry) : family(family), entry(entry) {
    writeGPUTraceLine(family, entry);
  }
  template <typename Status> Status finish(Status status) const {
    writeGPUTraceStatus(family, entry, static_cast<uint64_t>(static_cast<uint32_t>(status)));
    return status;
  }
  const char *finish(const char *text) const {
    writeGPUTraceText(family, entry, text);
    return text;
  }

private:
  GPUTraceFamily family;
  const char *entry;
};

/// The body of a traced wrapper: \p call is the call through the table.
#define XELRT_GPU_TRACED_CALL(Family, Name, Call)                                                                      \
  do {                                                                                                                 \
    if (LLVM_LIKELY(!::Q::Driver::isGPUTraceEnabled(Family)))                                                          \
      return Call;                                                                                                     \
    ::Q::Driver::GPUTracedCall traced(Family, Name);                                                                   \
    return traced.finish(Call);                                                                                        \
  } while (false)

} // namespace Q::Driver

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlApi.cpp - NVML table -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlApi.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace Q::Driver {

namespace {
// Loads the NVML library, resolves its functions into a table and reads the driver version through
// it. getNvmlApi runs loadNvmlApi once and gives each caller the stored table or error.
// getNvmlDriverVersion queries through such a table, and CachedNvmlDriverVersion keeps the parsed
// answer or the error text for its later get calls.
constexpr const char *NvmlLibrary = "libnvidia-ml.so.1";

Result<NvmlApi *> loadNvmlApi() {
  void *library = ::dlopen(NvmlLibrary, RTLD_NOW);
  if (!library)
    return Result<NvmlApi *>::error("Failed to open library \"libnvidia-ml.so.1\"");

  auto *api = new NvmlApi();
  const GPUSymbol symbols[] = {
#define NVML_ENTRY(Kind, ReturnType, Name, Parameters, Arguments)                                                      \
  {#Name, reinterpret_cast<void **>(&api->entries.Name), true},
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlEntries.def"
  };
  static_assert(std::size(symbols) == 13, "the NVML table resolves 13 entries");
  ErrorText failure = ErrorText::borrowed(nullptr);
  if (const char *missing = resolveGPUSymbols(library, symbols))
    failure = makeMissingSymbolError(missing, NvmlLibrary);
  else if (nvmlReturn_t status = api->nvmlInit_v2(); status != NVML_SUCCESS)
    failure = makeErrorMessage("Failed to initialize NVML: " + llvm::Twine(static_cast<uint32_t>(status)));
  else
    return api;
  // The table's pointers start out null and a failed lookup can leave this one so, hence the test
  // before the call.
  if (api->entries.nvmlShutdown)
    api->nvmlShutdown();
  delete api;
  return std::move(failure);
}

/// Shuts NVML down once at exit. The table itself is never freed: code that
/// runs later at exit may still call through it and gets NVML's own
/// "uninitialised" status.
void shutdownNvmlAtExit() {
  if (Result<const NvmlApi *> api = getNvmlApi())
    (*api)->nvmlShutdown();
}
} // namespace

Result<const NvmlApi *> getNvmlApi() {
  // The initialiser of a local static runs once even when threads race to it. The slot is not
  // deleted, so it can still be used during exit.
  static const GPUTableSlot<NvmlApi> *slot = [] {
    auto *loaded = new GPUTableSlot<NvmlApi>(loadNvmlApi());
    // Registered only after a successful load, since a failed one leaves nothing to shut down.
    if (loaded->loaded())
      std::atexit(shutdownNvmlAtExit);
    return loaded;
  }();
  return slot->get();
}

Result<std::string> getNvmlDriverVersion(const NvmlApi &api) {
  if (isGPUTraceEnabled(GPUTraceFamily::NVML))
    writeGPUTraceLine(GPUTraceFamily::NVML, "GetDriverVersion");
  char buffer[80] = {};
  if (nvmlReturn_t status = api.nvmlSystemGetDriverVersion(buffer, sizeof(buffer)); status != NVML_SUCCESS) {
    const char *text = api.nvmlErrorString(status);
    return makeErrorMessage("Failed to get driver version: " + llvm::Twine(text ? text : ""));
  }
  // strnlen stops at the buffer's end, so the text needs no terminator within the 80 bytes.
  return std::string(buffer, strnlen(buffer, sizeof(buffer)));
}

// A failure is not retried: version stays null and get() makes a fresh error from the kept text
// each time.
CachedNvmlDriverVersion::CachedNvmlDriverVersion() {
  Result<const NvmlApi *> api = getNvmlApi();
  if (!api) {
    errorText = api.errorText();
    return;
  }
  Result<std::string> text = getNvmlDriverVersion(**api);
  if (!text) {
    errorText = text.errorText();
    return;
  }
  version = new DriverVersion(*text); // lives for the process
}

Result<const DriverVersion *> CachedNvmlDriverVersion::get() const {
  if (version)
    return version;
  return makeErrorMessage(errorText);
}

} // namespace Q::Driver

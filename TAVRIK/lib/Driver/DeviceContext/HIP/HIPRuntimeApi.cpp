//===- TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.cpp - HIP runtime table -===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeApi.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

#include <dlfcn.h>

#include <iterator>

namespace Q::Driver {

namespace {
// Loads the HIP runtime on first use and fills the table of function pointers that the driver
// calls through. The HIP entries must resolve, the HSA ones may stay null, and hipInit runs last,
// so callers only get an initialised table. The outcome, table or error, is kept for the process
// and not retried.
constexpr const char *HipLibrary = "libamdhip64.so";

Result<HipRuntimeApi *> loadHipRuntimeApi() {
  // The handle is not closed after a successful load, because the table's pointers lead into the
  // library.
  void *library = ::dlopen(HipLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    const char *reason = ::dlerror();
    return makeErrorMessage("Failed to open library \"libamdhip64.so\": " + llvm::Twine(reason ? reason : ""));
  }
  auto *api = new HipRuntimeApi();
  const GPUSymbol symbols[] = {
#define HIP_RUNTIME_ENTRY(Name, Parameters) {#Name, reinterpret_cast<void **>(&api->Name), true},
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeEntries.def"
  };
  // A change to the number of entries in the .def file must be matched here, or the build stops.
  static_assert(std::size(symbols) == 82, "the HIP table resolves 82 entries");
  if (const char *missing = resolveGPUSymbols(library, symbols)) {
    delete api;
    return makeMissingSymbolError(missing, HipLibrary);
  }
  if (void *hsa = ::dlopen("libhsa-runtime64.so", RTLD_NOW | RTLD_GLOBAL)) {
    const GPUSymbol hsaSymbols[] = {
#define HSA_ENTRY(Name, Parameters) {#Name, reinterpret_cast<void **>(&api->Name), false},
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HSAEntries.def"
    };
    static_assert(std::size(hsaSymbols) == 6, "the HIP table resolves 6 HSA entries");
    // The result is ignored: these entries are marked optional, so users must test them for null.
    resolveGPUSymbols(hsa, hsaSymbols);
  }
  if (hipError_t status = api->hipInit(0); status != hipSuccess) {
    const char *name = nullptr;
    const char *description = nullptr;
    // Both texts are fetched before the table is deleted, as the calls go through it.
    api->hipDrvGetErrorName(status, &name);
    api->hipDrvGetErrorString(status, &description);
    delete api;
    // makeHipCallError cannot be used here: it calls getHipRuntimeApi, whose static slot is still
    // being initialised by this very load.
    return makeErrorMessage("Call to hipInit failed with error code: " + llvm::Twine(static_cast<int>(status)) +
                            ", error name: " + (name ? name : "") +
                            ", error string: " + (description ? description : ""));
  }
  return api;
}
} // namespace

Result<const HipRuntimeApi *> getHipRuntimeApi() {
  static const GPUTableSlot<HipRuntimeApi> *slot = new GPUTableSlot<HipRuntimeApi>(loadHipRuntimeApi());
  return slot->get();
}

ErrorText makeHipCallError(int32_t line, const char *function, hipError_t status) {
  const char *name = nullptr;
  const char *description = nullptr;
  // Without a table both texts stay null and the formatter has only the status number to go on.
  if (Result<const HipRuntimeApi *> api = getHipRuntimeApi()) {
    (*api)->hipDrvGetErrorName(status, &name);
    (*api)->hipDrvGetErrorString(status, &description);
  }
  return makeDriverError(
      HIPDeviceContextSource, line, function,
      formatGPUCallFailure("HIP call failed: ", name, description, std::to_string(static_cast<int>(status))));
}

} // namespace Q::Driver

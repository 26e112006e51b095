//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.cpp - CUDA driver table -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverApi.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

#include "llvm/Support/raw_ostream.h"

#include <dlfcn.h>

#include <cstdlib>
#include <iterator>
#include <string_view>

namespace Q::Driver {

namespace {
// Loads the CUDA driver library, resolves its entry points into one table and turns failing driver
// calls into error texts. getCudaDriverApi runs the loader on its first call and keeps the
// outcome, table or error, for the process. Entries must be resolved before cuInit can be called,
// and the table is handed out only after cuInit succeeds.
constexpr const char *CudaLibrary = "libcuda.so.1";

Result<CudaDriverApi *> loadCudaDriverApi() {
  void *library = ::dlopen(CudaLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!library)
    return Result<CudaDriverApi *>::error("Failed to open library \"libcuda.so.1\"");

  auto *api = new CudaDriverApi();
  // Each row pairs an entry's exported name with the address of its slot in the table, and marks
  // it required unless its kind is Optional.
  const GPUSymbol symbols[] = {
#define CUDA_DRIVER_ENTRY(Kind, Name, Parameters, Arguments)                                                           \
  {#Name, reinterpret_cast<void **>(&api->entries.Name), std::string_view(#Kind) != "Optional"},
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADriverEntries.def"
  };
  // Adding or removing an entry in the .def file stops the build here until the count is updated
  // too.
  static_assert(std::size(symbols) == 110, "the CUDA table resolves 110 entries");
  if (const char *missing = resolveGPUSymbols(library, symbols)) {
    delete api;
    return makeMissingSymbolError(missing, CudaLibrary);
  }
  // Called through the raw entry because the Init kind gets no traced wrapper.
  if (CUresult status = api->entries.cuInit(0); status != CUDA_SUCCESS) {
    delete api;
    return makeErrorMessage("Call to cuInit failed with " + llvm::Twine(static_cast<uint32_t>(status)));
  }
  return api;
}
} // namespace

Result<const CudaDriverApi *> getCudaDriverApi() {
  // Never freed, and the library never closed: code that runs at process
  // exit after this library's own exit handlers may still call the driver.
  static const GPUTableSlot<CudaDriverApi> *slot = new GPUTableSlot<CudaDriverApi>(loadCudaDriverApi());
  return slot->get();
}

ErrorText makeCudaCallError(int32_t line, const char *function, CUresult status, llvm::StringRef detail) {
  // Both stay null when the table could not be loaded; the numeric status is passed along as well,
  // so the message can still identify the failure.
  const char *name = nullptr;
  const char *description = nullptr;
  if (Result<const CudaDriverApi *> api = getCudaDriverApi()) {
    (*api)->cuGetErrorName(status, &name);
    (*api)->cuGetErrorString(status, &description);
  }
  std::string message =
      formatGPUCallFailure("CUDA call failed: ", name, description, std::to_string(static_cast<uint32_t>(status)));
  if (!detail.empty())
    message += (" - " + detail).str();
  return makeDriverError(CUDADeviceContextSource, line, function, message);
}

llvm::raw_ostream &writeErrorText(llvm::raw_ostream &out, const ErrorText &error) { return out << error.message(); }

void failInDestructor(ErrorText error) {
  writeErrorText(llvm::errs(), error) << "\n";
  // Flushed explicitly because abort runs no exit handlers or static destructors that could do it.
  llvm::errs().flush();
  std::abort();
}

} // namespace Q::Driver

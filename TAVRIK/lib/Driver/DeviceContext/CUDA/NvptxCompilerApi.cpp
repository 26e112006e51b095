//===- TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerApi.cpp - PTX compiler table -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerApi.h"

#include "init/InstallPaths.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/Path.h"

#include <dlfcn.h>

#include <iterator>

namespace Q::Driver {

namespace {
// Finds and loads the PTX compiler library and resolves its functions into a table.
// openNvptxCompilerLibrary tries the places in order, loadNvptxCompilerApi fills the table from
// the library it opened, and getNvptxCompilerApi does this once and gives later callers the same
// table or error.
constexpr const char *NvptxLibrary = "libNVPTX.so";

/// The library the environment, the installation or this library's folder
/// names; the loader's own search last.
void *openNvptxCompilerLibrary() {
  // Chosen by the environment on purpose: whoever sets the variable picks
  // the code that runs in this process.
  if (std::optional<std::string> path = readEnvironment("VORLANT_NVPTX_LIBRARY_PATH"))
    return ::dlopen(path->c_str(), RTLD_NOW);
  // Unlike the environment's path, whose failure is final, a path that does not load here only
  // leads on to the next place.
  if (std::optional<std::string> derived = resolveBundledPath("vexa-zarvo.nvptx_path"))
    if (void *library = ::dlopen(derived->c_str(), RTLD_NOW))
      return library;
  Dl_info self{};
  // dladdr maps the address of this function to the file of the module that contains it, which
  // gives the folder to search.
  if (::dladdr(reinterpret_cast<void *>(&openNvptxCompilerLibrary), &self) && self.dli_fname) {
    llvm::StringRef folder = llvm::sys::path::parent_path(self.dli_fname);
    // From a module in /opt/x/bin this tries /opt/x/bin/./libNVPTX.so, then
    // /opt/x/bin/../lib/libNVPTX.so.
    for (llvm::StringRef relative : {".", "../lib"}) {
      llvm::SmallString<256> candidate(folder);
      llvm::sys::path::append(candidate, relative, NvptxLibrary);
      if (void *library = ::dlopen(candidate.c_str(), RTLD_NOW))
        return library;
    }
  }
  return ::dlopen(NvptxLibrary, RTLD_NOW);
}

Result<NvptxCompilerApi *> loadNvptxCompilerApi() {
  void *library = openNvptxCompilerLibrary();
  if (!library)
    return Result<NvptxCompilerApi *>::error(
        "Failed to open library \"libNVPTX.so\". Set VORLANT_NVPTX_LIBRARY_PATH to its location, or "
        "VORLANT_NVPTX_COMPILER_PATH to an external ptxas binary.");
  auto *api = new NvptxCompilerApi();
  const GPUSymbol symbols[] = {
#define NVPTX_COMPILER_ENTRY(Name, Parameters, Arguments) {#Name, reinterpret_cast<void **>(&api->entries.Name), true},
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerEntries.def"
  };
  static_assert(std::size(symbols) == 10, "the PTX compiler table resolves 10 entries");
  // One missing entry fails the whole load, so callers do not get a partly filled table.
  if (const char *missing = resolveGPUSymbols(library, symbols)) {
    delete api;
    return makeMissingSymbolError(missing, NvptxLibrary);
  }
  return api;
}
} // namespace

Result<const NvptxCompilerApi *> getNvptxCompilerApi() {
  static const GPUTableSlot<NvptxCompilerApi> *slot = new GPUTableSlot<NvptxCompilerApi>(loadNvptxCompilerApi());
  return slot->get();
}

} // namespace Q::Driver

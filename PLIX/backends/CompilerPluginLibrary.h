//===- PLIX/backends/CompilerPluginLibrary.h - Compiler plug-ins -*- C++ -*-===//
//
// Targets beyond the built-in ones come from compiler plug-in libraries that
// export unmangled entry points without arguments, each returning an object
// of one of the target interfaces (or null); the objects stay the plug-in's.
// The libraries are named by the configuration key
// "vexa-zarvo.vexa_plugin_paths", else by VORLANT_COMPILER_PLUGINS, else the
// default "libvexa-compiler-plugin.so"; lists are separated by ";".
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_COMPILERPLUGINLIBRARY_H
#define XELRT_PLIX_BACKENDS_COMPILERPLUGINLIBRARY_H

#include "init/Config.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

#include <memory>
#include <string>
#include <vector>

namespace Q::PLIX {

/// One opened plug-in library; closed when destroyed.
class XELRT_API CompilerPluginLibrary {
public:
  CompilerPluginLibrary(void *handle, std::string path) : handle(handle), path(std::move(path)) {}
  CompilerPluginLibrary(const CompilerPluginLibrary &) = delete;
  CompilerPluginLibrary &operator=(const CompilerPluginLibrary &) = delete;
  ~CompilerPluginLibrary();

  void *getHandle() const { return handle; }
  /// The path as configured.
  const std::string &getPath() const { return path; }

private:
  void *handle;
  std::string path;
};

using CompilerPluginLibraries = std::vector<std::unique_ptr<CompilerPluginLibrary>>;

/// Empties \p out and fills it with the configured libraries that open, in
/// path order. Paths that do not open are skipped without a message.
XELRT_API void loadCompilerPluginLibraries(CompilerPluginLibraries &out);

/// The configured path list: "vexa-zarvo.vexa_plugin_paths" split at ";",
/// empty pieces dropped, each used exactly as written.
XELRT_API llvm::SmallVector<std::string> getCompilerPluginPathsFromConfig(const Config &config);

/// The address of \p name in the library, or "failed to resolve " followed by
/// the name and the loader's message.
XELRT_API Result<void *> resolvePluginSymbol(void *handle, llvm::StringRef name);

/// resolvePluginSymbol for an entry point that is about to be called: a
/// symbol of that name that is not a function (a data object, say) is
/// refused with "... is not a function" instead of being run.
XELRT_API Result<void *> resolvePluginFunction(void *handle, llvm::StringRef name);

/// Opens the plug-in libraries into \p libraries, calls the entry point
/// `T *entryPoint()` in each that exports it and returns the non-null answers
/// in library order. Libraries without the entry point (or with a symbol of its
/// name that is not a function) stay open.
template <typename T>
std::vector<T *> loadPluginEntryObjects(CompilerPluginLibraries &libraries, llvm::StringRef entryPoint) {
  loadCompilerPluginLibraries(libraries);
  std::vector<T *> objects;
  for (const std::unique_ptr<CompilerPluginLibrary> &library : libraries) {
    Result<void *> address = resolvePluginFunction(library->getHandle(), entryPoint);
    if (!address)
      continue;
    auto *entry = reinterpret_cast<T *(*)()>(*address);
    if (T *object = entry())
      objects.push_back(object);
  }
  return objects;
}

} // namespace Q::PLIX

#endif

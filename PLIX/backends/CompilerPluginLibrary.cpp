//===- PLIX/backends/CompilerPluginLibrary.cpp - Compiler plug-ins --------===//
#include "PLIX/backends/CompilerPluginLibrary.h"

#include <cstdlib>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

namespace Q::PLIX {

// Finds plug-in libraries by configuration, environment or default name, opens them and looks up
// entry points in them. The open handles live in the caller's list, and destroying an element
// closes its library, so addresses resolved from it must not outlive that element.
static constexpr llvm::StringLiteral PluginPathsKey = "vexa-zarvo.vexa_plugin_paths";
static constexpr const char *PluginPathsVariable = "VORLANT_COMPILER_PLUGINS";
static constexpr llvm::StringLiteral DefaultPluginName = "libvexa-compiler-plugin.so";

CompilerPluginLibrary::~CompilerPluginLibrary() {
  if (handle)
    dlclose(handle);
}

static llvm::SmallVector<std::string> splitPaths(llvm::StringRef text) {
  // Dropping empty pieces turns ";a;;b" into a and b, and a text of separators alone into no
  // paths.
  llvm::SmallVector<llvm::StringRef> pieces;
  text.split(pieces, ';', /*MaxSplit=*/-1, /*KeepEmpty=*/false);
  llvm::SmallVector<std::string> paths;
  for (llvm::StringRef piece : pieces)
    paths.push_back(piece.str());
  return paths;
}

llvm::SmallVector<std::string> getCompilerPluginPathsFromConfig(const Config &config) {
  return splitPaths(getConfigString(config, PluginPathsKey));
}

void loadCompilerPluginLibraries(CompilerPluginLibraries &out) {
  // Closes libraries left from an earlier call, so objects obtained from them must no longer be
  // used.
  out.clear();
  Result<Config> config = loadConfigOnce();

  // The environment replaces the default name, even when it is empty.
  std::string fallback = DefaultPluginName.str();
  if (const char *value = std::getenv(PluginPathsVariable))
    fallback = value;

  llvm::SmallVector<std::string> paths;
  if (config) // a configuration that failed to load names nothing
    paths = getCompilerPluginPathsFromConfig(*config);
  if (paths.empty())
    paths = splitPaths(fallback);

  // RTLD_NOW binds symbols while opening, so a library with unresolved functions is skipped here
  // instead of failing at a later call.
  for (std::string &path : paths)
    if (void *handle = dlopen(path.c_str(), RTLD_NOW))
      out.push_back(std::make_unique<CompilerPluginLibrary>(handle, std::move(path)));
}

Result<void *> resolvePluginSymbol(void *handle, llvm::StringRef name) {
  std::string symbol = name.str();
  dlerror(); // a stale message must not be taken for this lookup's
  if (void *address = dlsym(handle, symbol.c_str()))
    return address;
  // dlerror may return null when the symbol exists but its address is null; that counts as a
  // failure too.
  const char *message = dlerror();
  return makeErrorMessage("failed to resolve " + name + (message ? message : ""));
}

Result<void *> resolvePluginFunction(void *handle, llvm::StringRef name) {
  Result<void *> address = resolvePluginSymbol(handle, name);
  if (!address)
    return address;
  // The symbol table entry that defines the address tells code from data.
  Dl_info info;
  void *entry = nullptr;
  // dladdr1 reports the nearest symbol at or below the address, so the start must match exactly
  // for the entry's type to apply.
  if (!dladdr1(*address, &info, &entry, RTLD_DL_SYMENT) || !entry || info.dli_saddr != *address)
    return makeErrorMessage("failed to resolve " + name + ": no symbol describes its address");
  unsigned char type = ELF64_ST_TYPE(static_cast<const ElfW(Sym) *>(entry)->st_info);
  if (type != STT_FUNC && type != STT_GNU_IFUNC)
    return makeErrorMessage("failed to resolve " + name + ": the symbol is not a function");
  return address;
}

} // namespace Q::PLIX

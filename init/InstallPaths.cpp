//===- init/InstallPaths.cpp - Where the installation lives ---------------===//
#include "init/InstallPaths.h"

#include "init/Config.h"
#include "platform/runfiles/Runfiles.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"

#include <memory>

namespace Q {

namespace {

// Maps configuration keys to files shipped with the installation and uses that table to tell
// whether the engine library is present. resolveBundledPath finds the row for a key,
// getBundledPathLocation turns it into a runfiles location, and the result counts only if the file
// exists. The runfiles object is shared by all lookups in the process. isZarvoInstalled asks the
// table first and turns to the configuration only when that fails.
constexpr BundledPathEntry BundledPaths[] = {
    {"crash_reporting.handler_path", "crashpad", "vorlant-crashpad-handler", false, "", false},
    {"vexa-zarvo.driver_path", "", "PLIX/tools/vexa/vexa", false, "", false},
    {"vexa-zarvo.lld_path", "llvm-project", "lld/lld", false, "", false},
    {"vexa-zarvo.lldb_path", "llvm-project", "lldb/lldb", false, "", false},
    {"vexa-zarvo.lsp_server_path", "", "PLIX/tools/vexa-lsp-server/vexa-lsp-server", false, "", false},
    {"vexa-zarvo.repl_entry_point", "", "PLIX/tools/vexa-repl-entry-point/vexa-repl-entry-point", false, "", false},
    {"vexa-zarvo.xelrt_path", "", "Quarnel", true, "XELRT", false},
    {"vexa-zarvo.compilerrt_path", "", "PLIX", true, "PLIXCompilerRTShared", false},
    {"vexa-zarvo.lldb_plugin_path", "", "PLIX", true, "VexaLLDB", false},
    {"zarvo.lib_path", "", "zarvo/internal", true, "zarvo", false},
    {"nixl_plugin_dir", "nixl_upstream", "cpu/libplugin_UCX.so", false, "", false},
    {"vexa-zarvo.nvptx_path", "nvptxcompiler_aarch64", "libNVPTX.so", false, "", true},
};

// Made once per process: the test form first, then the running program's.
// Absent when neither works; the reasons are not reported.
const Runfiles *getRunfiles() {
  // The outcome is kept even when it is null, so a failed set-up is not tried again in this
  // process.
  static const std::unique_ptr<Runfiles> runfiles = []() -> std::unique_ptr<Runfiles> {
    if (std::unique_ptr<Runfiles> forTest = Runfiles::createForTest())
      return forTest;
    return Runfiles::create(llvm::sys::fs::getMainExecutable(nullptr, nullptr), "");
  }();
  return runfiles.get();
}

} // namespace

llvm::ArrayRef<BundledPathEntry> getBundledPathTable() { return BundledPaths; }

// The row "zarvo.lib_path" gives "_main/zarvo/internal/libzarvo.so", and "vexa-zarvo.lld_path"
// gives "llvm-project/lld/lld".
std::string getBundledPathLocation(const BundledPathEntry &entry) {
  std::string location = entry.repository.empty() ? std::string("_main") : entry.repository.str();
  location += "/";
  location += entry.path;
  if (entry.isLibrary)
    location += ("/lib" + entry.libraryStem + ".so").str();
  return location;
}

std::optional<std::string> resolveBundledPath(llvm::StringRef key) {
  // Only the query is lowered, so keys in the table must be written in lower case to be found.
  std::string lowerKey = key.lower();
  const BundledPathEntry *entry = nullptr;
  for (const BundledPathEntry &row : BundledPaths)
    if (row.key == lowerKey)
      entry = &row;
  if (!entry)
    return std::nullopt;

  if (const Runfiles *runfiles = getRunfiles()) {
    std::string path = runfiles->rlocation(getBundledPathLocation(*entry));
    if (!path.empty() && llvm::sys::fs::exists(path))
      return path;
  }

  // An external row built beside the current directory.
  if (entry->isExternal && !entry->repository.empty()) {
    // The path is relative, so the result depends on the current directory: the nvptx row gives
    // "bazel-out/cfg/bin/external/+http_archive+nvptxcompiler_aarch64/libNVPTX.so".
    llvm::SmallString<256> path("bazel-out/cfg/bin/external");
    llvm::sys::path::append(path, "+http_archive+" + entry->repository, entry->path);
    if (llvm::sys::fs::exists(path))
      return std::string(path);
  }
  return std::nullopt;
}

bool isZarvoInstalled() {
  if (resolveBundledPath("zarvo.lib_path"))
    return true;
  // A configuration that cannot be loaded answers false, without a message from this function.
  Result<Config> config = loadConfigOnce();
  if (!config)
    return false;
  std::optional<llvm::StringRef> root = lookupConfigValue(*config, "zarvo.package_root");
  // With no package root set there is no directory to check, and the answer is true.
  if (!root)
    return true;
  llvm::SmallString<256> library(*root);
  llvm::sys::path::append(library, "lib", "libzarvo.so");
  llvm::sys::fs::file_status status;
  if (!llvm::sys::fs::status(library, status) && llvm::sys::fs::exists(status))
    return true;
  // Reached only when a root is configured but the library is not found below it; the message
  // shows both paths so the setting can be corrected.
  llvm::errs() << "isZarvoInstalled: zarvo.package_root resolved to " << *root << " but " << library
               << " does not exist\n";
  return false;
}

} // namespace Q

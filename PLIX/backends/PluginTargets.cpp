//===- PLIX/backends/PluginTargets.cpp - Targets of compiler plug-ins -----===//
#include "PLIX/backends/PluginTargets.h"

#include "PLIX/backends/CompilerPluginLibrary.h"
#include "PLIX/backends/PluginObjectList.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/TargetParser/Triple.h"

namespace Q::PLIX {

namespace {

// Makes targets from plug-in libraries available to lookups by triple. A lookup walks one of two
// process-wide lists, back ends or traits, and the first walk loads that list. Both loaders exist
// so that each list has a single entry-point name: only the name given in the first call counts,
// so loading a list elsewhere under another name could change what it holds.
const PluginObjectList<TargetBackend> &loadPluginBackends() {
  return loadPluginList<TargetBackend>("Q_PLIX_getTargetBackend");
}

const PluginObjectList<TargetTraits> &loadPluginTargetTraits() {
  return loadPluginList<TargetTraits>("Q_PLIX_getTargetTraits");
}

} // namespace

// The reference leads into the shared list itself, so it must not be used once the exit handler
// has deleted that list.
const std::vector<TargetBackend *> &getPluginBackends() { return loadPluginBackends().objects; }
const std::vector<TargetTraits *> &getPluginTargetTraits() { return loadPluginTargetTraits().objects; }

std::vector<std::string> getLoadedCompilerPluginPaths() {
  std::vector<std::string> paths;
  auto add = [&](const CompilerPluginLibraries &libraries) {
    // The linear search keeps first-seen order: back-end libraries a, b and trait libraries b, c
    // give a, b, c.
    for (const std::unique_ptr<CompilerPluginLibrary> &library : libraries)
      if (!llvm::is_contained(paths, library->getPath()))
        paths.push_back(library->getPath());
  };
  add(loadPluginBackends().libraries);
  add(loadPluginTargetTraits().libraries);
  return paths;
}

llvm::StringRef PluginBackend::getName() const { return "plugin"; }
bool PluginBackend::supportsTarget(const llvm::Triple &) const { return false; }
bool PluginBackend::isDefaultBackend() const { return false; }

// Nothing is cached, so each call asks the objects again. If the second and third both support the
// triple, the second is returned; null means that none does. The caller must not delete the
// result.
TargetBackend *PluginBackend::getBackendFor(const llvm::Triple &triple) {
  for (TargetBackend *backend : getPluginBackends())
    if (backend->supportsTarget(triple))
      return backend;
  return nullptr;
}

llvm::StringRef PluginTargetTraits::getName() const { return "plugin"; }
bool PluginTargetTraits::supportsTarget(const llvm::Triple &) const { return false; }

const TargetTraits *PluginTargetTraits::getTraitsFor(const llvm::Triple &triple) const {
  for (const TargetTraits *traits : getPluginTargetTraits())
    if (traits->supportsTarget(triple))
      return traits;
  return nullptr;
}

// The empty strings here describe no target; real values come from the object getTraitsFor
// returns.
llvm::StringRef PluginTargetTraits::getDefaultCPU(const llvm::Triple &) const { return {}; }
llvm::StringRef PluginTargetTraits::getAssemblySuffix() const { return {}; }
llvm::StringRef PluginTargetTraits::getIRSuffix() const { return {}; }
llvm::StringRef PluginTargetTraits::getObjectSuffix() const { return {}; }
bool PluginTargetTraits::isAlwaysAvailable() const { return false; }

} // namespace Q::PLIX

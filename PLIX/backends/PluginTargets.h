//===- PLIX/backends/PluginTargets.h - Targets of compiler plug-ins -*- C++ -*-===//
//
// The registry entries through which plug-in targets become visible: they
// answer for no triple themselves and forward getBackendFor / getTraitsFor to
// the first plug-in object, in library order, that supports the triple. Each
// list opens the plug-in libraries on its first use, once per process, and
// closes them at process exit.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_PLUGINTARGETS_H
#define XELRT_PLIX_BACKENDS_PLUGINTARGETS_H

#include "PLIX/backends/TargetBackend.h"
#include "PLIX/backends/TargetTraits.h"

#include <string>
#include <vector>

namespace Q::PLIX {

class XELRT_API PluginBackend final : public TargetBackend {
public:
  llvm::StringRef getName() const override;
  bool supportsTarget(const llvm::Triple &triple) const override;
  TargetBackend *getBackendFor(const llvm::Triple &triple) override;
  bool isDefaultBackend() const override;
};

class XELRT_API PluginTargetTraits final : public TargetTraits {
public:
  llvm::StringRef getName() const override;
  bool supportsTarget(const llvm::Triple &triple) const override;
  const TargetTraits *getTraitsFor(const llvm::Triple &triple) const override;
  llvm::StringRef getDefaultCPU(const llvm::Triple &triple) const override;
  llvm::StringRef getAssemblySuffix() const override;
  llvm::StringRef getIRSuffix() const override;
  llvm::StringRef getObjectSuffix() const override;
  bool isAlwaysAvailable() const override;
};

/// The objects of the two lists, loading each list on first use.
XELRT_API const std::vector<TargetBackend *> &getPluginBackends();
XELRT_API const std::vector<TargetTraits *> &getPluginTargetTraits();

/// The libraries the two lists hold (loading them), each path once, in the
/// order back ends, then traits.
XELRT_API std::vector<std::string> getLoadedCompilerPluginPaths();

} // namespace Q::PLIX

#endif

//===- test/backends/plugins/TestPlugin.cpp - A compiler plug-in ----------===//
//
// A plug-in library as an outside target would write one. Built several
// times with different definitions:
//   PLUGIN_NAME        the target name
//   PLUGIN_ARCH        the llvm::Triple architecture it accepts
//   PLUGIN_BACKEND     1: exports Q_PLIX_getTargetBackend too
//   PLUGIN_ALWAYS      1: its traits need no accelerator package
// Its objects' own getTraitsFor / getBackendFor answer a decoy object.
// Its objects are statics of the plug-in; the library never deletes them.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/TargetBackend.h"
#include "PLIX/backends/TargetTraits.h"

#include "llvm/TargetParser/Triple.h"

namespace {

using namespace Q::PLIX;

/// What a plug-in's own getTraitsFor / getBackendFor answer: the library
/// selects plug-in objects by their supportsTarget and must never hand out
/// this one.
class DecoyTraits final : public TargetTraits {
public:
  llvm::StringRef getName() const override { return PLUGIN_NAME "-decoy"; }
  bool supportsTarget(const llvm::Triple &) const override { return false; }
};

const DecoyTraits Decoy;

class TestPluginTraits final : public TargetTraits {
public:
  llvm::StringRef getName() const override { return PLUGIN_NAME; }
  bool supportsTarget(const llvm::Triple &triple) const override {
    return triple.getArch() == llvm::Triple::PLUGIN_ARCH;
  }
  const TargetTraits *getTraitsFor(const llvm::Triple &) const override { return &Decoy; }
  bool isAlwaysAvailable() const override { return PLUGIN_ALWAYS; }
  llvm::StringRef getAssemblySuffix() const override { return ".plugin.s"; }
};

const TestPluginTraits Traits;

#if PLUGIN_BACKEND
class DecoyBackend final : public TargetBackend {
public:
  const TargetTraits *getTargetTraits() const override { return &Decoy; }
  bool supportsTarget(const llvm::Triple &) const override { return false; }
};

DecoyBackend DecoyEntry;

class TestPluginBackend final : public TargetBackend {
public:
  const TargetTraits *getTargetTraits() const override { return &Traits; }
  TargetBackend *getBackendFor(const llvm::Triple &) override { return &DecoyEntry; }
  bool isDefaultBackend() const override { return false; }
};

TestPluginBackend Backend;
#endif

} // namespace

extern "C" __attribute__((visibility("default"))) TargetTraits *Q_PLIX_getTargetTraits() {
  return const_cast<TestPluginTraits *>(&Traits);
}

#if PLUGIN_BACKEND
extern "C" __attribute__((visibility("default"))) TargetBackend *Q_PLIX_getTargetBackend() { return &Backend; }
#endif

//===- PLIX/backends/TargetTraits.cpp - Host traits, registry, lookup -----===//
#include "PLIX/backends/TargetTraits.h"

#include "init/InstallPaths.h"

#include "llvm/Support/ManagedStatic.h"
#include "llvm/TargetParser/ARMTargetParser.h"
#include "llvm/TargetParser/Triple.h"

namespace Q::PLIX {

// Answers for the host CPU and finds the traits object for a triple. lookupTargetTraits asks each
// registry entry through getTraitsFor, whose default goes through the virtual supportsTarget, so a
// target that overrides only supportsTarget is still found. The accelerator package is asked about
// only after a match says it is not always available, so a host lookup never depends on it.
TargetTraits::~TargetTraits() = default;

llvm::StringRef TargetTraits::getName() const { return "host"; }

bool TargetTraits::supportsTarget(const llvm::Triple &triple) const {
  switch (triple.getArch()) {
  case llvm::Triple::arm:
  case llvm::Triple::armeb:
  case llvm::Triple::aarch64:
  case llvm::Triple::aarch64_be:
  case llvm::Triple::aarch64_32:
  case llvm::Triple::x86:
  case llvm::Triple::x86_64:
    return true;
  default:
    return false;
  }
}

const TargetTraits *TargetTraits::getTraitsFor(const llvm::Triple &triple) const {
  return supportsTarget(triple) ? this : nullptr;
}

bool TargetTraits::isGPU() const { return false; }

llvm::StringRef TargetTraits::getDefaultCPU(const llvm::Triple &triple) const {
  // The architecture text is passed rather than the enum value, because the enum drops the version
  // that decides the CPU, such as the "v7" in "armv7". AArch64 and x86 triples get the empty
  // answer.
  if (triple.getArch() == llvm::Triple::arm || triple.getArch() == llvm::Triple::armeb)
    return llvm::ARM::getDefaultCPU(triple.getArchName());
  return {};
}

bool TargetTraits::hasLLVMTarget() const { return true; }
std::optional<unsigned> TargetTraits::getPrivateAddressSpace() const { return std::nullopt; }
std::string TargetTraits::getLLVMTargetTriple(llvm::StringRef triple) const { return triple.str(); }
int TargetTraits::getTargetSpecificCode() const { return 0; }
llvm::StringRef TargetTraits::getAssemblySuffix() const { return ".s"; }
llvm::StringRef TargetTraits::getIRSuffix() const { return ".ll"; }
llvm::StringRef TargetTraits::getObjectSuffix() const { return ".o"; }
llvm::StringRef TargetTraits::getDisplayLabel() const { return {}; }
llvm::ArrayRef<SupportedArchitecture> TargetTraits::getSupportedArchitectures() const { return {}; }
bool TargetTraits::isAlwaysAvailable() const { return true; }

const TargetTraits *getHostTargetTraits() {
  static const HostTargetTraits Traits;
  return &Traits;
}

// Created on first use by the first registration; its entries are deleted
// when LLVM's managed statics are shut down.
static llvm::ManagedStatic<TargetTraitsRegistry> TraitsRegistry;

TargetTraitsRegistry &getTargetTraitsRegistry() { return *TraitsRegistry; }

/// Whether the accelerator package is installed: asked once per process.
static bool isAcceleratorPackageInstalled() {
  // The answer is kept for the life of the process, so a package installed later is not noticed
  // until a restart.
  static const bool Installed = isZarvoInstalled();
  return Installed;
}

Result<const TargetTraits *> lookupTargetTraits(const TargetTraitsRegistry &registry, const llvm::Triple &triple) {
  const TargetTraits *match = nullptr;
  const TargetTraits *firstBuiltIn = nullptr;
  for (const std::unique_ptr<TargetTraits> &entry : registry) {
    if (!entry)
      continue;
    const TargetTraits *answer = entry->getTraitsFor(triple);
    if (!answer)
      continue;
    if (answer != entry.get()) {
      // Another object answered for the entry: a plug-in's traits win over
      // every built-in match, whatever the registry order.
      match = answer;
      break;
    }
    // The first built-in match in registry order is only remembered. The loop goes on because a
    // later entry may forward to another object: with host then plug-in registered, both accepting
    // an x86-64 triple, the host is noted first and the plug-in's object is returned.
    if (!firstBuiltIn)
      firstBuiltIn = answer;
  }
  if (!match) {
    if (!firstBuiltIn)
      return makeErrorMessage("target '" + triple.str() + "' is not supported by this build");
    match = firstBuiltIn;
  }
  if (match->isAlwaysAvailable() || isAcceleratorPackageInstalled())
    return match;
  return makeErrorMessage("please install ZARVO for accelerator support");
}

// The hyphen is part of the test: "air64-apple-macosx" matches, while "air64_v26-apple-macosx"
// does not.
bool isAIRTriple(const llvm::Triple &triple) { return llvm::StringRef(triple.str()).starts_with("air64-"); }

} // namespace Q::PLIX

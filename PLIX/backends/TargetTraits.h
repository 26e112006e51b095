//===- PLIX/backends/TargetTraits.h - Facts about a target ------*- C++ -*-===//
//
// The small, fixed facts about a compilation target that back ends and
// lowerings share: its name, the triples it accepts, its file suffixes, the
// architectures offered to users, and whether it needs the accelerator
// package. Traits objects are stateless. The base class answers for the host;
// other targets override what differs.
//
// Each built-in target has a constant singleton (returned by back ends and
// lowerings) and one registered instance (found by lookupTargetTraits).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_TARGETTRAITS_H
#define XELRT_PLIX_BACKENDS_TARGETTRAITS_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace llvm {
class Triple;
} // namespace llvm

namespace Q::PLIX {

/// One row of a target's table of architectures, in display order.
struct SupportedArchitecture {
  llvm::StringRef name;
  llvm::StringRef description;
};

class XELRT_API TargetTraits {
public:
  virtual ~TargetTraits();

  /// The target name, shared by the target's back end and lowering.
  virtual llvm::StringRef getName() const;
  virtual bool supportsTarget(const llvm::Triple &triple) const;
  /// The traits to use for \p triple, or null. A forwarding object may answer
  /// with another object.
  virtual const TargetTraits *getTraitsFor(const llvm::Triple &triple) const;
  virtual bool isGPU() const;
  /// A default CPU name for \p triple; empty means none.
  virtual llvm::StringRef getDefaultCPU(const llvm::Triple &triple) const;
  /// False when code leaves the compiler other than through an LLVM code
  /// generator.
  virtual bool hasLLVMTarget() const;
  /// The address space of thread-private memory.
  virtual std::optional<unsigned> getPrivateAddressSpace() const;
  /// The triple text to hand to LLVM for the target triple \p triple.
  virtual std::string getLLVMTargetTriple(llvm::StringRef triple) const;
  virtual int getTargetSpecificCode() const;
  /// File-name suffixes, with the dot.
  virtual llvm::StringRef getAssemblySuffix() const;
  virtual llvm::StringRef getIRSuffix() const;
  virtual llvm::StringRef getObjectSuffix() const;
  /// The heading under which the architectures are listed for users.
  virtual llvm::StringRef getDisplayLabel() const;
  virtual llvm::ArrayRef<SupportedArchitecture> getSupportedArchitectures() const;
  /// False when the target needs the accelerator package.
  virtual bool isAlwaysAvailable() const;
};

/// The host CPU: the base-class answers.
class XELRT_API HostTargetTraits final : public TargetTraits {};

using TargetTraitsRegistry = std::vector<std::unique_ptr<TargetTraits>>;

/// Constant singletons of the built-in targets.
XELRT_API const TargetTraits *getHostTargetTraits();
XELRT_API const TargetTraits *getAMDGPUTargetTraits();
XELRT_API const TargetTraits *getMetalTargetTraits();
XELRT_API const TargetTraits *getNVPTXTargetTraits();

/// The process-wide registry, filled at load time in the order host, AMDGPU,
/// Metal, NVPTX, plug-in.
XELRT_API TargetTraitsRegistry &getTargetTraitsRegistry();

/// The traits for \p triple: a plug-in's match wins over the built-in ones;
/// a target that needs the accelerator package is refused without it.
XELRT_API Result<const TargetTraits *> lookupTargetTraits(const TargetTraitsRegistry &registry,
                                                          const llvm::Triple &triple);

/// The triple text begins with "air64-".
XELRT_API bool isAIRTriple(const llvm::Triple &triple);

} // namespace Q::PLIX

#endif

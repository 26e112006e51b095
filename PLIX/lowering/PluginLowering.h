//===- PLIX/lowering/PluginLowering.h - Lowerings of compiler plug-ins -*- C++ -*-===//
//
// The registry entry through which lowerings of compiler plug-ins become
// visible. It has no traits of its own and answers for no triple itself;
// asked for the lowering of a triple, it returns the first lowering a plug-in
// offers for it, in library order. The plug-in libraries are opened for this
// list on its first use, once per process, and closed at process exit.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_PLUGINLOWERING_H
#define XELRT_PLIX_LOWERING_PLUGINLOWERING_H

#include "PLIX/lowering/TargetLowering.h"

#include <vector>

namespace Q::PLIX {

class XELRT_API PluginLowering final : public TargetLowering {
public:
  const TargetTraits *getTargetTraits() const override;
  llvm::StringRef getName() const override;
  bool supportsTarget(const llvm::Triple &triple) const override;
  TargetLowering *getLoweringFor(const llvm::Triple &triple) override;
  bool isDefaultLowering() const override;
};

/// The lowerings the plug-ins' "Q_PLIX_getTargetLowering" returned (owned by
/// the plug-ins), loading the list on first use.
XELRT_API const std::vector<TargetLowering *> &getPluginLowerings();

} // namespace Q::PLIX

#endif

//===- PLIX/lowering/PluginLowering.cpp - Lowerings of compiler plug-ins --===//
#include "PLIX/lowering/PluginLowering.h"

#include "PLIX/backends/PluginObjectList.h"

namespace Q::PLIX {

// Passes a triple on to the lowerings that plug-ins supply, asking each one's supportsTarget in
// turn and answering null when none agrees. Having no traits, the entry itself gives fixed answers
// for its name and its own target support.
const std::vector<TargetLowering *> &getPluginLowerings() {
  return loadPluginList<TargetLowering>("Q_PLIX_getTargetLowering").objects;
}

const TargetTraits *PluginLowering::getTargetTraits() const { return nullptr; }

llvm::StringRef PluginLowering::getName() const { return "plugin"; }

bool PluginLowering::supportsTarget(const llvm::Triple &) const { return false; }

TargetLowering *PluginLowering::getLoweringFor(const llvm::Triple &triple) {
  for (TargetLowering *lowering : getPluginLowerings())
    if (lowering->supportsTarget(triple))
      return lowering;
  return nullptr;
}

bool PluginLowering::isDefaultLowering() const { return false; }

} // namespace Q::PLIX

//===- PLIX/lowering/PluginLowering.cpp - Lowerings of compiler plug-ins --===//
#include "PLIX/lowering/PluginLowering.h"

namespace Q::PLIX {

const TargetTraits *PluginLowering::getTargetTraits() const { return nullptr; }

llvm::StringRef PluginLowering::getName() const { return "plugin"; }

bool PluginLowering::supportsTarget(const llvm::Triple &) const { return false; }

bool PluginLowering::isDefaultLowering() const { return false; }

} // namespace Q::PLIX

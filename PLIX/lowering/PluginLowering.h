//===- PLIX/lowering/PluginLowering.h - Lowerings of compiler plug-ins -*- C++ -*-===//
//
// The registry entry through which lowerings of compiler plug-ins become
// visible. It has no traits of its own and answers for no triple itself.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_LOWERING_PLUGINLOWERING_H
#define XELRT_PLIX_LOWERING_PLUGINLOWERING_H

#include "PLIX/lowering/TargetLowering.h"

namespace Q::PLIX {

class XELRT_API PluginLowering final : public TargetLowering {
public:
  const TargetTraits *getTargetTraits() const override;
  llvm::StringRef getName() const override;
  bool supportsTarget(const llvm::Triple &triple) const override;
  bool isDefaultLowering() const override;
};

} // namespace Q::PLIX

#endif

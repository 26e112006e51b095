//===- PLIX/lowering/Registrations.cpp - Built-in lowerings at load time --===//
//
// One static initialiser per lowering fills the registry when the library is
// loaded. They live in this one file because only within one translation
// unit is the order of initialisation fixed, and compilers rely on the
// registry's order: host, AMDGPU, Metal, NVPTX, plug-in.
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/PluginLowering.h"
#include "PLIX/lowering/amdgpu/AMDGPULowering.h"
#include "PLIX/lowering/metal/MetalLowering.h"
#include "PLIX/lowering/nvptx/NVPTXLowering.h"

namespace Q::PLIX {
namespace {

template <typename Lowering> struct RegisterTargetLowering {
  RegisterTargetLowering() { getTargetLoweringRegistry().push_back(std::make_unique<Lowering>()); }
};

const RegisterTargetLowering<HostLowering> HostLoweringRegistration;
const RegisterTargetLowering<AMDGPULowering> AMDGPULoweringRegistration;
const RegisterTargetLowering<MetalLowering> MetalLoweringRegistration;
const RegisterTargetLowering<NVPTXLowering> NVPTXLoweringRegistration;
const RegisterTargetLowering<PluginLowering> PluginLoweringRegistration;

} // namespace
} // namespace Q::PLIX

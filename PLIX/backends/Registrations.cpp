//===- PLIX/backends/Registrations.cpp - Built-in targets at load time ----===//
//
// One static initialiser per target fills the back-end and traits registries
// when the library is loaded. They live in this one file because only within
// one translation unit is the order of initialisation fixed, and compilers
// rely on the registries' order.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/PluginTargets.h"
#include "PLIX/backends/amdgpu/AMDGPUBackend.h"
#include "PLIX/backends/amdgpu/AMDGPUTargetTraits.h"
#include "PLIX/backends/metal/MetalBackend.h"
#include "PLIX/backends/metal/MetalTargetTraits.h"
#include "PLIX/backends/nvptx/NVPTXBackend.h"
#include "PLIX/backends/nvptx/NVPTXTargetTraits.h"

namespace Q::PLIX {
namespace {

template <typename Backend> struct RegisterTargetBackend {
  RegisterTargetBackend() { getTargetBackendRegistry().push_back(std::make_unique<Backend>()); }
};

template <typename Traits> struct RegisterTargetTraits {
  RegisterTargetTraits() { getTargetTraitsRegistry().push_back(std::make_unique<Traits>()); }
};

// Back ends: AMDGPU, Metal, NVPTX, plug-in, host (the default, last).
const RegisterTargetBackend<AMDGPUBackend> AMDGPUBackendRegistration;
// The Metal back end's command-line option comes just before it.
const bool MetalOptionRegistration = (registerMetalCommandLineOptions(), true);
const RegisterTargetBackend<MetalBackend> MetalBackendRegistration;
const RegisterTargetBackend<NVPTXBackend> NVPTXBackendRegistration;
const RegisterTargetBackend<PluginBackend> PluginBackendRegistration;
const RegisterTargetBackend<HostBackend> HostBackendRegistration;

// Traits: host, AMDGPU, Metal, NVPTX, plug-in.
const RegisterTargetTraits<HostTargetTraits> HostTraitsRegistration;
const RegisterTargetTraits<AMDGPUTargetTraits> AMDGPUTraitsRegistration;
const RegisterTargetTraits<MetalTargetTraits> MetalTraitsRegistration;
const RegisterTargetTraits<NVPTXTargetTraits> NVPTXTraitsRegistration;
const RegisterTargetTraits<PluginTargetTraits> PluginTraitsRegistration;

} // namespace
} // namespace Q::PLIX

//===- test/fakes/gpu/FakeHsa.cpp - The simulated HSA runtime -===//
//
// One agent per AMD GPU of the machine, each with one ISA named
// "amdgcn-amd-amdhsa--<isa>"; agent handles are 1-based GPU indices.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <cstdint>
#include <cstring>
#include <string>

using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The info attributes the library reads.
constexpr int AgentPciDomain = 0xA00F;
constexpr int AgentBdfId = 0xA006;
constexpr int IsaNameLength = 0;
constexpr int IsaName = 1;
constexpr hsa_status_t InvalidArgument = static_cast<hsa_status_t>(0x1001);

bool gpuOf(uint64_t handle, Fake::Gpu &gpu) {
  Fake::Machine machine = Fake::machine();
  if (handle == 0 || handle > machine.amd.size())
    return false;
  gpu = machine.amd[handle - 1];
  return true;
}
std::string isaName(const Fake::Gpu &gpu) { return "amdgcn-amd-amdhsa--" + gpu.isa; }
} // namespace

FAKE_EXPORT hsa_status_t hsa_init() {
  XELRT_FAKE_ENTER(hsa_status_t);
  Fake::handleCreated("hsa-session");
  return HSA_STATUS_SUCCESS;
}

FAKE_EXPORT hsa_status_t hsa_shut_down() {
  XELRT_FAKE_ENTER(hsa_status_t);
  Fake::handleDestroyed("hsa-session");
  return HSA_STATUS_SUCCESS;
}

FAKE_EXPORT hsa_status_t hsa_iterate_agents(hsa_status_t (*callback)(hsa_agent_t, void *), void *data) {
  XELRT_FAKE_ENTER(hsa_status_t);
  size_t count = Fake::machine().amd.size();
  for (uint64_t i = 1; i <= count; ++i)
    if (hsa_status_t status = callback(hsa_agent_t{i}, data); status != HSA_STATUS_SUCCESS)
      return status;
  return HSA_STATUS_SUCCESS;
}

FAKE_EXPORT hsa_status_t hsa_agent_get_info(hsa_agent_t agent, hsa_agent_info_t attribute, void *value) {
  XELRT_FAKE_ENTER(hsa_status_t);
  Fake::Gpu gpu;
  if (!gpuOf(agent.handle, gpu))
    return InvalidArgument;
  if (attribute == AgentPciDomain) {
    *static_cast<uint32_t *>(value) = gpu.pciDomain;
    return HSA_STATUS_SUCCESS;
  }
  if (attribute == AgentBdfId) {
    *static_cast<uint32_t *>(value) = (gpu.pciBus << 8) | (gpu.pciDevice << 3);
    return HSA_STATUS_SUCCESS;
  }
  return InvalidArgument;
}

FAKE_EXPORT hsa_status_t hsa_agent_iterate_isas(hsa_agent_t agent, hsa_status_t (*callback)(hsa_isa_t, void *),
                                                void *data) {
  XELRT_FAKE_ENTER(hsa_status_t);
  Fake::Gpu gpu;
  if (!gpuOf(agent.handle, gpu))
    return InvalidArgument;
  return callback(hsa_isa_t{agent.handle}, data);
}

FAKE_EXPORT hsa_status_t hsa_isa_get_info_alt(hsa_isa_t isa, hsa_isa_info_t attribute, void *value) {
  XELRT_FAKE_ENTER(hsa_status_t);
  Fake::Gpu gpu;
  if (!gpuOf(isa.handle, gpu))
    return InvalidArgument;
  std::string name = isaName(gpu);
  if (attribute == IsaNameLength) {
    *static_cast<uint32_t *>(value) = static_cast<uint32_t>(name.size() + 1);
    return HSA_STATUS_SUCCESS;
  }
  if (attribute == IsaName) {
    std::memcpy(value, name.c_str(), name.size() + 1);
    return HSA_STATUS_SUCCESS;
  }
  return InvalidArgument;
}

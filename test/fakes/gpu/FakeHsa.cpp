//===- test/fakes/gpu/FakeHsa.cpp - The simulated HSA runtime -===//
//
// A CPU agent first, as the runtime lists it (at PCI 0000:00:00, without
// ISAs), then one agent per AMD GPU of the machine, each with one ISA named
// "amdgcn-amd-amdhsa--<isa>"; GPU agent handles are 1-based GPU indices.
// Sessions are counted: hsa_shut_down without a matching hsa_init fails.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPRuntimeTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"
#include "test/fakes/gpu/FakeSessions.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr hsa_status_t InvalidArgument = static_cast<hsa_status_t>(0x1001);
constexpr hsa_status_t NotInitialized = static_cast<hsa_status_t>(0x100B);
constexpr uint64_t CpuAgent = 0x1000;

Fake::Sessions sessions("hsa-session");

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
  sessions.open();
  return HSA_STATUS_SUCCESS;
}

FAKE_EXPORT hsa_status_t hsa_shut_down() {
  XELRT_FAKE_ENTER(hsa_status_t);
  return sessions.close() ? HSA_STATUS_SUCCESS : NotInitialized;
}

// The agent and ISA walks stop at the first callback answer that is not
// success and return it, as the runtime's do.
FAKE_EXPORT hsa_status_t hsa_iterate_agents(hsa_status_t (*callback)(hsa_agent_t, void *), void *data) {
  XELRT_FAKE_ENTER(hsa_status_t);
  if (!sessions.anyOpen())
    return NotInitialized;
  if (!callback)
    return InvalidArgument;
  if (hsa_status_t status = callback(hsa_agent_t{CpuAgent}, data); status != HSA_STATUS_SUCCESS)
    return status;
  size_t count = Fake::machine().amd.size();
  for (uint64_t i = 1; i <= count; ++i)
    if (hsa_status_t status = callback(hsa_agent_t{i}, data); status != HSA_STATUS_SUCCESS)
      return status;
  return HSA_STATUS_SUCCESS;
}

FAKE_EXPORT hsa_status_t hsa_agent_get_info(hsa_agent_t agent, hsa_agent_info_t attribute, void *value) {
  XELRT_FAKE_ENTER(hsa_status_t);
  if (agent.handle == CpuAgent && (attribute == HSA_AMD_AGENT_INFO_DOMAIN || attribute == HSA_AMD_AGENT_INFO_BDFID)) {
    *static_cast<uint32_t *>(value) = 0;
    return HSA_STATUS_SUCCESS;
  }
  Fake::Gpu gpu;
  if (!gpuOf(agent.handle, gpu))
    return InvalidArgument;
  if (attribute == HSA_AMD_AGENT_INFO_DOMAIN) {
    *static_cast<uint32_t *>(value) = gpu.pciDomain;
    return HSA_STATUS_SUCCESS;
  }
  if (attribute == HSA_AMD_AGENT_INFO_BDFID) {
    *static_cast<uint32_t *>(value) = (gpu.pciBus << 8) | (gpu.pciDevice << 3);
    return HSA_STATUS_SUCCESS;
  }
  return InvalidArgument;
}

FAKE_EXPORT hsa_status_t hsa_agent_iterate_isas(hsa_agent_t agent, hsa_status_t (*callback)(hsa_isa_t, void *),
                                                void *data) {
  XELRT_FAKE_ENTER(hsa_status_t);
  if (agent.handle == CpuAgent)
    return HSA_STATUS_SUCCESS; // no ISA
  Fake::Gpu gpu;
  if (!gpuOf(agent.handle, gpu) || !callback)
    return InvalidArgument;
  return callback(hsa_isa_t{agent.handle}, data);
}

FAKE_EXPORT hsa_status_t hsa_isa_get_info_alt(hsa_isa_t isa, hsa_isa_info_t attribute, void *value) {
  XELRT_FAKE_ENTER(hsa_status_t);
  Fake::Gpu gpu;
  if (!gpuOf(isa.handle, gpu))
    return InvalidArgument;
  std::string name = isaName(gpu);
  if (attribute == HSA_ISA_INFO_NAME_LENGTH) {
    *static_cast<uint32_t *>(value) = static_cast<uint32_t>(name.size() + 1);
    return HSA_STATUS_SUCCESS;
  }
  if (attribute == HSA_ISA_INFO_NAME) {
    std::memcpy(value, name.c_str(), name.size() + 1);
    return HSA_STATUS_SUCCESS;
  }
  return InvalidArgument;
}

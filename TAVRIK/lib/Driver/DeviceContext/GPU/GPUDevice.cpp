//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUDevice.cpp - What GPU devices share -===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUDevice.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

namespace Q::Driver {

// Keeps the vendor-neutral state of a GPU device: the architecture name is stored at construction,
// the virtual memory answer is computed on first request and then reused, and peer access is
// vetted through canAccess without enabling anything here.
GPUDevice::GPUDevice(llvm::StringRef api, llvm::StringRef name, int32_t id, uint64_t totalMemory, uint64_t freeMemory,
                     uint64_t alignment, std::string archName)
    : Device(api, name, id, totalMemory, freeMemory, alignment), archNameText(std::move(archName)) {}

// The pointer refers to the device's own string, so it must not be used after the device is gone.
Result<const char *> GPUDevice::archName() { return archNameText.c_str(); }

bool GPUDevice::supportsVmm() {
  // A failed granularity query counts as no support: its error text is dropped and the answer
  // stays false for this device. Threads arriving during the first query wait for it, so the read
  // below sees the finished value.
  std::call_once(supportsVmmOnce, [this] { vmmSupported = static_cast<bool>(vmmGranularity()); });
  return vmmSupported;
}

Result<void> GPUDevice::checkPeerAccess(const char *source, Device &peer) {
  constexpr const char *Function = "enablePeerAccessImpl";
  Result<bool> can = canAccess(peer);
  if (!can)
    return XELRT_DRIVER_ERROR(source, Function, can.errorText());
  // The test above only tells whether the query worked; the dereferenced value is its answer.
  if (!*can)
    return XELRT_DRIVER_ERROR(source, Function,
                              "Cannot enable peer access from GPU " + llvm::Twine(id()) + " to GPU " +
                                  llvm::Twine(peer.id()) + ": hardware does not support P2P access");
  return Result<void>::success();
}

} // namespace Q::Driver

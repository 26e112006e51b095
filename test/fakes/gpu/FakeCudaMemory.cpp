//===- test/fakes/gpu/FakeCudaMemory.cpp - Simulated CUDA memory -===//
//
// Device and host allocations are host memory the fake tracks, so frees of
// addresses it never gave out fail as the driver's do. Virtual memory is
// really reserved (inaccessible) and mapped (readable and writable), so code
// that touches a mapped range works and code that touches an unmapped one
// faults.
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeCudaState.h"

#include <sys/mman.h>

#include <cstdlib>
#include <map>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Cuda;

namespace {
constexpr size_t Granularity = 2u << 20;

struct Allocation {
  size_t size;
  bool host;
  CUdevice device;
};
struct Reservation {
  size_t size;
};
struct PhysicalAllocation {
  size_t size;
  CUdevice device;
  int mappings = 0;
  bool released = false;
};
struct Mapping {
  size_t size;
  CUmemGenericAllocationHandle handle;
};

std::map<uintptr_t, Allocation> allocations;
std::map<uintptr_t, Reservation> reservations;
std::map<CUmemGenericAllocationHandle, PhysicalAllocation> physical;
std::map<uintptr_t, Mapping> mappings;
CUmemGenericAllocationHandle nextHandle = 1;

/// Bytes allocated on \p device, of every kind.
uint64_t usedOn(CUdevice device) {
  uint64_t used = 0;
  for (const auto &[address, allocation] : allocations)
    if (!allocation.host && allocation.device == device)
      used += allocation.size;
  for (const auto &[handle, allocation] : physical)
    if (allocation.device == device)
      used += allocation.size;
  return used;
}

/// The reservation holding [address, address + size), or none.
std::map<uintptr_t, Reservation>::iterator reservationOf(uintptr_t address, size_t size) {
  auto it = reservations.upper_bound(address);
  if (it == reservations.begin())
    return reservations.end();
  --it;
  if (address + size > it->first + it->second.size)
    return reservations.end();
  return it;
}

CUresult allocate(uintptr_t &address, size_t size, bool host) {
  if (size == 0)
    return CUDA_ERROR_INVALID_VALUE;
  CUdevice device = deviceOfContext(currentContext());
  Fake::Gpu gpu;
  if (!gpuOf(device, gpu))
    return CUDA_ERROR_INVALID_CONTEXT;
  void *memory = nullptr;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    if (!host && usedOn(device) + size > gpu.freeMemory)
      return CUDA_ERROR_OUT_OF_MEMORY;
    if (posix_memalign(&memory, 256, size) != 0)
      return CUDA_ERROR_OUT_OF_MEMORY;
    allocations[reinterpret_cast<uintptr_t>(memory)] = Allocation{size, host, device};
  }
  Fake::handleCreated(host ? "cuda-host-memory" : "cuda-device-memory");
  address = reinterpret_cast<uintptr_t>(memory);
  return CUDA_SUCCESS;
}

CUresult release(uintptr_t address, bool host) {
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    auto it = allocations.find(address);
    if (it == allocations.end() || it->second.host != host)
      return CUDA_ERROR_INVALID_VALUE;
    allocations.erase(it);
  }
  std::free(reinterpret_cast<void *>(address));
  Fake::handleDestroyed(host ? "cuda-host-memory" : "cuda-device-memory");
  return CUDA_SUCCESS;
}
} // namespace

namespace Q::Testing::FakeGpu::Cuda {
bool isLiveRange(uintptr_t address, size_t size) {
  std::lock_guard<std::mutex> lock(driverMutex());
  auto it = allocations.upper_bound(address);
  if (it != allocations.begin()) {
    --it;
    if (address + size <= it->first + it->second.size)
      return true;
  }
  auto mapped = mappings.upper_bound(address);
  if (mapped == mappings.begin())
    return false;
  --mapped;
  return address + size <= mapped->first + mapped->second.size;
}
} // namespace Q::Testing::FakeGpu::Cuda

FAKE_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr *pointer, size_t size) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  uintptr_t address = 0;
  CUresult status = allocate(address, size, false);
  if (status == CUDA_SUCCESS)
    *pointer = address;
  return status;
}

FAKE_EXPORT CUresult cuMemFree_v2(CUdeviceptr pointer) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return release(pointer, false);
}

FAKE_EXPORT CUresult cuMemAllocHost_v2(void **pointer, size_t size) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  uintptr_t address = 0;
  CUresult status = allocate(address, size, true);
  if (status == CUDA_SUCCESS)
    *pointer = reinterpret_cast<void *>(address);
  return status;
}

FAKE_EXPORT CUresult cuMemFreeHost(void *pointer) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return release(reinterpret_cast<uintptr_t>(pointer), true);
}

FAKE_EXPORT CUresult cuMemGetInfo_v2(size_t *free, size_t *total) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  CUdevice device = deviceOfContext(currentContext());
  Fake::Gpu gpu;
  if (!gpuOf(device, gpu))
    return CUDA_ERROR_INVALID_CONTEXT;
  std::lock_guard<std::mutex> lock(driverMutex());
  uint64_t used = usedOn(device);
  *total = gpu.totalMemory;
  *free = used > gpu.freeMemory ? 0 : gpu.freeMemory - used;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGetGraphMemAttribute(CUdevice device, CUgraphMem_attribute, void *value) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_DEVICE(device, gpu);
  *static_cast<uint64_t *>(value) = 0;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemGetAllocationGranularity(size_t *granularity, const CUmemAllocationProp *properties,
                                                   CUmemAllocationGranularity_flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  Fake::Gpu gpu;
  if (!properties || properties->location.type != 1 || !gpuOf(properties->location.id, gpu))
    return CUDA_ERROR_INVALID_VALUE;
  *granularity = Granularity;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemAddressReserve(CUdeviceptr *pointer, size_t size, size_t alignment, CUdeviceptr address,
                                         unsigned long long flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (size == 0 || size % Granularity || alignment || address || flags)
    return CUDA_ERROR_INVALID_VALUE;
  void *memory = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED)
    return CUDA_ERROR_OUT_OF_MEMORY;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    reservations[reinterpret_cast<uintptr_t>(memory)] = Reservation{size};
  }
  Fake::handleCreated("cuda-vmm-reservation");
  *pointer = reinterpret_cast<uintptr_t>(memory);
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemAddressFree(CUdeviceptr pointer, size_t size) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    auto it = reservations.find(pointer);
    if (it == reservations.end() || it->second.size != size)
      return CUDA_ERROR_INVALID_VALUE;
    for (const auto &[address, mapping] : mappings)
      if (address >= pointer && address < pointer + size)
        return CUDA_ERROR_INVALID_VALUE; // still mapped
    reservations.erase(it);
  }
  ::munmap(reinterpret_cast<void *>(pointer), size);
  Fake::handleDestroyed("cuda-vmm-reservation");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemCreate(CUmemGenericAllocationHandle *handle, size_t size,
                                 const CUmemAllocationProp *properties, unsigned long long flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  Fake::Gpu gpu;
  if (!properties || properties->location.type != 1 || !gpuOf(properties->location.id, gpu) || size == 0 ||
      size % Granularity || flags)
    return CUDA_ERROR_INVALID_VALUE;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    if (usedOn(properties->location.id) + size > gpu.freeMemory)
      return CUDA_ERROR_OUT_OF_MEMORY;
    *handle = nextHandle++;
    physical[*handle] = PhysicalAllocation{size, properties->location.id};
  }
  Fake::handleCreated("cuda-vmm-allocation");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemRelease(CUmemGenericAllocationHandle handle) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    auto it = physical.find(handle);
    if (it == physical.end() || it->second.released)
      return CUDA_ERROR_INVALID_VALUE;
    // A mapped allocation lives on until its last unmap, as the driver's does.
    if (it->second.mappings)
      it->second.released = true;
    else
      physical.erase(it);
  }
  Fake::handleDestroyed("cuda-vmm-allocation");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemMap(CUdeviceptr pointer, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                              unsigned long long flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  std::lock_guard<std::mutex> lock(driverMutex());
  auto allocation = physical.find(handle);
  if (allocation == physical.end() || allocation->second.released || offset || flags ||
      size != allocation->second.size || reservationOf(pointer, size) == reservations.end())
    return CUDA_ERROR_INVALID_VALUE;
  auto next = mappings.lower_bound(pointer);
  if (next != mappings.end() && next->first < pointer + size)
    return CUDA_ERROR_INVALID_VALUE;
  if (next != mappings.begin() && std::prev(next)->first + std::prev(next)->second.size > pointer)
    return CUDA_ERROR_INVALID_VALUE;
  mappings[pointer] = Mapping{size, handle};
  ++allocation->second.mappings;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemSetAccess(CUdeviceptr pointer, size_t size, const CUmemAccessDesc *access, size_t count) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!access || count == 0)
    return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(driverMutex());
  auto mapped = mappings.find(pointer);
  if (mapped == mappings.end() || mapped->second.size != size)
    return CUDA_ERROR_INVALID_VALUE;
  ::mprotect(reinterpret_cast<void *>(pointer), size, PROT_READ | PROT_WRITE);
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemUnmap(CUdeviceptr pointer, size_t size) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  std::lock_guard<std::mutex> lock(driverMutex());
  auto mapped = mappings.find(pointer);
  if (mapped == mappings.end() || mapped->second.size != size)
    return CUDA_ERROR_INVALID_VALUE;
  // The physical pages go back: the contents do not survive a remap.
  ::madvise(reinterpret_cast<void *>(pointer), size, MADV_DONTNEED);
  ::mprotect(reinterpret_cast<void *>(pointer), size, PROT_NONE);
  auto allocation = physical.find(mapped->second.handle);
  if (--allocation->second.mappings == 0 && allocation->second.released)
    physical.erase(allocation);
  mappings.erase(mapped);
  return CUDA_SUCCESS;
}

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
#include <cstring>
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

// Mapped pinned host memory: the device address is the host address.
FAKE_EXPORT CUresult cuMemHostAlloc(void **pointer, size_t size, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!pointer || (flags & ~0x7u))
    return CUDA_ERROR_INVALID_VALUE;
  uintptr_t address = 0;
  CUresult status = allocate(address, size, true);
  if (status == CUDA_SUCCESS)
    *pointer = reinterpret_cast<void *>(address);
  return status;
}

FAKE_EXPORT CUresult cuMemHostGetDevicePointer_v2(CUdeviceptr *device, void *host, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!device || flags != 0)
    return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(driverMutex());
  auto it = allocations.find(reinterpret_cast<uintptr_t>(host));
  if (it == allocations.end() || !it->second.host)
    return CUDA_ERROR_INVALID_VALUE;
  *device = reinterpret_cast<uintptr_t>(host);
  return CUDA_SUCCESS;
}

namespace {
std::map<uintptr_t, size_t> registrations;
}

FAKE_EXPORT CUresult cuMemHostRegister_v2(void *pointer, size_t size, unsigned) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!pointer || size == 0)
    return CUDA_ERROR_INVALID_VALUE;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    if (!registrations.emplace(reinterpret_cast<uintptr_t>(pointer), size).second)
      return static_cast<CUresult>(712); // CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED
  }
  Fake::handleCreated("cuda-host-registration");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemHostUnregister(void *pointer) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    if (!registrations.erase(reinterpret_cast<uintptr_t>(pointer)))
      return static_cast<CUresult>(713); // CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED
  }
  Fake::handleDestroyed("cuda-host-registration");
  return CUDA_SUCCESS;
}

// Copies and fills check their device ranges when queued and run on the
// stream's worker.
FAKE_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr destination, const void *source, size_t size, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (size == 0)
    return CUDA_SUCCESS;
  if (!source || !isLiveRange(destination, size))
    return CUDA_ERROR_INVALID_VALUE;
  return enqueueOnStream(
      stream, [destination, source, size] { std::memcpy(reinterpret_cast<void *>(destination), source, size); });
}

FAKE_EXPORT CUresult cuMemcpyDtoHAsync_v2(void *destination, CUdeviceptr source, size_t size, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (size == 0)
    return CUDA_SUCCESS;
  if (!destination || !isLiveRange(source, size))
    return CUDA_ERROR_INVALID_VALUE;
  return enqueueOnStream(
      stream, [destination, source, size] { std::memcpy(destination, reinterpret_cast<const void *>(source), size); });
}

FAKE_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr destination, CUdeviceptr source, size_t size, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (size == 0)
    return CUDA_SUCCESS;
  if (!isLiveRange(destination, size) || !isLiveRange(source, size))
    return CUDA_ERROR_INVALID_VALUE;
  return enqueueOnStream(stream, [destination, source, size] {
    std::memmove(reinterpret_cast<void *>(destination), reinterpret_cast<const void *>(source), size);
  });
}

namespace {
template <typename Element> CUresult fill(CUdeviceptr destination, Element value, size_t count, CUstream stream) {
  if (count == 0)
    return CUDA_SUCCESS;
  if (destination % sizeof(Element) || !isLiveRange(destination, count * sizeof(Element)))
    return CUDA_ERROR_INVALID_VALUE;
  return enqueueOnStream(stream, [destination, value, count] {
    auto *out = reinterpret_cast<Element *>(destination);
    for (size_t i = 0; i < count; ++i)
      out[i] = value;
  });
}
} // namespace

FAKE_EXPORT CUresult cuMemsetD8Async(CUdeviceptr destination, unsigned char value, size_t count, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return fill<uint8_t>(destination, value, count, stream);
}

FAKE_EXPORT CUresult cuMemsetD16Async(CUdeviceptr destination, unsigned short value, size_t count, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return fill<uint16_t>(destination, value, count, stream);
}

FAKE_EXPORT CUresult cuMemsetD32Async(CUdeviceptr destination, unsigned value, size_t count, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return fill<uint32_t>(destination, value, count, stream);
}

FAKE_EXPORT CUresult cuMemsetD2D32Async(CUdeviceptr destination, size_t pitch, unsigned value, size_t width,
                                        size_t height, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (height == 0 || width == 0)
    return CUDA_SUCCESS;
  if (pitch < width * 4 || destination % 4 || pitch % 4 || !isLiveRange(destination, pitch * (height - 1) + width * 4))
    return CUDA_ERROR_INVALID_VALUE;
  return enqueueOnStream(stream, [destination, pitch, value, width, height] {
    for (size_t row = 0; row < height; ++row) {
      auto *out = reinterpret_cast<uint32_t *>(destination + row * pitch);
      for (size_t i = 0; i < width; ++i)
        out[i] = value;
    }
  });
}

// Memory type (attribute 2) and device ordinal (attribute 9) of an address.
FAKE_EXPORT CUresult cuPointerGetAttributes(unsigned count, CUpointer_attribute *attributes, void **values,
                                            CUdeviceptr pointer) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  if (count && (!attributes || !values))
    return CUDA_ERROR_INVALID_VALUE;
  unsigned memoryType = 0;
  int ordinal = -2;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    auto it = allocations.upper_bound(pointer);
    if (it != allocations.begin() && pointer < std::prev(it)->first + std::prev(it)->second.size) {
      const Allocation &allocation = std::prev(it)->second;
      memoryType = allocation.host ? 1 : 2;
      ordinal = allocation.device;
    } else {
      auto mapped = mappings.upper_bound(pointer);
      if (mapped != mappings.begin() && pointer < std::prev(mapped)->first + std::prev(mapped)->second.size) {
        memoryType = 2;
        ordinal = physical[std::prev(mapped)->second.handle].device;
      }
    }
  }
  if (memoryType == 0)
    return CUDA_ERROR_INVALID_VALUE; // memory the driver does not know
  for (unsigned i = 0; i < count; ++i) {
    switch (static_cast<unsigned>(attributes[i])) {
    case 2:
      *static_cast<unsigned *>(values[i]) = memoryType;
      break;
    case 9:
      *static_cast<int *>(values[i]) = ordinal;
      break;
    default:
      return CUDA_ERROR_INVALID_VALUE;
    }
  }
  return CUDA_SUCCESS;
}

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
#include "test/fakes/gpu/FakeGpuAllocations.h"
#include "test/fakes/gpu/FakeGpuVirtualMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Cuda;

namespace {
// Serves allocation, mapping, copy and fill calls from ordinary host memory, so a device address
// here is a plain pointer. Direct allocations sit in one table and mapped ranges in a separate
// virtual-memory object; isLiveRange consults both, and copies and fills ask it about device
// ranges before they queue a lambda on a stream. Memory use adds up both sources and is held
// against the simulated GPU's freeMemory. driverMutex() guards the allocation table and the
// registrations, and it must not be held when calling a function that takes it.
constexpr size_t Granularity = Fake::VirtualMemory::Granularity;

Fake::VirtualMemory &virtualMemory() {
  static auto *memory = new Fake::VirtualMemory("cuda-vmm-reservation", "cuda-vmm-allocation"); // for exit handlers
  return *memory;
}

/// The driver's status of a virtual-memory outcome.
CUresult statusOf(Fake::VirtualMemory::Outcome outcome) {
  return Fake::statusOf(outcome, CUDA_SUCCESS, CUDA_ERROR_OUT_OF_MEMORY, CUDA_ERROR_INVALID_VALUE);
}

Fake::AllocationTable allocations; // guarded by driverMutex()

/// Bytes allocated on \p device, of every kind.
uint64_t usedOn(CUdevice device) { return allocations.deviceBytesOn(device) + virtualMemory().bytesOn(device); }

// Serves device and pinned host requests alike, charged to the device of the current context. The
// memory is left uninitialised, and address is written only on success.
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
    // Quota check and insertion share one lock, so two direct allocations cannot both claim the
    // same remaining bytes. With freeMemory 1000 and 900 used, size 100 passes (1000 > 1000 is
    // false) and 101 fails. Host memory skips the quota.
    if (!host && usedOn(device) + size > gpu.freeMemory)
      return CUDA_ERROR_OUT_OF_MEMORY;
    // The alignment has to be a power of two and a multiple of the pointer size; 256 is both.
    // Memory obtained this way can go straight to std::free in release.
    if (posix_memalign(&memory, 256, size) != 0)
      return CUDA_ERROR_OUT_OF_MEMORY;
    allocations.add(reinterpret_cast<uintptr_t>(memory), Fake::Allocation{size, host, device});
  }
  // The two kinds are counted under different names, so release has to be given the same host
  // value for the count to balance.
  Fake::handleCreated(host ? "cuda-host-memory" : "cuda-device-memory");
  address = reinterpret_cast<uintptr_t>(memory);
  return CUDA_SUCCESS;
}

CUresult release(uintptr_t address, bool host) {
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    Fake::Allocation taken;
    if (!allocations.take(address, host, taken))
      return CUDA_ERROR_INVALID_VALUE;
  }
  // The entry must be gone from the table before this call. Otherwise another thread could be
  // given the same address by posix_memalign and record it while the old entry still stood.
  std::free(reinterpret_cast<void *>(address));
  Fake::handleDestroyed(host ? "cuda-host-memory" : "cuda-device-memory");
  return CUDA_SUCCESS;
}
} // namespace

namespace Q::Testing::FakeGpu::Cuda {
// Locks driverMutex() itself, so a caller must not already hold it: std::mutex is not recursive.
// Either owner accepting the range is enough, and the answer describes only the moment of the
// call.
bool isLiveRange(uintptr_t address, size_t size) {
  std::lock_guard<std::mutex> lock(driverMutex());
  return allocations.holds(address, size) || virtualMemory().isMapped(address, size);
}

// Module variables are placed through this function and must start at zero, while cuMemAlloc_v2
// leaves its memory as it came. A size of 0 is refused by allocate, before the memset.
CUresult allocateDeviceBytes(uintptr_t &address, size_t size) {
  if (CUresult status = allocate(address, size, /*host=*/false); status != CUDA_SUCCESS)
    return status;
  std::memset(reinterpret_cast<void *>(address), 0, size);
  return CUDA_SUCCESS;
}

// Returns nothing because it is handed to releaseGlobals as a callback; the status of the release
// is dropped.
void releaseDeviceBytes(uintptr_t address) { release(address, /*host=*/false); }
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
  // The budget is freeMemory, not totalMemory: with a total of 16, freeMemory 10 and 4 used, the
  // call reports 6 free. Use above the budget reports 0, since the unsigned subtraction would
  // otherwise wrap to a huge number.
  uint64_t used = usedOn(device);
  *total = gpu.totalMemory;
  *free = used > gpu.freeMemory ? 0 : gpu.freeMemory - used;
  return CUDA_SUCCESS;
}

// Whichever attribute is asked for, the answer is a 64-bit 0, so value must have room for eight
// bytes.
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
  // Only location type 1 with an id naming a simulated GPU is accepted. The GPU fetched here
  // serves as an existence test; the granularity is the same for all of them.
  if (!properties || properties->location.type != 1 || !gpuOf(properties->location.id, gpu))
    return CUDA_ERROR_INVALID_VALUE;
  *granularity = Granularity;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemAddressReserve(CUdeviceptr *pointer, size_t size, size_t alignment, CUdeviceptr address,
                                         unsigned long long flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // Only the plainest reservation is simulated. A requested alignment, fixed address or flag is an
  // error, so a caller is not handed a range that quietly ignores its wish.
  if (!pointer || alignment || address || flags)
    return CUDA_ERROR_INVALID_VALUE;
  uintptr_t reserved = 0;
  CUresult status = statusOf(virtualMemory().reserve(size, reserved));
  if (status == CUDA_SUCCESS)
    *pointer = reserved;
  return status;
}

FAKE_EXPORT CUresult cuMemAddressFree(CUdeviceptr pointer, size_t size) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return statusOf(virtualMemory().freeReservation(pointer, size));
}

FAKE_EXPORT CUresult cuMemCreate(CUmemGenericAllocationHandle *handle, size_t size,
                                 const CUmemAllocationProp *properties, unsigned long long flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  Fake::Gpu gpu;
  if (!handle || !properties || properties->location.type != 1 || !gpuOf(properties->location.id, gpu) || flags)
    return CUDA_ERROR_INVALID_VALUE;
  // Counts direct allocations only, whereas usedOn adds the virtual-memory bytes too. The lock
  // covers just this read and is dropped before create runs.
  uint64_t directBytes = 0;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    directBytes = allocations.deviceBytesOn(properties->location.id);
  }
  // With freeMemory 1000 and 300 direct bytes, create is offered 700; with 1200 direct bytes it is
  // offered 0 instead of a wrapped value.
  uint64_t available = directBytes > gpu.freeMemory ? 0 : gpu.freeMemory - directBytes;
  uintptr_t created = 0;
  CUresult status = statusOf(virtualMemory().create(size, properties->location.id, available, created));
  if (status == CUDA_SUCCESS)
    *handle = created;
  return status;
}

FAKE_EXPORT CUresult cuMemRelease(CUmemGenericAllocationHandle handle) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return statusOf(virtualMemory().release(handle));
}

FAKE_EXPORT CUresult cuMemMap(CUdeviceptr pointer, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                              unsigned long long flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // An allocation is mapped from its start, so a non-zero offset fails rather than mapping the
  // wrong bytes.
  if (offset || flags)
    return CUDA_ERROR_INVALID_VALUE;
  return statusOf(virtualMemory().map(pointer, size, handle));
}

FAKE_EXPORT CUresult cuMemSetAccess(CUdeviceptr pointer, size_t size, const CUmemAccessDesc *access, size_t count) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // The descriptors must be present, but their contents are not read: the whole range gets the
  // same treatment whatever device or access they name.
  if (!access || count == 0)
    return CUDA_ERROR_INVALID_VALUE;
  return statusOf(virtualMemory().setAccess(pointer, size));
}

FAKE_EXPORT CUresult cuMemUnmap(CUdeviceptr pointer, size_t size) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return statusOf(virtualMemory().unmap(pointer, size));
}

// Mapped pinned host memory: the device address is the host address.
FAKE_EXPORT CUresult cuMemHostAlloc(void **pointer, size_t size, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // The three low flag bits are accepted without effect. The memory is recorded as
  // cuMemAllocHost_v2 records its own, so cuMemFreeHost releases it.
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
  Fake::Allocation allocation;
  // The lookup asks for a host allocation. Memory known only through cuMemHostRegister_v2 is in
  // registrations, not in this table, and is refused.
  if (!allocations.find(reinterpret_cast<uintptr_t>(host), /*host=*/true, allocation))
    return CUDA_ERROR_INVALID_VALUE;
  *device = reinterpret_cast<uintptr_t>(host);
  return CUDA_SUCCESS;
}

namespace {
// Sizes of registered host memory by start address, guarded by driverMutex(). The memory stays the
// caller's: registering allocates nothing and unregistering frees nothing.
std::map<uintptr_t, size_t> registrations;
}

FAKE_EXPORT CUresult cuMemHostRegister_v2(void *pointer, size_t size, unsigned) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!pointer || size == 0)
    return CUDA_ERROR_INVALID_VALUE;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    // emplace keeps an existing entry and reports false, so registering the same start address
    // again fails whatever the new size, and the handle count stays put.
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
    // The key is the start address given at registration, so an address further inside the range
    // is not found.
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
  // Answered before the pointer checks, so an empty copy succeeds even with null or dead
  // addresses.
  if (size == 0)
    return CUDA_SUCCESS;
  // The source gets only a null check, because host memory the application allocated by itself
  // appears in no table here.
  if (!source || !isLiveRange(destination, size))
    return CUDA_ERROR_INVALID_VALUE;
  // Fast mode copies on the calling thread before returning and does not look at the stream
  // handle.
  if (Fake::fastMode()) {
    std::memcpy(reinterpret_cast<void *>(destination), source, size);
    return CUDA_SUCCESS;
  }
  // The lambda holds the pointer, not the bytes, so the source must stay alive and unchanged until
  // the copy has run.
  return enqueueOnStream(
      stream, [destination, source, size] { std::memcpy(reinterpret_cast<void *>(destination), source, size); },
      "memcpy HtoD");
}

FAKE_EXPORT CUresult cuMemcpyDtoHAsync_v2(void *destination, CUdeviceptr source, size_t size, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (size == 0)
    return CUDA_SUCCESS;
  if (!destination || !isLiveRange(source, size))
    return CUDA_ERROR_INVALID_VALUE;
  // Unlike the upload above, this copy has no fast-mode branch and goes through the stream in
  // either mode.
  return enqueueOnStream(
      stream, [destination, source, size] { std::memcpy(destination, reinterpret_cast<const void *>(source), size); },
      "memcpy DtoH");
}

namespace {
/// A device-to-device copy inside live allocations, queued on \p stream.
CUresult enqueueDeviceCopy(CUdeviceptr destination, CUdeviceptr source, size_t size, CUstream stream,
                           const char *what) {
  if (size == 0)
    return CUDA_SUCCESS;
  if (!isLiveRange(destination, size) || !isLiveRange(source, size))
    return CUDA_ERROR_INVALID_VALUE;
  return enqueueOnStream(
      stream,
      [destination, source, size] {
        // Both ranges may lie in the same allocation and overlap, which memmove allows and memcpy
        // does not.
        std::memmove(reinterpret_cast<void *>(destination), reinterpret_cast<const void *>(source), size);
      },
      what);
}
} // namespace

FAKE_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr destination, CUdeviceptr source, size_t size, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  return enqueueDeviceCopy(destination, source, size, stream, "memcpy DtoD");
}

FAKE_EXPORT CUresult cuMemcpyPeerAsync(CUdeviceptr destination, CUcontext destinationContext, CUdeviceptr source,
                                       CUcontext sourceContext, size_t size, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // The contexts are only validated. They play no part in the copy, since the memory of all
  // simulated devices shares one address space.
  if (deviceOfContext(destinationContext) < 0 || deviceOfContext(sourceContext) < 0)
    return CUDA_ERROR_INVALID_CONTEXT;
  return enqueueDeviceCopy(destination, source, size, stream, "memcpy peer");
}

// Sources may be host or device memory: the simulated device memory is the
// host's. Every range is checked before any copy is queued.
FAKE_EXPORT CUresult cuMemcpyBatchAsync(CUdeviceptr *destinations, CUdeviceptr *sources, size_t *sizes, size_t count,
                                        CUmemcpyAttributes *attributes, size_t *attributeIndices, size_t attributeCount,
                                        size_t *failureIndex, CUstream stream) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  // The first attribute index must be 0, so that the attributes cover the copies from the first
  // one on. The other indices and the attributes themselves are not read.
  if (!destinations || !sources || !sizes || count == 0 || !attributes || !attributeIndices || attributeCount == 0 ||
      attributeIndices[0] != 0)
    return CUDA_ERROR_INVALID_VALUE;
  for (size_t i = 0; i < count; ++i) {
    // Empty entries pass whatever their addresses. With sizes {16, 0, 8} and a dead third
    // destination, failureIndex becomes 2 and not even the first copy is queued.
    if (sizes[i] != 0 && (!sources[i] || !isLiveRange(destinations[i], sizes[i]))) {
      if (failureIndex)
        *failureIndex = i;
      return CUDA_ERROR_INVALID_VALUE;
    }
  }
  // The caller's three arrays may be gone by the time the worker runs, so the lambda carries its
  // own copy of their contents.
  std::vector<std::tuple<CUdeviceptr, CUdeviceptr, size_t>> copies;
  for (size_t i = 0; i < count; ++i)
    copies.emplace_back(destinations[i], sources[i], sizes[i]);
  return enqueueOnStream(
      stream,
      [copies] {
        for (auto [destination, source, size] : copies)
          if (size)
            std::memcpy(reinterpret_cast<void *>(destination), reinterpret_cast<const void *>(source), size);
      },
      "memcpy batch");
}

namespace {
template <typename Element> CUresult fill(CUdeviceptr destination, Element value, size_t count, CUstream stream) {
  if (count == 0)
    return CUDA_SUCCESS;
  // count is in elements, not bytes: three 32-bit values need a destination divisible by 4 and 12
  // live bytes.
  if (destination % sizeof(Element) || !isLiveRange(destination, count * sizeof(Element)))
    return CUDA_ERROR_INVALID_VALUE;
  if (Fake::fastMode()) {
    std::fill_n(reinterpret_cast<Element *>(destination), count, value);
    return CUDA_SUCCESS;
  }
  return enqueueOnStream(
      stream,
      [destination, value, count] {
        auto *out = reinterpret_cast<Element *>(destination);
        for (size_t i = 0; i < count; ++i)
          out[i] = value;
      },
      "memset");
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
  // pitch is in bytes and width in 4-byte elements. The last row needs only its own width: pitch
  // 16, width 3 and height 2 take 16 * 1 + 12 = 28 bytes, not 32. height is at least 1 here, so
  // height - 1 cannot wrap.
  if (pitch < width * 4 || destination % 4 || pitch % 4 || !isLiveRange(destination, pitch * (height - 1) + width * 4))
    return CUDA_ERROR_INVALID_VALUE;
  return enqueueOnStream(
      stream,
      [destination, pitch, value, width, height] {
        for (size_t row = 0; row < height; ++row) {
          // Rows start pitch bytes apart; the padding after each row's width elements is left
          // untouched.
          auto *out = reinterpret_cast<uint32_t *>(destination + row * pitch);
          for (size_t i = 0; i < width; ++i)
            out[i] = value;
        }
      },
      "memset 2D");
}

// Memory type (attribute 2) and device ordinal (attribute 9) of an address.
FAKE_EXPORT CUresult cuPointerGetAttributes(unsigned count, CUpointer_attribute *attributes, void **values,
                                            CUdeviceptr pointer) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  if (count && (!attributes || !values))
    return CUDA_ERROR_INVALID_VALUE;
  // 0 stands for an address nobody has claimed yet, and ends in an error if it remains. The
  // ordinal is replaced before it can be reported.
  unsigned memoryType = 0;
  int ordinal = -2;
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    // The fields are copied out under the lock because the pointer leads into the table, where
    // another thread may release the entry.
    if (const Fake::Allocation *allocation = allocations.containing(pointer)) {
      memoryType = allocation->host ? 1 : 2;
      ordinal = allocation->device;
    }
  }
  if (memoryType == 0) {
    // Asked only when the allocation table does not know the address. A negative ordinal means no
    // mapping holds it; otherwise it counts as device memory.
    ordinal = virtualMemory().mappedDevice(pointer);
    memoryType = ordinal >= 0 ? 2 : 0;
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
    // Values are written as the loop goes, so a request for attributes 2 and 5 fills the first
    // value and then fails.
    default:
      return CUDA_ERROR_INVALID_VALUE;
    }
  }
  return CUDA_SUCCESS;
}

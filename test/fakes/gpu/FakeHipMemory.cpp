//===- test/fakes/gpu/FakeHipMemory.cpp - Simulated HIP memory -===//
//
// Device and host allocations are host memory the fake tracks, so frees of
// addresses it never gave out fail as the runtime's do. Virtual memory is
// really reserved (inaccessible) and mapped (readable and writable), so code
// that touches a mapped range works and code that touches an unmapped one
// faults.
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeHipState.h"

#include "test/fakes/gpu/FakeGpuAllocations.h"
#include "test/fakes/gpu/FakeGpuVirtualMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <sys/mman.h>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Hip;

namespace {
// Taken from the VMM class itself, so the value hipMemGetAllocationGranularity reports cannot
// drift from the one the simulated virtual memory declares.
constexpr size_t Granularity = Fake::VirtualMemory::Granularity;

/// Allocations from this size on are mapped without reserving memory, not
/// taken from the heap: a memory manager's first chunk is most of a GPU's
/// memory (172 GiB of the default AMD GPU), which the kernel gives only page
/// by page as it is touched, and a sanitizer's heap refuses at once. Smaller
/// ones stay on the heap, where the address sanitizer sees overruns.
constexpr size_t MappedAllocationBytes = size_t(1) << 30;

Fake::AllocationTable allocations;         // guarded by runtimeMutex()
// Maps each range's start to its size. hipHostRegister refuses overlaps, so the ranges stay
// disjoint; the neighbour lookups here and in insideOne rely on that. Like the allocations, it is
// read and written with runtimeMutex() held.
std::map<uintptr_t, size_t> registrations; // host ranges registered with the runtime
Fake::VirtualMemory &virtualMemory() {
  // Created on first use and never deleted, so it stays usable while other static objects are
  // being destroyed at exit.
  static auto *memory = new Fake::VirtualMemory("hip-vmm-reservation", "hip-vmm-allocation"); // for the process
  return *memory;
}

// Every VMM entry that changes state returns through here, so the choice of HIP codes for the
// shared outcomes is made in one place.
hipError_t statusOf(Fake::VirtualMemory::Outcome outcome) {
  return Fake::statusOf(outcome, hipSuccess, hipErrorOutOfMemory, hipErrorInvalidValue);
}

/// Bytes of the runtime's allocations on \p device (VMM allocations aside).
uint64_t allocatedOn(int device) { return allocations.deviceBytesOn(device); }

/// Bytes allocated on \p device, of every kind.
uint64_t usedOn(int device) { return allocatedOn(device) + virtualMemory().bytesOn(device); }

/// Whether [address, address + size) lies inside one entry of \p table,
/// whose values carry their size.
template <typename Table, typename SizeOf>
bool insideOne(const Table &table, uintptr_t address, size_t size, SizeOf sizeOf) {
  // upper_bound gives the first entry starting after the address, so the one before it is the only
  // candidate in a table of disjoint ranges. With an entry at 0x1000 of 0x100 bytes, address
  // 0x1080 and size 0x80 end exactly at 0x1100 and pass; size 0x81 fails. A range spanning two
  // adjacent entries fails too.
  auto it = table.upper_bound(address);
  if (it == table.begin())
    return false;
  --it;
  return address + size <= it->first + sizeOf(it->second);
}

// Shared by the device and host entries and by module globals. The pointer is written only on
// success or for an empty request, and new memory is not cleared for the caller.
hipError_t allocate(void **pointer, size_t size, bool host) {
  if (!pointer)
    return hipErrorInvalidValue;
  // An empty request is answered before the device is looked up, and leaves no table entry and no
  // handle count. Releasing the resulting null pointer is a no-op, so the pair stays balanced.
  if (size == 0) {
    *pointer = nullptr; // the runtime's answer to an empty request
    return hipSuccess;
  }
  int device = currentDevice();
  Fake::Gpu gpu;
  if (!gpuOf(device, gpu))
    return hipErrorInvalidDevice;
  void *memory = nullptr;
  {
    // The budget check and the table entry share one lock scope, so two threads cannot both claim
    // the same last free bytes.
    std::lock_guard<std::mutex> lock(runtimeMutex());
    // Host requests skip the budget. With 10 units free on the GPU and 6 used, a device request
    // for 4 passes and one for 5 is out of memory.
    if (!host && usedOn(device) + size > gpu.freeMemory)
      return hipErrorOutOfMemory;
    bool mapped = size >= MappedAllocationBytes;
    if (mapped) {
      memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      // mmap reports failure as MAP_FAILED, not null, so a null test would let a failed mapping
      // through.
      if (memory == MAP_FAILED)
        return hipErrorOutOfMemory;
    } else if (posix_memalign(&memory, 256, size) != 0) {
      return hipErrorOutOfMemory;
    }
    // The entry keeps the size and whether the memory was mapped, because release() must choose
    // between munmap, which needs the size, and free.
    allocations.add(reinterpret_cast<uintptr_t>(memory), Fake::Allocation{size, host, device, mapped});
  }
  Fake::handleCreated(host ? "hip-host-memory" : "hip-device-memory");
  *pointer = memory;
  return hipSuccess;
}

// Looks the address up twice, with a wait between. The first lookup rejects unknown addresses
// without waiting and finds which device to wait for; the second removes the entry.
hipError_t release(void *pointer, bool host) {
  if (!pointer)
    return hipSuccess; // freeing null does nothing, as in the runtime
  // A free waits for the device's work, as the runtime's does, so no queued
  // copy touches freed memory.
  auto address = reinterpret_cast<uintptr_t>(pointer);
  Fake::Allocation allocation;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    if (!allocations.find(address, host, allocation))
      return hipErrorInvalidValue;
  }
  // Waits on the device recorded at allocation, which need not be the caller's current one. The
  // lock is not held here, so other runtime calls can go on during the wait.
  synchronizeDevice(allocation.device);
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    // Another thread may have freed the same address during the wait. Only the thread whose take()
    // succeeds reaches the munmap or free below, so the memory is given back once.
    if (!allocations.take(address, host, allocation))
      return hipErrorInvalidValue;
  }
  if (allocation.mapped)
    ::munmap(pointer, allocation.size);
  else
    std::free(pointer);
  // The label must match the one allocate() counted under, or the created and destroyed counts of
  // each kind would not pair up.
  Fake::handleDestroyed(host ? "hip-host-memory" : "hip-device-memory");
  return hipSuccess;
}

// A handle is just the number virtualMemory().create() gave out, cast to the HIP type; it is never
// dereferenced here.
uintptr_t handleNumber(hipMemGenericAllocationHandle_t handle) { return reinterpret_cast<uintptr_t>(handle); }
} // namespace

namespace Q::Testing::FakeGpu::Hip {
// Takes runtimeMutex() itself, and std::mutex is not recursive, so callers must not hold it. The
// same goes for isHostRange and for the copy and fill checks built on this.
bool isLiveRange(uintptr_t address, size_t size) {
  std::lock_guard<std::mutex> lock(runtimeMutex());
  return allocations.holds(address, size) || virtualMemory().isMapped(address, size);
}

// Accepts host allocations and registered ranges; mapped virtual memory does not count as host
// memory.
bool isHostRange(uintptr_t address, size_t size) {
  std::lock_guard<std::mutex> lock(runtimeMutex());
  return allocations.holds(address, size, /*hostOnly=*/true) ||
         insideOne(registrations, address, size, [](size_t s) { return s; });
}
} // namespace Q::Testing::FakeGpu::Hip

namespace Q::Testing::FakeGpu::Hip {
namespace {
// Only the sides flagged as device memory must lie in a live range; a host side is merely tested
// for null. A copy of zero bytes passes with whatever pointers it gets.
hipError_t checkCopy(void *destination, const void *source, size_t size, bool deviceSource, bool deviceDestination) {
  if (size && (!destination || !source))
    return hipErrorInvalidValue;
  if (size && ((deviceSource && !isLiveRange(reinterpret_cast<uintptr_t>(source), size)) ||
               (deviceDestination && !isLiveRange(reinterpret_cast<uintptr_t>(destination), size))))
    return hipErrorInvalidValue;
  return hipSuccess;
}

// The count is in elements, so 3 elements of 4 bytes need 12 live bytes. The sizes are limited to
// what fits the 32-bit value runFill copies from. A zero count passes even with a null
// destination.
hipError_t checkFill(void *destination, unsigned elementSize, size_t count) {
  if (elementSize != 1 && elementSize != 2 && elementSize != 4)
    return hipErrorInvalidValue;
  if (count && !isLiveRange(reinterpret_cast<uintptr_t>(destination), count * elementSize))
    return hipErrorInvalidValue;
  return hipSuccess;
}

// A value of 0x1234 with 2-byte elements writes the bytes 34 12 repeatedly. memcpy puts no
// alignment demand on the destination.
void runFill(void *destination, uint32_t value, unsigned elementSize, size_t count) {
  auto *bytes = static_cast<char *>(destination);
  for (size_t i = 0; i < count; ++i)
    std::memcpy(bytes + i * elementSize, &value, elementSize); // little-endian: the low bytes
}
} // namespace

hipError_t makeCopy(void *destination, const void *source, size_t size, bool deviceSource, bool deviceDestination,
                    StreamOp &op) {
  if (hipError_t status = checkCopy(destination, source, size, deviceSource, deviceDestination); status != hipSuccess)
    return status;
  // Captures the addresses, not the bytes: the source is read when the stream runs the work, so a
  // host buffer must stay alive and unchanged until then. memmove allows the two ranges to
  // overlap.
  op = StreamOp{"memcpy", [destination, source, size] { std::memmove(destination, source, size); }};
  return hipSuccess;
}

// As with makeCopy, the range is checked now and written later, and op is left alone on failure.
hipError_t makeFill(void *destination, uint32_t value, unsigned elementSize, size_t count, StreamOp &op) {
  if (hipError_t status = checkFill(destination, elementSize, count); status != hipSuccess)
    return status;
  op =
      StreamOp{"memset", [destination, value, elementSize, count] { runFill(destination, value, elementSize, count); }};
  return hipSuccess;
}

hipError_t allocateDeviceBytes(size_t size, void **pointer) {
  hipError_t status = allocate(pointer, size, false);
  // Heap memory arrives with arbitrary contents, while module globals must start at zero. An empty
  // request succeeds with a null pointer, hence the second test.
  if (status == hipSuccess && *pointer)
    std::memset(*pointer, 0, size);
  return status;
}

hipError_t releaseDeviceBytes(void *pointer) { return release(pointer, false); }
} // namespace Q::Testing::FakeGpu::Hip

namespace {
// In the benchmarks' fast mode an asynchronous copy or fill happens at once
// on the caller, so the fake neither allocates nor switches threads for it.
hipError_t copy(void *destination, const void *source, size_t size, hipStream_t stream, bool deviceSource,
                bool deviceDestination) {
  // A null stream takes the ordinary path even in fast mode. The checks are the same on both
  // paths, so bad arguments fail alike.
  if (stream && Fake::fastMode()) {
    if (hipError_t status = checkCopy(destination, source, size, deviceSource, deviceDestination); status != hipSuccess)
      return status;
    std::memmove(destination, source, size);
    return hipSuccess;
  }
  StreamOp op;
  if (hipError_t status = makeCopy(destination, source, size, deviceSource, deviceDestination, op);
      status != hipSuccess)
    return status;
  // Queued on a real stream, the copy may still be pending on return; with a null stream it has
  // already run.
  return enqueue(stream, std::move(op));
}

// The element type sets the width: fill<uint16_t> with a count of 3 writes 6 bytes. The value
// widens to 32 bits without sign extension, as the types used are unsigned.
template <typename T> hipError_t fill(void *destination, T value, size_t count, hipStream_t stream) {
  if (stream && Fake::fastMode()) {
    if (hipError_t status = checkFill(destination, sizeof(T), count); status != hipSuccess)
      return status;
    runFill(destination, value, sizeof(T), count);
    return hipSuccess;
  }
  StreamOp op;
  if (hipError_t status = makeFill(destination, value, sizeof(T), count, op); status != hipSuccess)
    return status;
  return enqueue(stream, std::move(op));
}
} // namespace

FAKE_EXPORT hipError_t hipMemcpyHtoDAsync(hipDeviceptr_t destination, void *source, size_t size, hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return copy(destination, source, size, stream, false, true);
}

FAKE_EXPORT hipError_t hipMemcpyDtoHAsync(void *destination, hipDeviceptr_t source, size_t size, hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return copy(destination, source, size, stream, true, false);
}

FAKE_EXPORT hipError_t hipMemcpyDtoDAsync(hipDeviceptr_t destination, hipDeviceptr_t source, size_t size,
                                          hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return copy(destination, source, size, stream, true, true);
}

// The synchronous forms wait for the device's streams first, as the null
// stream does.
FAKE_EXPORT hipError_t hipMemcpyHtoD(hipDeviceptr_t destination, void *source, size_t size) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // Covers the streams of the calling thread's current device and happens before the arguments are
  // checked, so even a call that then fails has waited.
  synchronizeDevice(currentDevice());
  return copy(destination, source, size, nullptr, false, true);
}

FAKE_EXPORT hipError_t hipMemcpyDtoH(void *destination, hipDeviceptr_t source, size_t size) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  synchronizeDevice(currentDevice());
  return copy(destination, source, size, nullptr, true, false);
}

FAKE_EXPORT hipError_t hipMemcpyDtoD(hipDeviceptr_t destination, hipDeviceptr_t source, size_t size) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  synchronizeDevice(currentDevice());
  return copy(destination, source, size, nullptr, true, true);
}

FAKE_EXPORT hipError_t hipMemsetD8Async(hipDeviceptr_t destination, unsigned char value, size_t count,
                                        hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return fill<uint8_t>(destination, value, count, stream);
}

FAKE_EXPORT hipError_t hipMemsetD16Async(hipDeviceptr_t destination, unsigned short value, size_t count,
                                         hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return fill<uint16_t>(destination, value, count, stream);
}

FAKE_EXPORT hipError_t hipMemsetD32Async(hipDeviceptr_t destination, int value, size_t count, hipStream_t stream) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // The cast keeps the bit pattern: -1 fills with 0xFFFFFFFF.
  return fill<uint32_t>(destination, static_cast<uint32_t>(value), count, stream);
}

FAKE_EXPORT hipError_t hipHostRegister(void *pointer, size_t size, unsigned flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // The low four flag bits are accepted and otherwise ignored; 0x10 is refused.
  if (!pointer || size == 0 || (flags & ~0xFu))
    return hipErrorInvalidValue;
  uintptr_t start = reinterpret_cast<uintptr_t>(pointer);
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    // As registered ranges are disjoint, checking both neighbours is enough. With [0x1000, 0x2000)
    // registered, 0x1800 hits the previous range and 0x0800 of 0x1000 bytes runs into the next
    // one, but 0x2000 is accepted because touching ends do not overlap.
    auto next = registrations.lower_bound(start);
    if ((next != registrations.end() && next->first < start + size) ||
        (next != registrations.begin() && std::prev(next)->first + std::prev(next)->second > start))
      return static_cast<hipError_t>(712); // already registered
    registrations[start] = size;
  }
  Fake::handleCreated("hip-host-registration");
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipHostUnregister(void *pointer) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    // Only the exact start address of a registration matches; a pointer into its middle counts as
    // not registered.
    if (!registrations.erase(reinterpret_cast<uintptr_t>(pointer)))
      return static_cast<hipError_t>(713); // not registered
  }
  Fake::handleDestroyed("hip-host-registration");
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipHostGetDevicePointer(void **device, void *host, unsigned flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // One byte is enough to test, so a pointer into the middle of a host range is accepted and comes
  // back unchanged.
  if (!device || flags || !isHostRange(reinterpret_cast<uintptr_t>(host), 1))
    return hipErrorInvalidValue;
  *device = host; // host and device share one address space here
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipMalloc(void **pointer, size_t size) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return allocate(pointer, size, false);
}

FAKE_EXPORT hipError_t hipFree(void *pointer) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return release(pointer, false);
}

FAKE_EXPORT hipError_t hipHostMalloc(void **pointer, size_t size, unsigned flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // The flags are only validated; they do not change how the memory is allocated.
  if (flags & ~0xFu)
    return hipErrorInvalidValue;
  return allocate(pointer, size, true);
}

FAKE_EXPORT hipError_t hipHostFree(void *pointer) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return release(pointer, true);
}

FAKE_EXPORT hipError_t hipMemGetInfo(size_t *free, size_t *total) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  int device = currentDevice();
  Fake::Gpu gpu;
  if (!free || !total)
    return hipErrorInvalidValue;
  if (!gpuOf(device, gpu))
    return hipErrorInvalidDevice;
  std::lock_guard<std::mutex> lock(runtimeMutex());
  // Includes VMM allocations as well as runtime ones. The subtraction below is clamped because the
  // values are unsigned: with 100 free, 30 used leaves 70, while 120 used gives 0, not a huge
  // number.
  uint64_t used = usedOn(device);
  *total = gpu.totalMemory;
  *free = used > gpu.freeMemory ? 0 : gpu.freeMemory - used;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipMemGetAllocationGranularity(size_t *granularity, const hipMemAllocationProp *properties,
                                                      hipMemAllocationGranularity_flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  Fake::Gpu gpu;
  // Properties count only with both type fields equal to 1 and an ordinal gpuOf accepts. The
  // granularity flag is ignored, so each kind of query gets the same answer.
  if (!granularity || !properties || properties->type != 1 || properties->location.type != 1 ||
      !gpuOf(properties->location.id, gpu))
    return hipErrorInvalidValue;
  *granularity = Granularity;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipMemAddressReserve(void **pointer, size_t size, size_t alignment, void *address,
                                            unsigned long long flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // The caller may not choose an alignment or a fixed address: anything but zero is refused.
  if (!pointer || alignment || address || flags)
    return hipErrorInvalidValue;
  uintptr_t reserved = 0;
  hipError_t status = statusOf(virtualMemory().reserve(size, reserved));
  if (status == hipSuccess)
    *pointer = reinterpret_cast<void *>(reserved);
  return status;
}

FAKE_EXPORT hipError_t hipMemAddressFree(void *pointer, size_t size) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return statusOf(virtualMemory().freeReservation(reinterpret_cast<uintptr_t>(pointer), size));
}

FAKE_EXPORT hipError_t hipMemCreate(hipMemGenericAllocationHandle_t *handle, size_t size,
                                    const hipMemAllocationProp *properties, unsigned long long flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  Fake::Gpu gpu;
  if (!handle || !properties || properties->type != 1 || properties->location.type != 1 ||
      !gpuOf(properties->location.id, gpu) || flags)
    return hipErrorInvalidValue;
  uint64_t allocated;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex());
    // Counts the runtime's own allocations only; bytes held by VMM allocations are not subtracted
    // from the amount passed to create().
    allocated = allocatedOn(properties->location.id);
  }
  uint64_t available = allocated > gpu.freeMemory ? 0 : gpu.freeMemory - allocated;
  uintptr_t number = 0;
  hipError_t status = statusOf(virtualMemory().create(size, properties->location.id, available, number));
  if (status == hipSuccess)
    *handle = reinterpret_cast<hipMemGenericAllocationHandle_t>(number);
  return status;
}

FAKE_EXPORT hipError_t hipMemRelease(hipMemGenericAllocationHandle_t handle) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return statusOf(virtualMemory().release(handleNumber(handle)));
}

FAKE_EXPORT hipError_t hipMemMap(void *pointer, size_t size, size_t offset, hipMemGenericAllocationHandle_t handle,
                                 unsigned long long flags) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  // Mapping starts at the beginning of the allocation; a nonzero offset is refused.
  if (offset || flags)
    return hipErrorInvalidValue;
  return statusOf(virtualMemory().map(reinterpret_cast<uintptr_t>(pointer), size, handleNumber(handle)));
}

FAKE_EXPORT hipError_t hipMemSetAccess(void *pointer, size_t size, const hipMemAccessDesc *access, size_t count) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!access || count == 0)
    return hipErrorInvalidValue;
  // All descriptors are checked before access is changed, so one bad device leaves the range as it
  // was.
  for (size_t i = 0; i < count; ++i) {
    Fake::Gpu gpu;
    if (access[i].location.type != 1 || !gpuOf(access[i].location.id, gpu))
      return hipErrorInvalidValue;
  }
  return statusOf(virtualMemory().setAccess(reinterpret_cast<uintptr_t>(pointer), size));
}

FAKE_EXPORT hipError_t hipMemUnmap(void *pointer, size_t size) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return statusOf(virtualMemory().unmap(reinterpret_cast<uintptr_t>(pointer), size));
}

//===- test/fakes/gpu/FakeGpuVirtualMemory.cpp - Simulated GPU virtual memory -===//
#include "test/fakes/gpu/FakeGpuVirtualMemory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <iterator>

namespace Q::Testing::FakeGpu {

// Backs reservations with real address space and tracks them, the physical allocations and the
// mappings in three ordered tables under one mutex. The usual path is reserve, create, map, then
// setAccess: map only records the tie, and the pages stay inaccessible until setAccess opens them.
// Going back, unmap closes the pages and must precede freeReservation, while release may come
// before or after it. The tables are ordered so that overlap and containment can be judged from
// the neighbours of an address.
VirtualMemory::VirtualMemory(std::string reservationKind, std::string allocationKind)
    : reservationKind(std::move(reservationKind)), allocationKind(std::move(allocationKind)) {}

VirtualMemory::Outcome VirtualMemory::reserve(size_t size, uintptr_t &address) {
  // Granularity is 2 MiB, so 4 MiB passes while 0 and 3 MiB are refused.
  if (size == 0 || size % Granularity)
    return Outcome::Invalid;
  // PROT_NONE with MAP_NORESERVE claims addresses without committing memory, and an access before
  // setAccess faults.
  void *memory = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED)
    return Outcome::OutOfMemory;
  address = reinterpret_cast<uintptr_t>(memory);
  {
    std::lock_guard<std::mutex> lock(mutex);
    reservations[address] = size;
  }
  handleCreated(reservationKind.c_str());
  return Outcome::Ok;
}

VirtualMemory::Outcome VirtualMemory::freeReservation(uintptr_t address, size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = reservations.find(address);
    if (it == reservations.end() || it->second != size)
      return Outcome::Invalid;
    // Looking at starts inside the range is enough: map() keeps each mapping within a single
    // reservation, so none can reach in from below.
    auto mapped = mappings.lower_bound(address);
    if (mapped != mappings.end() && mapped->first < address + size)
      return Outcome::Invalid; // still mapped
    // The record goes before munmap. The other way round, a concurrent reserve() could be given
    // the same address and lose its new record here.
    reservations.erase(it);
  }
  ::munmap(reinterpret_cast<void *>(address), size);
  handleDestroyed(reservationKind.c_str());
  return Outcome::Ok;
}

VirtualMemory::Outcome VirtualMemory::create(size_t size, int device, uint64_t available, uintptr_t &handle) {
  if (size == 0 || size % Granularity)
    return Outcome::Invalid;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The sum includes allocations released but still mapped, as they keep their memory. With 4
    // MiB used and 6 MiB available, 2 MiB more fits exactly and 4 MiB does not.
    uint64_t used = 0;
    for (const auto &[number, allocation] : physical)
      used += allocation.device == device ? allocation.size : 0;
    if (used + size > available)
      return Outcome::OutOfMemory;
    handle = nextHandle++;
    physical[handle] = Physical{size, device};
  }
  handleCreated(allocationKind.c_str());
  return Outcome::Ok;
}

VirtualMemory::Outcome VirtualMemory::release(uintptr_t handle) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = physical.find(handle);
    if (it == physical.end() || it->second.released)
      return Outcome::Invalid;
    // A mapped allocation is only marked, and the last unmap() erases it. The mark also makes a
    // second release or a new map of the handle invalid, and the handle counts as destroyed from
    // now on.
    if (it->second.mappings)
      it->second.released = true;
    else
      physical.erase(it);
  }
  handleDestroyed(allocationKind.c_str());
  return Outcome::Ok;
}

VirtualMemory::Outcome VirtualMemory::map(uintptr_t address, size_t size, uintptr_t handle) {
  std::lock_guard<std::mutex> lock(mutex);
  auto allocation = physical.find(handle);
  if (allocation == physical.end() || allocation->second.released || size != allocation->second.size)
    return Outcome::Invalid;
  // The candidate is the last reservation starting at or below the address. For one at 0x40000000
  // of 0x400000 bytes, mapping 0x200000 bytes at 0x40200000 ends exactly at its end and is
  // accepted.
  auto reservation = reservations.upper_bound(address);
  if (reservation == reservations.begin() ||
      address + size > std::prev(reservation)->first + std::prev(reservation)->second)
    return Outcome::Invalid;
  // Existing mappings never overlap, so only the first one at or after the address and the one
  // before it can collide.
  auto next = mappings.lower_bound(address);
  if ((next != mappings.end() && next->first < address + size) ||
      (next != mappings.begin() && std::prev(next)->first + std::prev(next)->second.size > address))
    return Outcome::Invalid;
  mappings[address] = Mapping{size, handle};
  ++allocation->second.mappings;
  return Outcome::Ok;
}

VirtualMemory::Outcome VirtualMemory::setAccess(uintptr_t address, size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  auto mapped = mappings.find(address);
  if (mapped == mappings.end() || mapped->second.size != size)
    return Outcome::Invalid;
  ::mprotect(reinterpret_cast<void *>(address), size, PROT_READ | PROT_WRITE);
  return Outcome::Ok;
}

VirtualMemory::Outcome VirtualMemory::unmap(uintptr_t address, size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  auto mapped = mappings.find(address);
  if (mapped == mappings.end() || mapped->second.size != size)
    return Outcome::Invalid;
  ::madvise(reinterpret_cast<void *>(address), size, MADV_DONTNEED);
  ::mprotect(reinterpret_cast<void *>(address), size, PROT_NONE);
  // The entry must exist, because release() keeps an allocation while its mapping count is above
  // zero.
  auto allocation = physical.find(mapped->second.handle);
  if (--allocation->second.mappings == 0 && allocation->second.released)
    physical.erase(allocation);
  mappings.erase(mapped);
  return Outcome::Ok;
}

bool VirtualMemory::isMapped(uintptr_t address, size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  auto mapped = mappings.upper_bound(address);
  if (mapped == mappings.begin())
    return false;
  // Only the last mapping starting at or below the address is tested, so a range spanning two
  // adjacent mappings is not mapped.
  --mapped;
  return address + size <= mapped->first + mapped->second.size;
}

int VirtualMemory::mappedDevice(uintptr_t address) {
  std::lock_guard<std::mutex> lock(mutex);
  auto mapped = mappings.upper_bound(address);
  if (mapped == mappings.begin() || address >= std::prev(mapped)->first + std::prev(mapped)->second.size)
    return -1;
  return physical[std::prev(mapped)->second.handle].device;
}

uint64_t VirtualMemory::bytesOn(int device) {
  std::lock_guard<std::mutex> lock(mutex);
  uint64_t bytes = 0;
  for (const auto &[handle, allocation] : physical)
    bytes += allocation.device == device ? allocation.size : 0;
  return bytes;
}

std::vector<int> visibleGpuOrder(const char *variable, size_t gpuCount) {
  std::vector<int> order;
  const char *list = std::getenv(variable);
  if (!list) {
    for (size_t i = 0; i < gpuCount; ++i)
      order.push_back(static_cast<int>(i));
    return order;
  }
  std::string text = list;
  // With two GPUs, "1,0,7" gives {1, 0}: 7 is out of range and ends the list. An empty entry or
  // trailing text, as in "1x", ends it too, and repeated indices are kept.
  for (size_t start = 0; !text.empty();) {
    size_t comma = text.find(',', start);
    std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char *end = nullptr;
    long index = std::strtol(entry.c_str(), &end, 10);
    if (entry.empty() || *end != '\0' || index < 0 || static_cast<size_t>(index) >= gpuCount)
      break;
    order.push_back(static_cast<int>(index));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return order;
}

} // namespace Q::Testing::FakeGpu

//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerSizing.cpp - Budgets and chunks -===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerSizing.h"

#include "runtime/Support.h"

#include <algorithm>

namespace Q::Driver {

namespace {
// Percentages outside 0..100 are configuration mistakes: they are clamped
// rather than allowed to scale a budget beyond free memory.
int64_t clampPercent(int64_t value, int64_t low) { return std::clamp<int64_t>(value, low, 100); }

// share × percent / 100 without overflow (percent is at most 100).
uint64_t percentOf(uint64_t share, int64_t percent) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(share) * static_cast<uint64_t>(percent) / 100);
}

// A negative size is as good as no size.
std::optional<uint64_t> sizeFrom(std::optional<int64_t> value) {
  if (!value || *value < 0)
    return std::nullopt;
  return static_cast<uint64_t>(*value);
}
} // namespace

// The remainder is what sticks out past the last multiple: 300 with multiple 256 leaves 44, so 212
// is added to give 512. Where less room than that is left below UINT64_MAX, the remainder is
// dropped instead, so the result stays a multiple but is then smaller than the value.
uint64_t roundUpSaturating(uint64_t value, uint64_t multiple) {
  uint64_t remainder = value % multiple;
  if (remainder == 0)
    return value;
  uint64_t room = UINT64_MAX - value;
  if (room < multiple - remainder)
    return value - remainder;
  return value + (multiple - remainder);
}

// Each early return leaves budget and chunk at 0, which is what enabled() reads as off; onlyMode
// is set before them and survives.
MemoryManagerSizing sizeDeviceMemoryManager(const DeviceMemoryManagerConfig &config, const DeviceMemoryFacts &device) {
  MemoryManagerSizing sizing;
  sizing.onlyMode = config.onlyMode && device.api != "cpu";
  uint64_t freeMemory = device.freeMemory;
  if (freeMemory == 0)
    return sizing;

  // An explicit 0 turns the manager off, while a missing or negative size falls through to the
  // percentage of free memory.
  std::optional<uint64_t> configured = sizeFrom(config.size);
  if (configured && *configured == 0)
    return sizing;
  uint64_t size = configured.value_or(0);
  if (!configured || size > freeMemory) {
    // The percentage applies to free memory, not to the size asked for: with 8 GiB free, a size of
    // 10 GiB and no percentage set, the result is 90% of 8 GiB, about 7.2 GiB.
    int64_t percent = clampPercent(config.sizePercent.value_or(90), 0);
    if (percent == 0)
      return sizing;
    if (configured)
      sizing.warning = "DeviceContext.MemoryManager: Requested maximum memory manager size (" + formatByteSize(size) +
                       ") does not fit into available free memory (" + formatByteSize(freeMemory) + "), using " +
                       std::to_string(percent) + "% of all free memory instead.\n";
    size = percentOf(freeMemory, percent);
  }

  int64_t chunkPercent = clampPercent(config.chunkPercent.value_or(100), 1);
  uint64_t budget = roundUpSaturating(size, MemoryManagerGranule);
  // Rounding the share up can pass a budget that saturated, hence the cap.
  uint64_t chunk = std::min(roundUpSaturating(percentOf(budget, chunkPercent), MemoryManagerGranule), budget);

  if (device.supportsVmm && config.vmm.value_or(device.prefersVmm)) {
    sizing.vmm = true;
    // Without a granularity there is nothing to map: the manager stays off.
    uint64_t granularity = device.vmmGranularity.value_or(0);
    if (granularity == 0)
      return sizing;
    int64_t pageMB = std::max<int64_t>(config.vmmPageMB.value_or(256), 1);
    // The test comes before the shift because shifting by 20 would lose the high bits of a huge
    // page count.
    uint64_t pageBytes =
        static_cast<uint64_t>(pageMB) > (UINT64_MAX >> 20) ? UINT64_MAX : static_cast<uint64_t>(pageMB) << 20;
    uint64_t page = roundUpSaturating(pageBytes, granularity);
    // The budget becomes whole pages and the chunk the entire budget, so the chunk percentage has
    // no effect in this mode. With 256 MiB pages, a budget of 1000 MiB grows to 1024 MiB.
    budget = roundUpSaturating(budget, page);
    chunk = budget;
    sizing.vmmPageSize = page;
  }
  sizing.budget = budget;
  sizing.chunk = chunk;
  return sizing;
}

MemoryManagerSizing sizeHostMemoryManager(const HostMemoryManagerConfig &config, llvm::StringRef api) {
  MemoryManagerSizing sizing;
  if (api == "metal")
    return sizing;
  uint64_t size = sizeFrom(config.size).value_or(uint64_t(16) << 30);
  uint64_t budget = roundUpSaturating(size, MemoryManagerGranule);
  // Unlike the device's lower bound of 1, a percentage of 0 is kept here and gives a chunk of 0,
  // which disables the manager. With the defaults, 8% of 16 GiB is 5242.88 granules, rounded up to
  // 5243.
  int64_t chunkPercent = clampPercent(config.chunkPercent.value_or(8), 0);
  sizing.budget = budget;
  sizing.chunk = std::min(roundUpSaturating(percentOf(budget, chunkPercent), MemoryManagerGranule), budget);
  return sizing;
}

} // namespace Q::Driver

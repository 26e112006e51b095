//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUDeviceSlots.h - GPU devices per ordinal -*- C++ -*-===//
//
// What the GPU back ends share about their devices: one device per ordinal
// for the life of the process, in slots sized once from the back end's
// device count, and the cap a *_VISIBLE_DEVICES variable puts on that count.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPUDEVICESLOTS_H
#define XELRT_TAVRIK_DRIVER_GPUDEVICESLOTS_H

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

#include "llvm/ADT/StringRef.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace Q::Driver {

/// \p count capped by the number of entries of the list in \p variable, read
/// now: entries are counted, not parsed, and the empty list has none.
inline int32_t capByVisibleDevices(int32_t count, const char *variable) {
  std::optional<std::string> visible = readEnvironment(variable);
  if (!visible)
    return count;
  llvm::StringRef list(*visible);
  int32_t entries = list.empty() ? 0 : static_cast<int32_t>(list.count(',')) + 1;
  return std::min(count, entries);
}

/// The devices of one GPU back end by ordinal, each made once and kept for
/// the process, or the reason the slots could not be sized. Creation locks
/// \c mutex across the lookup, the making and the storing.
template <typename DeviceType> struct GPUDeviceSlots {
  /// \p source names the back end in its errors, \p label in the text for a
  /// missing device.
  GPUDeviceSlots(const char *source, const char *label, Result<int32_t> count) : source(source), label(label) {
    if (!count) {
      errorText = ErrorText(XELRT_DRIVER_ERROR(source, "operator()", count.errorText())).message();
      return;
    }
    slots.assign(static_cast<size_t>(std::max<int32_t>(*count, 0)), nullptr);
    made = true;
  }

  /// The device in the slot of \p ordinal, or the one \p make gives
  /// (a Result<DeviceType *>), called under the creation lock. A new device
  /// is stored before its health check: when the check fails the first call
  /// fails with its text, and later calls return the device unchecked. A
  /// failed \p make leaves the slot empty for the next call. Errors of this
  /// function name "get".
  template <typename Make> Result<DeviceType *> getOrCreate(int32_t ordinal, Make make) {
    constexpr const char *Function = "get";
    if (!made)
      return XELRT_DRIVER_ERROR(source, Function, errorText);
    std::lock_guard<std::mutex> lock(mutex);
    // The count is read again by callers (*_VISIBLE_DEVICES may change)
    // while the slots were sized once: the slots bound the ordinal.
    if (!hasSlot(ordinal))
      return XELRT_DRIVER_ERROR(source, Function, missingText(ordinal));
    if (DeviceType *existing = slots[ordinal])
      return existing;
    Result<DeviceType *> created = make();
    if (!created)
      return created;
    slots[ordinal] = *created;
    if (Result<void> health = (*created)->checkHealth(); !health)
      return XELRT_DRIVER_ERROR(source, Function, health.errorText());
    return created;
  }

  /// Whether \p ordinal has a slot.
  bool hasSlot(int32_t ordinal) const { return ordinal >= 0 && static_cast<size_t>(ordinal) < slots.size(); }

  /// "<label> device <ordinal> does not exist: <n> device(s) available".
  std::string missingText(int32_t ordinal) const {
    return (llvm::Twine(label) + " device " + llvm::Twine(ordinal) +
            " does not exist: " + llvm::Twine(static_cast<uint64_t>(slots.size())) + " device(s) available")
        .str();
  }

  const char *source;
  const char *label;
  bool made = false;
  std::string errorText;
  std::mutex mutex;
  std::vector<DeviceType *> slots;
};

} // namespace Q::Driver

#endif

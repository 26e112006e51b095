//===- TAVRIK/lib/Driver/DeviceContext/GPUDeviceSlots.h - GPU devices per ordinal -*- C++ -*-===//
//
// What the GPU back ends share about their devices: one device per ordinal
// for the life of the process, in slots sized once from the back end's
// device count, and the cap a *_VISIBLE_DEVICES variable puts on that count.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPUDEVICESLOTS_H
#define XELRT_TAVRIK_DRIVER_GPUDEVICESLOTS_H

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPULibraryLoader.h"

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
template <typename GPUDevice> struct GPUDeviceSlots {
  /// \p source names the back end in the kept error.
  GPUDeviceSlots(const char *source, Result<int32_t> count) {
    if (!count) {
      errorText = ErrorText(XELRT_DRIVER_ERROR(source, "operator()", count.errorText())).message();
      return;
    }
    slots.assign(static_cast<size_t>(std::max<int32_t>(*count, 0)), nullptr);
    made = true;
  }

  /// Whether \p ordinal has a slot; the count read later may differ from the
  /// one the slots were sized with, and the slots bound the ordinal.
  bool hasSlot(int32_t ordinal) const { return ordinal >= 0 && static_cast<size_t>(ordinal) < slots.size(); }

  /// "<label> device <ordinal> does not exist: <n> device(s) available".
  std::string missingText(llvm::StringRef label, int32_t ordinal) const {
    return (label + " device " + llvm::Twine(ordinal) +
            " does not exist: " + llvm::Twine(static_cast<uint64_t>(slots.size())) + " device(s) available")
        .str();
  }

  bool made = false;
  std::string errorText;
  std::mutex mutex;
  std::vector<GPUDevice *> slots;
};

} // namespace Q::Driver

#endif

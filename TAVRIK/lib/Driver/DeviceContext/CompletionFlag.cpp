//===- TAVRIK/lib/Driver/DeviceContext/CompletionFlag.cpp - Host words a device signals -===//
#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

#include <cstddef>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q::Driver {

CompletionFlag::CompletionFlag(DeviceContext &context, void *hostWord, uint64_t deviceAddress)
    : owner(RCRef<DeviceContext>::share(&context)), word(static_cast<uint64_t *>(hostWord)), device(deviceAddress) {}

CompletionFlag::~CompletionFlag() {
  // The record's field order is shared with the rest of the product.
  static_assert(offsetof(CompletionFlag, owner) == 8);
  static_assert(offsetof(CompletionFlag, word) == 16);
  static_assert(offsetof(CompletionFlag, device) == 24);
  if (word) {
    Result<void> freed = owner->freeCompletionFlag(word);
    if (!freed)
      owner->setAsyncError(XELRT_DRIVER_ERROR(DeviceContextSource, "~CompletionFlag", freed.errorText()));
    word = nullptr;
  }
  owner.reset();
}

} // namespace Q::Driver

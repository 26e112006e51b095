//===- runtime/CPUDeviceLayout.cpp - Binary layout checks -----------------===//
//
// The CPU-device records are shared with the asynchronous runtime; these
// checks keep their offsets where the runtime expects them on x86_64 and
// Arm64 alike.
//
//===----------------------------------------------------------------------===//
#include "runtime/CPUDevice.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q::Corvel {

// Stops the build when a change to one of the shared records alters its size or moves a checked
// field. The total also covers the tail: reserved128 ends at 132, which 8-byte alignment rounds up
// to 136.
static_assert(sizeof(CPUDeviceOptions) == 136);
static_assert(offsetof(CPUDeviceOptions, profileFileName) == 16);
// Holds only where std::string takes 32 bytes (16 + 32), so it also ties the build to a standard
// library with that string size.
static_assert(offsetof(CPUDeviceOptions, pinnedCore) == 48);
static_assert(offsetof(CPUDeviceOptions, enableWorkStealing) == 56);
static_assert(offsetof(CPUDeviceOptions, busyWaitMicros) == 64);
static_assert(offsetof(CPUDeviceOptions, enableAffinity) == 72);
static_assert(offsetof(CPUDeviceOptions, threadNamePrefix) == 80);
static_assert(offsetof(CPUDeviceOptions, schedulingFlags) == 112);
static_assert(offsetof(CPUDeviceOptions, schedulingPolicy) == 116);
static_assert(offsetof(CPUDeviceOptions, useHugePages) == 120);
static_assert(offsetof(CPUDeviceOptions, reserved124) == 124);
static_assert(offsetof(CPUDeviceOptions, reserved128) == 128);

static_assert(sizeof(CPUDevice) == 152);
static_assert(offsetof(CPUDevice, allocator) == 16);
static_assert(offsetof(CPUDevice, executor) == 24);
static_assert(offsetof(CPUDevice, profileBaseName) == 32);
// The 19 reserved bytes after the index fill 77 to 95, which puts chain at 96.
static_assert(offsetof(CPUDevice, index) == 76);
static_assert(offsetof(CPUDevice, chain) == 96);
static_assert(offsetof(CPUDevice, children) == 104);

static_assert(sizeof(Detail::CPUDeviceTable) == 2368);
// padding0 fills what pthread_mutex_t leaves of the first 48 bytes, so a different mutex size does
// not move this field.
static_assert(offsetof(Detail::CPUDeviceTable, freeData) == 48);
static_assert(offsetof(Detail::CPUDeviceTable, freeSize) == 56);
static_assert(offsetof(Detail::CPUDeviceTable, freeCapacity) == 64);
static_assert(offsetof(Detail::CPUDeviceTable, freeInline) == 72);
// freeInline covers 72 to 327; 255 pointers of 8 bytes then end at 2368.
static_assert(offsetof(Detail::CPUDeviceTable, devices) == 328);

} // namespace Q::Corvel

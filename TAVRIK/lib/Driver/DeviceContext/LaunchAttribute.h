//===- TAVRIK/lib/Driver/DeviceContext/LaunchAttribute.h - Launch attributes -*- C++ -*-===//
#ifndef XELRT_TAVRIK_DRIVER_LAUNCHATTRIBUTE_H
#define XELRT_TAVRIK_DRIVER_LAUNCHATTRIBUTE_H

#include <cstdint>

namespace Q::Driver {

/// One kernel-launch attribute as callers pass it: the layout of the CUDA
/// driver's launch attribute (id, padding, 64-byte value), handed to the
/// driver unchanged.
struct LaunchAttribute {
  uint32_t id;
  uint32_t reserved;
  alignas(8) unsigned char value[64];
};
static_assert(sizeof(LaunchAttribute) == 72, "callers pass arrays of 72-byte records");

} // namespace Q::Driver

#endif

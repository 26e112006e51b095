//===- TAVRIK/lib/Driver/DeviceContext/Memory/MemoryKind.h - Memory spaces and ownership -*- C++ -*-===//
//
// The two facts every buffer and memory manager is made with: where its
// memory lives and whether releasing it gives the memory back. Named, so a
// call reads "MemorySpace::Host, Ownership::Owned" instead of "true, true".
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MEMORYKIND_H
#define XELRT_TAVRIK_DRIVER_MEMORYKIND_H

#include <cstdint>

namespace Q::Driver {

/// Where memory lives: on the device, or in pinned host memory.
enum class MemorySpace : uint8_t { Device, Host };

/// Whether a buffer gives its memory back when it is destroyed.
enum class Ownership : uint8_t { Borrowed, Owned };

} // namespace Q::Driver

#endif

//===- runtime/FillHomogeneous.h - Filling memory with one value -*- C++ -*-===//
//
// The CPU device context fills buffers with one element value repeated; the
// element type's code says how wide the value is.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_FILLHOMOGENEOUS_H
#define XELRT_RUNTIME_FILLHOMOGENEOUS_H

#include "runtime/DType.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include <cstdint>

namespace Q {

/// Writes \p count copies of the element at \p value to \p destination.
/// Element types of unknown width, or whose width is not a whole number of
/// bytes, are refused.
XELRT_API Result<void> fillHomogeneous(void *destination, uint64_t count, DType type, const void *value);

} // namespace Q

#endif

//===- runtime/VexaValue.h - Values of the product's language ----*- C++ -*-===//
//
// The payload of "Q::VexaValue" values: data owned through a destroy function
// of the language's own, laid out as compiled code writes it.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_VEXAVALUE_H
#define XELRT_RUNTIME_VEXAVALUE_H

#include <cstddef>
#include <cstdint>

namespace Q {

struct VexaValue {
  using DestroyFn = void (*)(void *data);

  void *data;
  DestroyFn destroy; // may be null: nothing to run before the data is freed
  uint8_t engaged;
  uint8_t ownsBuffer; // the data was allocated for the value and is freed with it
  uint8_t fromPython;
};

static_assert(sizeof(VexaValue) == 24);
static_assert(offsetof(VexaValue, destroy) == 8);
static_assert(offsetof(VexaValue, engaged) == 16);
static_assert(offsetof(VexaValue, ownsBuffer) == 17);
static_assert(offsetof(VexaValue, fromPython) == 18);

} // namespace Q

#endif

//===- runtime/ValueTypes.h - Payload types of the C interface ---*- C++ -*-===//
//
// Every payload the C interface stores is a registered value type: its name
// is fixed ("long", "Q::TAVRIK::Tensor", ...) and it is registered, with the
// function that destroys such a payload, on first use. Hosts and tests that
// make such values themselves (a device-context value, a state context) ask
// getValueTypeIndex for the index.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_VALUETYPES_H
#define XELRT_RUNTIME_VALUETYPES_H

#include "runtime/Export.h"
#include "runtime/TypeRegistry.h"

#include <cstdint>

namespace Q::TAVRIK {

enum class ValueType : uint8_t {
  Long,             // "long": int64
  Bool,             // "bool": one byte
  Chain,            // "Q::Corvel::Chain": completion only
  TensorBufferRef,  // "Q::TAVRIK::TensorBufferRef"
  Tensor,           // "Q::TAVRIK::Tensor"
  TensorShape,      // "Q::TensorShape"
  DeviceBufferRef,  // "Q::RCRef<Q::Driver::DeviceBuffer>"
  DeviceGraphRef,   // "Q::RCRef<Q::Driver::DeviceGraph>"
  DeviceContextRef, // "Q::RCRef<Q::Driver::DeviceContext>"
  VexaValue,        // "Q::VexaValue"
  StateContext,     // "Q::TAVRIK::StateContext"
  IntStateSlot,     // "Q::TAVRIK::IntStateSlot"
  TensorStateSlot,  // "Q::TAVRIK::TensorStateSlot"
};

/// The registered index of \p type (registered on first use).
XELRT_API uint16_t getValueTypeIndex(ValueType type);

/// For the layers above: the cache of \p type, a payload they own (the
/// driver's counted handles), which getValueTypeIndex answers from. The
/// driver registers its handles when the library is loaded.
XELRT_API void registerValueType(ValueType type, Detail::TypeIndexCache &cache);

/// The library's own caches, read on every create and read call.
namespace Types {
extern Detail::TypeIndexCache Long;
extern Detail::TypeIndexCache Bool;
extern Detail::TypeIndexCache TensorBufferRef;
extern Detail::TypeIndexCache Tensor;
extern Detail::TypeIndexCache TensorShape;
extern Detail::TypeIndexCache VexaValue;
extern Detail::TypeIndexCache StateContext;
extern Detail::TypeIndexCache IntStateSlot;
extern Detail::TypeIndexCache TensorStateSlot;
} // namespace Types

} // namespace Q::TAVRIK

#endif

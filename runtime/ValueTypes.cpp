//===- runtime/ValueTypes.cpp - Payload types of the C interface ----------===//
//
// The destroy function registered with each payload type. A value's payload
// is destroyed through it when the value's last reference goes.
//
//===----------------------------------------------------------------------===//
#include "runtime/ValueTypes.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "runtime/AsyncValue.h"
#include "runtime/StateSlots.h"
#include "runtime/TensorRef.h"
#include "runtime/TensorShape.h"
#include "runtime/VexaValue.h"

#include <cstdlib>

namespace Q::TAVRIK {

namespace {
template <typename T> void destroyAs(void *payload) { static_cast<T *>(payload)->~T(); }

void destroyBufferRef(void *payload) { static_cast<TensorBufferRef *>(payload)->releaseOwner(); }

void destroyTensor(void *payload) {
  auto *tensor = static_cast<Tensor *>(payload);
  tensor->shape.~TensorShape();
  tensor->buffer.releaseOwner();
}

void destroyVexaValue(void *payload) {
  auto *value = static_cast<Q::VexaValue *>(payload);
  if (!value->engaged || !value->data)
    return;
  // A value without a destroy function of its own still owns its buffer.
  if (value->destroy)
    value->destroy(value->data);
  if (value->ownsBuffer)
    std::free(value->data);
}

void destroyStateContext(void *payload) {
  auto *context = static_cast<TAVRIK::StateContext *>(payload);
  for (TypedValueHolder &slot : context->slots)
    slot.reset();
  context->~StateContext();
}

void destroyTensorStateSlot(void *payload) { static_cast<TAVRIK::TensorStateSlot *>(payload)->buffer.releaseOwner(); }
} // namespace

namespace Types {
Detail::TypeIndexCache Long("long", nullptr);
Detail::TypeIndexCache Bool("bool", nullptr);
Detail::TypeIndexCache TensorBufferRef("Q::TAVRIK::TensorBufferRef", &destroyBufferRef);
Detail::TypeIndexCache Tensor("Q::TAVRIK::Tensor", &destroyTensor);
Detail::TypeIndexCache TensorShape("Q::TensorShape", &destroyAs<Q::TensorShape>);
Detail::TypeIndexCache DeviceBufferRef("Q::RCRef<Q::Driver::DeviceBuffer>", &destroyAs<RCRef<Driver::DeviceBuffer>>);
Detail::TypeIndexCache DeviceGraphRef("Q::RCRef<Q::Driver::DeviceGraph>", &destroyAs<RCRef<Driver::DeviceGraph>>);
Detail::TypeIndexCache DeviceContextRef("Q::RCRef<Q::Driver::DeviceContext>", &destroyAs<RCRef<Driver::DeviceContext>>);
Detail::TypeIndexCache VexaValue("Q::VexaValue", &destroyVexaValue);
Detail::TypeIndexCache StateContext("Q::TAVRIK::StateContext", &destroyStateContext);
Detail::TypeIndexCache IntStateSlot("Q::TAVRIK::IntStateSlot", nullptr);
Detail::TypeIndexCache TensorStateSlot("Q::TAVRIK::TensorStateSlot", &destroyTensorStateSlot);
} // namespace Types

// Each RCRef payload is exactly the object pointer.
static_assert(sizeof(RCRef<Driver::DeviceBuffer>) == 8);
static_assert(sizeof(RCRef<Driver::DeviceGraph>) == 8);
static_assert(sizeof(RCRef<Driver::DeviceContext>) == 8);

uint16_t getValueTypeIndex(ValueType type) {
  switch (type) {
  case ValueType::Long:
    return Types::Long.get();
  case ValueType::Bool:
    return Types::Bool.get();
  case ValueType::Chain:
    return Corvel::getChainTypeIndex();
  case ValueType::TensorBufferRef:
    return Types::TensorBufferRef.get();
  case ValueType::Tensor:
    return Types::Tensor.get();
  case ValueType::TensorShape:
    return Types::TensorShape.get();
  case ValueType::DeviceBufferRef:
    return Types::DeviceBufferRef.get();
  case ValueType::DeviceGraphRef:
    return Types::DeviceGraphRef.get();
  case ValueType::DeviceContextRef:
    return Types::DeviceContextRef.get();
  case ValueType::VexaValue:
    return Types::VexaValue.get();
  case ValueType::StateContext:
    return Types::StateContext.get();
  case ValueType::IntStateSlot:
    return Types::IntStateSlot.get();
  case ValueType::TensorStateSlot:
    return Types::TensorStateSlot.get();
  }
  return Detail::NoTypeIndex;
}

} // namespace Q::TAVRIK

//===- runtime/ValueTypes.cpp - Payload types of the C interface ----------===//
//
// The destroy function registered with each payload type. A value's payload
// is destroyed through it when the value's last reference goes.
//
//===----------------------------------------------------------------------===//
#include "runtime/ValueTypes.h"

#include "runtime/AsyncValue.h"
#include "runtime/StateSlots.h"
#include "runtime/TensorRef.h"
#include "runtime/TensorShape.h"
#include "runtime/VexaValue.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace Q::TAVRIK {

namespace {
// Ties payload types to their names, destroy functions and process-wide indexes. A cache registers
// its name and function together on the first get; a null function means there is nothing to
// destroy. Handles owned by a higher layer are answered from a table that registerValueType fills,
// so that call must come before their index is asked for. The destroy functions end what a payload
// holds without freeing the payload's own memory.
template <typename T> void destroyAs(void *payload) { static_cast<T *>(payload)->~T(); }

void destroyBufferRef(void *payload) { static_cast<TensorBufferRef *>(payload)->releaseOwner(); }

// Ends the two members one by one instead of running Tensor's own destructor: the shape frees its
// heap array if it has one, then the buffer releases its owner.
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
  // Comes last because destroy is handed the same pointer.
  if (value->ownsBuffer)
    std::free(value->data);
}

void destroyStateContext(void *payload) {
  auto *context = static_cast<TAVRIK::StateContext *>(payload);
  // reset leaves each slot empty, so a later reset of the same slot finds no object to destroy
  // twice.
  for (TypedValueHolder &slot : context->slots)
    slot.reset();
  context->~StateContext();
}

void destroyTensorStateSlot(void *payload) { static_cast<TAVRIK::TensorStateSlot *>(payload)->buffer.releaseOwner(); }
} // namespace

namespace Types {
// The name is the registry key: if it was registered earlier, that index comes back and the
// function given here is not recorded.
Detail::TypeIndexCache Long("long", nullptr);
Detail::TypeIndexCache Bool("bool", nullptr);
Detail::TypeIndexCache TensorBufferRef("Q::TAVRIK::TensorBufferRef", &destroyBufferRef);
Detail::TypeIndexCache Tensor("Q::TAVRIK::Tensor", &destroyTensor);
Detail::TypeIndexCache TensorShape("Q::TensorShape", &destroyAs<Q::TensorShape>);
Detail::TypeIndexCache VexaValue("Q::VexaValue", &destroyVexaValue);
Detail::TypeIndexCache StateContext("Q::TAVRIK::StateContext", &destroyStateContext);
Detail::TypeIndexCache IntStateSlot("Q::TAVRIK::IntStateSlot", nullptr);
Detail::TypeIndexCache TensorStateSlot("Q::TAVRIK::TensorStateSlot", &destroyTensorStateSlot);
} // namespace Types

namespace {
/// The caches of the payload types a layer above owns, once it has
/// registered them.
std::atomic<Detail::TypeIndexCache *> registeredCaches[size_t(ValueType::TensorStateSlot) + 1];

uint16_t registeredIndex(ValueType type) {
  Detail::TypeIndexCache *cache = registeredCaches[size_t(type)].load(std::memory_order_acquire);
  return cache ? cache->get() : Detail::NoTypeIndex;
}
} // namespace

// Keeps the address, so the cache must outlive later lookups. The release store pairs with the
// acquire load in registeredIndex, which gives NoTypeIndex until then.
void registerValueType(ValueType type, Detail::TypeIndexCache &cache) {
  registeredCaches[size_t(type)].store(&cache, std::memory_order_release);
}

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
  case ValueType::DeviceGraphRef:
  case ValueType::DeviceContextRef:
    return registeredIndex(type);
  case ValueType::VexaValue:
    return Types::VexaValue.get();
  case ValueType::StateContext:
    return Types::StateContext.get();
  case ValueType::IntStateSlot:
    return Types::IntStateSlot.get();
  case ValueType::TensorStateSlot:
    return Types::TensorStateSlot.get();
  }
  // Reached for a value that matches no enumerator; without a default, compilers can warn about a
  // missing case.
  return Detail::NoTypeIndex;
}

} // namespace Q::TAVRIK

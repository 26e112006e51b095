//===- TAVRIK/lib/Driver/DeviceContext/HandleValueTypes.cpp - Handles as values -===//
#include "TAVRIK/lib/Driver/DeviceContext/HandleValueTypes.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "runtime/ValueTypes.h"

namespace Q::Driver {

namespace {
template <typename T> void destroyAs(void *payload) { static_cast<T *>(payload)->~T(); }
} // namespace

namespace HandleTypes {
Detail::TypeIndexCache DeviceBufferRef("Q::RCRef<Q::Driver::DeviceBuffer>", &destroyAs<RCRef<DeviceBuffer>>);
Detail::TypeIndexCache DeviceGraphRef("Q::RCRef<Q::Driver::DeviceGraph>", &destroyAs<RCRef<DeviceGraph>>);
Detail::TypeIndexCache DeviceContextRef("Q::RCRef<Q::Driver::DeviceContext>", &destroyAs<RCRef<DeviceContext>>);
} // namespace HandleTypes

// Each RCRef payload is exactly the object pointer.
static_assert(sizeof(RCRef<DeviceBuffer>) == 8);
static_assert(sizeof(RCRef<DeviceGraph>) == 8);
static_assert(sizeof(RCRef<DeviceContext>) == 8);

namespace {
/// getValueTypeIndex answers for the handles from the moment the library is
/// loaded, as the target registries are filled.
[[maybe_unused]] const bool HandleTypesRegistered = [] {
  TAVRIK::registerValueType(TAVRIK::ValueType::DeviceBufferRef, HandleTypes::DeviceBufferRef);
  TAVRIK::registerValueType(TAVRIK::ValueType::DeviceGraphRef, HandleTypes::DeviceGraphRef);
  TAVRIK::registerValueType(TAVRIK::ValueType::DeviceContextRef, HandleTypes::DeviceContextRef);
  return true;
}();
} // namespace

} // namespace Q::Driver

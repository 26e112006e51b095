//===- init/Context.cpp - The process context -----------------------------===//
#include "init/Context.h"

#include "platform/globals/NexoGlobals.h"
#include "runtime/CPUDevice.h"
#include "runtime/TensorPrint.h"
#include "runtime/TypeRegistry.h"

#include <mutex>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q {

static_assert(sizeof(std::atomic<int32_t>) == 4);

namespace {
/// The registered destroy function runs the teardown in place; holders of
/// the context drop a reference instead (ContextValueType::deleteValue).
void destroyCPUDevice(void *device) { static_cast<Corvel::CPUDevice *>(device)->~CPUDevice(); }
Detail::TypeIndexCache CPUDeviceType("Q::Corvel::CPUDevice", &destroyCPUDevice);
} // namespace

uint16_t ContextValueType<Corvel::CPUDevice>::typeIndex() { return CPUDeviceType.get(); }
void ContextValueType<Corvel::CPUDevice>::deleteValue(Corvel::CPUDevice *device) { device->release(); }

namespace {
void destroyPrintOptions(void *options) { static_cast<DebugTensorPrintOptions *>(options)->~DebugTensorPrintOptions(); }
Detail::TypeIndexCache PrintOptionsType("Q::DebugTensorPrintOptions", &destroyPrintOptions);
} // namespace

uint16_t ContextValueType<DebugTensorPrintOptions>::typeIndex() { return PrintOptionsType.get(); }
void ContextValueType<DebugTensorPrintOptions>::deleteValue(DebugTensorPrintOptions *options) { delete options; }

bool Context::tryAddRef() {
  int32_t count = refCount.load(std::memory_order_seq_cst);
  while (count > 0)
    if (refCount.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst))
      return true;
  return false;
}

void Context::release() {
  if (refCount.fetch_sub(1, std::memory_order_seq_cst) == 1)
    delete this;
}

void Context::setCPUDevice(Corvel::CPUDevice *device) {
  using Type = ContextValueType<Corvel::CPUDevice>;
  frontSlot = TypedValueHolder(device, Type::typeIndex(), [](Corvel::CPUDevice *d) { Type::deleteValue(d); });
}

Context::~Context() {
  {
    std::lock_guard<std::recursive_mutex> lock(getGlobalContextMutex());
    clearGlobalContextPointerIfEquals(this);
  }
  values.destroyAllNewestFirst();
  // The CPU device goes last: tearing it down writes the profile of
  // everything the other values did.
  frontSlot.reset();
}

} // namespace Q

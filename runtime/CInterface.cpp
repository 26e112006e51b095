//===- runtime/CInterface.cpp - Values through the C interface ------------===//
//
// Creating, reading and releasing values for compiled model code, and error
// values. Every function runs on the caller's thread and takes no lock; the
// slot belongs to its caller.
//
//===----------------------------------------------------------------------===//
#include "runtime/CInterface.h"

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/HandleValueTypes.h"
#include "init/Context.h"
#include "init/ContextStartup.h"
#include "runtime/AsyncSlot.h"
#include "runtime/AsyncValue.h"
#include "runtime/Support.h"
#include "runtime/TensorPrint.h"
#include "runtime/TensorRef.h"
#include "runtime/TensorShape.h"
#include "runtime/ValueTypes.h"
#include "runtime/VexaValue.h"

#include "llvm/Support/raw_ostream.h"

using namespace Q;
using namespace Q::TAVRIK;
using Q::Corvel::AsyncValue;

namespace {

// Shared by the slot-storing and the value-returning tensor creators, so both build the same
// payload. The caller's reference to storage moves into the buffer reference without an addRef.
// Only the low byte of elementType survives the cast: 257 becomes code 1.
Tensor makeTensor(AsyncValue *storage, void *data, uint64_t size, int64_t rank, const int64_t *dims, int elementType) {
  return Tensor{TensorBufferRef{data, size, storage}, Q::TensorShape(dims, rank, DType(uint8_t(elementType)))};
}

// Both language-value creators end here and differ only in fromPython, which is kept as a byte in
// the value. Ownership of data passes to the new value, so the caller must not free it afterwards.
void createVexaValue(void *data, VexaValue::DestroyFn destroy, bool fromPython, AsyncValue **slot) {
  emplaceAsyncValue(slot, Types::VexaValue, Q::VexaValue{data, destroy, 1, 1, uint8_t(fromPython)});
}

} // namespace

//===----------------------------------------------------------------------===//
// Creating values
//===----------------------------------------------------------------------===//

void XEL_RT_CreateAsync_ssizet(int64_t value, AsyncValue **slot) { emplaceAsyncValue(slot, Types::Long, value); }

// Stores the same type as the ssizet variant, so a reader cannot tell which of the two made a
// value.
void XEL_RT_CreateAsync_int64t(int64_t value, AsyncValue **slot) { emplaceAsyncValue(slot, Types::Long, value); }

void XEL_RT_CreateAsync_bool(int value, AsyncValue **slot) {
  // The low byte as given: compiled code passes 0 or 1 and reads the byte.
  emplaceAsyncValue(slot, Types::Bool, uint8_t(value));
}

void XEL_RT_CreateAsync_chain(AsyncValue **slot) {
  // A chain carries no data, only its type and its completed state, so an empty struct serves as
  // the payload.
  struct Empty {};
  emplaceAsyncValue(slot, Corvel::getChainTypeIndex(), Empty{});
}

void XEL_RT_CreateAsyncDeviceBufferRefByTakingHandle(Driver::DeviceBuffer *handle, void *data, uint64_t size,
                                                     AsyncValue **slot) {
  // Ownership is nested: adopt takes the handle's reference without raising the count, the owner
  // value holds that, and the buffer reference below holds the owner. Releasing the last reference
  // to the stored value therefore releases the driver buffer too. The caller must not release the
  // handle itself.
  AsyncValue *owner =
      Corvel::makeAvailableAsyncValue(Corvel::getCurrentCPUDeviceIndex(), Q::Driver::HandleTypes::DeviceBufferRef.get(),
                                      RCRef<Driver::DeviceBuffer>::adopt(handle));
  emplaceAsyncValue(slot, Types::TensorBufferRef, TensorBufferRef{data, size, owner});
}

void XEL_RT_CreateAsyncDeviceGraphRefByTakingHandle(Driver::DeviceGraph *handle, AsyncValue **slot) {
  emplaceAsyncValue(slot, Q::Driver::HandleTypes::DeviceGraphRef, RCRef<Driver::DeviceGraph>::adopt(handle));
}

// No reference is added to storage here. A caller that goes on using storage after this call needs
// a second reference of its own.
void XEL_RT_CreateAsyncBufferRefFromStorage(AsyncValue *storage, void *data, uint64_t size, AsyncValue **slot) {
  emplaceAsyncValue(slot, Types::TensorBufferRef, TensorBufferRef{data, size, storage});
}

void XEL_RT_CreateAsyncTensorRefFromStorage(AsyncValue *storage, void *data, uint64_t size, int64_t rank,
                                            const int64_t *dims, int elementType, AsyncValue **slot) {
  emplaceAsyncValue(slot, Types::Tensor, makeTensor(storage, data, size, rank, dims, elementType));
}

// There is no slot here, so no placeholder is resolved and no old value is released; the caller
// gets a fresh value and must release it.
AsyncValue *XEL_RT_CreateBufferRefAsyncValue(AsyncValue *storage, void *data, uint64_t size) {
  return Corvel::makeAvailableAsyncValue(Corvel::getCurrentCPUDeviceIndex(), Types::TensorBufferRef.get(),
                                         TensorBufferRef{data, size, storage});
}

AsyncValue *XEL_RT_CreateTensorRefAsyncValue(AsyncValue *storage, void *data, uint64_t size, int64_t rank,
                                             const int64_t *dims, int elementType) {
  return Corvel::makeAvailableAsyncValue(Corvel::getCurrentCPUDeviceIndex(), Types::Tensor.get(),
                                         makeTensor(storage, data, size, rank, dims, elementType));
}

void XEL_RT_CreateAsyncTensorShape(const int64_t *dims, int64_t rank, AsyncValue **slot) {
  emplaceAsyncValue(slot, Types::TensorShape, Q::TensorShape(dims, rank));
}

void XEL_RT_CreateOwnedAsyncVexaValue(void *data, XEL_RT_VexaDestroyFn destroy, AsyncValue **slot) {
  createVexaValue(data, destroy, /*fromPython=*/false, slot);
}

void XEL_RT_CreateOwnedAsyncPythonVexaValue(void *data, XEL_RT_VexaDestroyFn destroy, AsyncValue **slot) {
  createVexaValue(data, destroy, /*fromPython=*/true, slot);
}

void *XEL_RT_VexaValueAllocateBuffer(uint64_t size, uint64_t alignment) {
  // alignedAllocate takes the alignment first, the reverse of this function's parameters. Both are
  // integers, so swapping them would still compile.
  return alignedAllocate(size_t(alignment), size_t(size));
}

//===----------------------------------------------------------------------===//
// Reading values
//===----------------------------------------------------------------------===//

// The typed readers register their payload type's name on first use, as the
// creators do, whichever of them a process calls first.
void *XEL_RT_GetValueFromAsync(AsyncValue **ref) { return concreteValue(ref)->payload; }

StateContext *XEL_RT_UnpackStateContext(AsyncValue **ref) {
  // The state context is itself the payload, so the returned pointer points into the value and
  // lasts only as long as the value does.
  return readRegisteringType(Types::StateContext, payloadOf<StateContext>, ref);
}

Driver::DeviceContext *XEL_RT_UnpackDeviceContext(AsyncValue **ref) {
  // The payload is a counted reference, unlike the state context above, so one more step reaches
  // the object. get() adds no reference: a caller that outlives the value must take its own.
  return readRegisteringType(
      Q::Driver::HandleTypes::DeviceContextRef,
      [](AsyncValue **ref) { return payloadOf<RCRef<Driver::DeviceContext>>(ref)->get(); }, ref);
}

void *XEL_RT_GetDataFromBuffer(AsyncValue **ref, uint64_t *size) {
  return readRegisteringType(
      Types::TensorBufferRef,
      [](AsyncValue **ref, uint64_t *size) {
        // The size is written unconditionally, so size must not be null. The returned data pointer
        // carries no reference and depends on the value's owner staying alive.
        TensorBufferRef *buffer = payloadOf<TensorBufferRef>(ref);
        *size = buffer->size;
        return buffer->data;
      },
      ref, size);
}

void *XEL_RT_GetShapeAndDataFromTensor(int64_t *dims, AsyncValue **ref) {
  return readRegisteringType(
      Types::Tensor,
      [](int64_t *dims, AsyncValue **ref) {
        Tensor *tensor = payloadOf<Tensor>(ref);
        // The rank is not reported back, so the caller must already know it and provide room for
        // that many entries: a 2x3x4 tensor writes three int64_t values, 24 bytes.
        tensor->shape.copyDims(dims, tensor->shape.getNumDims());
        return tensor->buffer.data;
      },
      dims, ref);
}

// The number of entries written is not returned. Asking for 4 dimensions of a rank 2 shape fills
// dims[0] and dims[1] and leaves the other two as they were.
void XEL_RT_GetTensorShapeFromAsync(int64_t *dims, int64_t count, AsyncValue **ref) {
  readRegisteringType(
      Types::TensorShape,
      [](int64_t *dims, int64_t count, AsyncValue **ref) { payloadOf<Q::TensorShape>(ref)->copyDims(dims, count); },
      dims, count, ref);
}

//===----------------------------------------------------------------------===//
// Releasing and errors
//===----------------------------------------------------------------------===//

namespace {
// The slot is cleared before the release, so code that runs during destruction already finds it
// null, and a slot address listed twice is released only once.
inline void releaseSlot(AsyncValue **slot) {
  if (slot && *slot)
    std::exchange(*slot, nullptr)->release();
}

// Kept out of line so that the loop's saved registers do not burden the single-value path of the
// caller.
__attribute__((noinline)) void releaseSlots(uint64_t count, AsyncValue **const *refs) {
  for (uint64_t i = 0; i < count; ++i)
    releaseSlot(refs[i]);
}
} // namespace

// A count of 0 also takes the loop, which then never reads refs; only a count of exactly 1 reads
// refs[0] directly.
void XEL_RT_DestructAsyncRefs(uint64_t count, AsyncValue **const *refs) {
  // A single value (the common call) is released without a stack frame.
  if (count != 1)
    return releaseSlots(count, refs);
  releaseSlot(refs[0]);
}

void XEL_RT_Corvel_CreateAsync_Error(AsyncValue **slot, const char *message, uint64_t length) {
  uint8_t deviceIndex = Corvel::getCurrentCPUDeviceIndex();

  Corvel::ErrorPayload error;
  // The text is copied before the slot's old value is released, so message may point into memory
  // that value owns. release() passes the copy to the payload as a raw pointer.
  error.message = makeErrorMessage(llvm::StringRef(message, size_t(length))).release();
  error.messageTag = ResultOwnedError;
  error.info = new Corvel::ErrorInfo();

  AsyncValue *old = *slot;
  // A placeholder may already have waiters, so it has to receive the error itself; putting a new
  // value in the slot would leave them waiting on the old object.
  if (old && old->isUnresolvedPlaceholder()) {
    // The slot keeps its own reference throughout: a count of 1 rises to 2 here and is back at 1
    // afterwards, which is why no release follows in this branch.
    old->addRef(); // given back once the error is stored
    old->setError(std::move(error));
    return;
  }
  // Any other old value, even a completed one, is replaced rather than changed, so other holders
  // of it do not see the error.
  AsyncValue *value = Corvel::makeErrorAsyncValue(deviceIndex, std::move(error));
  if (old)
    old->release();
  *slot = value;
  // Whatever was not moved into a value is freed by ~ErrorPayload.
}

//===----------------------------------------------------------------------===//
// Debug prints
//===----------------------------------------------------------------------===//

void XEL_RT_DebugTensorPrint(const char *label, uint64_t labelLength, int elementType, const int64_t *dims,
                             int64_t rank, void *data, uint64_t byteSize) {
  // Built before the branch, so a rank out of range ends the process with or without a label.
  Q::TensorShape shape(dims, rank, DType(uint8_t(elementType)));
  // Only the length decides; label is not read on this path and may be null.
  if (labelLength == 0) {
    llvm::raw_ostream &os = llvm::outs();
    os << "Tensor(";
    shape.print(os);
    os << ", ";
    // The temporary has a null owner, so it merely borrows data and releases nothing when it is
    // destroyed.
    printTensorBufferRef(os, TensorBufferRef{data, byteSize, nullptr});
    os << ")\n";
    // Standard output is buffered here, so the line is pushed out at once instead of waiting for
    // later output to fill the buffer.
    if (os.GetNumBytesInBuffer() != 0)
      os.flush();
    return;
  }
  // This reference is held until after the print because options may point to a value stored in
  // the context; releasing it earlier could leave that pointer dangling.
  Context *context = Init::getContext();
  DebugTensorPrintOptions defaults;
  // Null when the host attached no options, in which case the default-constructed ones above
  // apply.
  const DebugTensorPrintOptions *options = context->getValue<DebugTensorPrintOptions>();
  // Compiled code cannot act on a failed debug print: its error is dropped.
  (void)debugTensorPrint(options ? *options : defaults, data, byteSize, shape, label, labelLength);
  context->release();
}

//===----------------------------------------------------------------------===//
// Test entry
//===----------------------------------------------------------------------===//

void XEL_RT_TEST() { llvm::outs() << "XEL_RT_TEST\n"; }

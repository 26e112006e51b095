/*===- runtime/CInterface.h - The C interface of compiled model code -----===*\
|*                                                                            *|
|* Compiled model code calls these functions to wrap its results in           *|
|* reference-counted asynchronous values, read them back, release them, keep  *|
|* integers and buffers in model state slots and make error values.           *|
|*                                                                            *|
|* A slot is a caller-owned `XEL_RT_AsyncValue *` holding one reference or    *|
|* null; functions that store take the slot's address. When the slot holds    *|
|* an unresolved placeholder, the placeholder stays in the slot and forwards  *|
|* to the new value (its waiters run on the CPU device's executor);           *|
|* otherwise the new value replaces the slot's old one, which is released.    *|
|* A function that takes a handle or a storage value takes over the caller's  *|
|* reference to it. Readers follow forwarded placeholders and check neither   *|
|* state nor type: read only values known to be available and of that type.   *|
|*                                                                            *|
|* This header compiles as C and as C++.                                      *|
|*                                                                            *|
\*===----------------------------------------------------------------------===*/
#ifndef XELRT_RUNTIME_CINTERFACE_H
#define XELRT_RUNTIME_CINTERFACE_H

#include "runtime/Export.h"

#include <stdint.h>

#ifdef __cplusplus
namespace Q {
namespace Corvel {
struct AsyncValue;
}
namespace Driver {
class DeviceBuffer;
class DeviceContext;
class DeviceGraph;
} // namespace Driver
namespace TAVRIK {
struct StateContext;
}
} // namespace Q
typedef Q::Corvel::AsyncValue XEL_RT_AsyncValue;
typedef Q::Driver::DeviceBuffer XEL_RT_DeviceBuffer;
typedef Q::Driver::DeviceContext XEL_RT_DeviceContext;
typedef Q::Driver::DeviceGraph XEL_RT_DeviceGraph;
typedef Q::TAVRIK::StateContext XEL_RT_StateContext;
extern "C" {
#else
typedef struct XEL_RT_AsyncValue XEL_RT_AsyncValue;
typedef struct XEL_RT_DeviceBuffer XEL_RT_DeviceBuffer;
typedef struct XEL_RT_DeviceContext XEL_RT_DeviceContext;
typedef struct XEL_RT_DeviceGraph XEL_RT_DeviceGraph;
typedef struct XEL_RT_StateContext XEL_RT_StateContext;
#endif

/* The destroy function of a language value's data. */
typedef void (*XEL_RT_VexaDestroyFn)(void *data);

/*--- Creating values ------------------------------------------------------*/

/* A "long" value. */
XELRT_API void XEL_RT_CreateAsync_ssizet(int64_t value, XEL_RT_AsyncValue **slot);
XELRT_API void XEL_RT_CreateAsync_int64t(int64_t value, XEL_RT_AsyncValue **slot);
/* A "bool" value holding the low byte of value as given (256 stores 0). */
XELRT_API void XEL_RT_CreateAsync_bool(int value, XEL_RT_AsyncValue **slot);
/* A completed chain. */
XELRT_API void XEL_RT_CreateAsync_chain(XEL_RT_AsyncValue **slot);

/* A buffer reference {data, size} whose owner is a new value holding the
   driver buffer (the handle's reference is taken over). */
XELRT_API void XEL_RT_CreateAsyncDeviceBufferRefByTakingHandle(XEL_RT_DeviceBuffer *handle, void *data, uint64_t size,
                                                               XEL_RT_AsyncValue **slot);
/* A value holding the device graph (the handle's reference is taken over). */
XELRT_API void XEL_RT_CreateAsyncDeviceGraphRefByTakingHandle(XEL_RT_DeviceGraph *handle, XEL_RT_AsyncValue **slot);
/* A buffer reference {data, size} owned by storage (may be null). */
XELRT_API void XEL_RT_CreateAsyncBufferRefFromStorage(XEL_RT_AsyncValue *storage, void *data, uint64_t size,
                                                      XEL_RT_AsyncValue **slot);
/* A tensor: a buffer reference owned by storage and a shape of rank
   dimensions (-1: unranked) with the element-type code in element_type's
   low byte. A rank outside -1..254 ends the process. */
XELRT_API void XEL_RT_CreateAsyncTensorRefFromStorage(XEL_RT_AsyncValue *storage, void *data, uint64_t size,
                                                      int64_t rank, const int64_t *dims, int element_type,
                                                      XEL_RT_AsyncValue **slot);
/* The same two, returned as new available values (one reference for the
   caller) instead of stored into a slot. */
XELRT_API XEL_RT_AsyncValue *XEL_RT_CreateBufferRefAsyncValue(XEL_RT_AsyncValue *storage, void *data, uint64_t size);
XELRT_API XEL_RT_AsyncValue *XEL_RT_CreateTensorRefAsyncValue(XEL_RT_AsyncValue *storage, void *data, uint64_t size,
                                                              int64_t rank, const int64_t *dims, int element_type);
/* A tensor shape (element type 0) of rank dimensions (-1: unranked). */
XELRT_API void XEL_RT_CreateAsyncTensorShape(const int64_t *dims, int64_t rank, XEL_RT_AsyncValue **slot);

/* A language value owning data: when released, destroy (if not null) runs
   with data, then data is freed. */
XELRT_API void XEL_RT_CreateOwnedAsyncVexaValue(void *data, XEL_RT_VexaDestroyFn destroy, XEL_RT_AsyncValue **slot);
XELRT_API void XEL_RT_CreateOwnedAsyncPythonVexaValue(void *data, XEL_RT_VexaDestroyFn destroy,
                                                      XEL_RT_AsyncValue **slot);
/* Memory for a language value's data (aligned to alignment); its value
   frees it. Null when the size cannot be allocated. */
XELRT_API void *XEL_RT_VexaValueAllocateBuffer(uint64_t size, uint64_t alignment);

/*--- Reading values -------------------------------------------------------*/

/* The address of the payload. */
XELRT_API void *XEL_RT_GetValueFromAsync(XEL_RT_AsyncValue **ref);
/* The state context a "Q::TAVRIK::StateContext" value holds. */
XELRT_API XEL_RT_StateContext *XEL_RT_UnpackStateContext(XEL_RT_AsyncValue **ref);
/* The device context a device-context value holds, borrowed; or null. */
XELRT_API XEL_RT_DeviceContext *XEL_RT_UnpackDeviceContext(XEL_RT_AsyncValue **ref);
/* A buffer reference's data; its byte size into *size. */
XELRT_API void *XEL_RT_GetDataFromBuffer(XEL_RT_AsyncValue **ref, uint64_t *size);
/* A tensor's data; its dimensions into dims (as many as its rank, none when
   unranked). */
XELRT_API void *XEL_RT_GetShapeAndDataFromTensor(int64_t *dims, XEL_RT_AsyncValue **ref);
/* The first count dimensions of a tensor-shape value into dims; count is
   clamped to the rank (an unranked shape has none). */
XELRT_API void XEL_RT_GetTensorShapeFromAsync(int64_t *dims, int64_t count, XEL_RT_AsyncValue **ref);

/*--- Releasing and errors -------------------------------------------------*/

/* For each of the count slot addresses that is not null and whose slot
   holds a value: releases the value and sets the slot to null. */
XELRT_API void XEL_RT_DestructAsyncRefs(uint64_t count, XEL_RT_AsyncValue **const *refs);
/* An error value with a copy of the length bytes at message. */
XELRT_API void XEL_RT_Corvel_CreateAsync_Error(XEL_RT_AsyncValue **slot, const char *message, uint64_t length);

/*--- Model state slots ----------------------------------------------------*/
/* A slot index at or beyond the context's number of slots ends the process. */

/* Caches value in the slot, destroying what the slot held. */
XELRT_API void XEL_RT_SetCachedInt(uint64_t index, XEL_RT_StateContext *context, int64_t value);
/* The integer cached in the slot; a slot holding no integer ends the
   process. */
XELRT_API int64_t XEL_RT_GetCachedInt(uint64_t index, XEL_RT_StateContext *context);
/* The buffer reference cached in the slot: writes its size and data and
   returns the address of its owner slot, or null when it has no owner. An
   empty slot, one of another type or one with an empty reference returns
   null and writes nothing. */
XELRT_API XEL_RT_AsyncValue **XEL_RT_GetCachedBuffer(uint64_t index, XEL_RT_StateContext *context, uint64_t *size,
                                                     void **data);
/* Empties the slot, destroying what it held. */
XELRT_API void XEL_RT_RemoveCachedBuffer(uint64_t index, XEL_RT_StateContext *context);

/*--- Debug prints ---------------------------------------------------------*/

/* Prints a tensor of rank dimensions (-1: unranked; outside -1..254 ends the
   process) with the element-type code in element_type's low byte, whose
   data holds byte_size bytes. Without a label (label_length 0), one line
   describing the buffer goes to standard output. With a label, the process
   context must exist (its absence ends the process): the debug-print
   options the host attached to it choose a text print on standard output,
   a binary dump file or nothing. A print or dump that fails is dropped. */
XELRT_API void XEL_RT_DebugTensorPrint(const char *label, uint64_t label_length, int element_type, const int64_t *dims,
                                       int64_t rank, void *data, uint64_t byte_size);

/*--- Test entry -----------------------------------------------------------*/

/* Writes "XEL_RT_TEST\n" to standard output (buffered). */
XELRT_API void XEL_RT_TEST(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif

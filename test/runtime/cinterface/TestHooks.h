/*===- test/runtime/cinterface/TestHooks.h - What the C harness cannot do in C ---===*\
|*                                                                            *|
|* C-callable helpers for the C harness: a CPU device, placeholders and       *|
|* waiters (as the asynchronous runtime makes them for compiled code), driver *|
|* objects that count their destruction, the host's device-context and state- *|
|* context values, and read-outs of a value's state. Built as a separate      *|
|* shared library over libXELRT.so.                                           *|
|*                                                                            *|
\*===----------------------------------------------------------------------===*/
#ifndef XELRT_TEST_CINTERFACE_TESTHOOKS_H
#define XELRT_TEST_CINTERFACE_TESTHOOKS_H

#include "runtime/CInterface.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts, updated atomically from any thread; read them with
   xelrtTest_Load. */
typedef struct XELRT_TestCounters {
  int contextsDestroyed;
  int buffersReleased;
  int graphsDestroyed;
  int waitersRan;
  int waitersOnWorker;
} XELRT_TestCounters;

int xelrtTest_Load(const int *counter);

/* Flushes the library's buffered standard output. */
void xelrtTest_FlushLibraryStdout(void);

/* The process CPU device (two workers), current on the calling thread. */
void xelrtTest_StartCPUDevice(void);
void xelrtTest_StopCPUDevice(void);
uint8_t xelrtTest_CurrentDeviceIndex(void);

/* An unresolved placeholder on the current device, one reference. */
XEL_RT_AsyncValue *xelrtTest_MakePlaceholder(void);
/* count waiters on value that count their runs and whether each ran on a
   worker thread of the device. */
void xelrtTest_AddWaiters(XEL_RT_AsyncValue *value, int count, XELRT_TestCounters *counters);
/* Blocks until value is ready and counters->waitersRan reaches ran. */
void xelrtTest_Await(XEL_RT_AsyncValue *value, XELRT_TestCounters *counters, int ran);

int xelrtTest_IsAvailable(XEL_RT_AsyncValue *value);
int xelrtTest_IsError(XEL_RT_AsyncValue *value);
int xelrtTest_IsUnresolvedPlaceholder(XEL_RT_AsyncValue *value);
int xelrtTest_RefCount(XEL_RT_AsyncValue *value);
uint8_t xelrtTest_DeviceIndex(XEL_RT_AsyncValue *value);
/* The registered type name of the concrete value behind value. */
const char *xelrtTest_TypeName(XEL_RT_AsyncValue *value);
/* The message of the error behind value. */
const char *xelrtTest_ErrorMessage(XEL_RT_AsyncValue *value);
void xelrtTest_AddRef(XEL_RT_AsyncValue *value);
void xelrtTest_Release(XEL_RT_AsyncValue *value);

/* Driver objects that count their destruction in counters. */
XEL_RT_DeviceContext *xelrtTest_MakeDeviceContext(XELRT_TestCounters *counters);
void xelrtTest_ReleaseDeviceContext(XEL_RT_DeviceContext *context);
int xelrtTest_DeviceContextRefCount(XEL_RT_DeviceContext *context);
/* An owning buffer over data whose release counts in counters. */
XEL_RT_DeviceBuffer *xelrtTest_MakeDeviceBuffer(XEL_RT_DeviceContext *context, void *data, uint64_t size,
                                                XELRT_TestCounters *counters);
XEL_RT_DeviceGraph *xelrtTest_MakeDeviceGraph(XEL_RT_DeviceContext *context, XELRT_TestCounters *counters);

/* The host's values: a device-context value (the context's reference is
   taken over) and a state context of slots empty slots. */
XEL_RT_AsyncValue *xelrtTest_MakeDeviceContextValue(XEL_RT_DeviceContext *context);
XEL_RT_AsyncValue *xelrtTest_MakeStateContextValue(uint64_t slots);
/* Caches {data, size, owner} in a slot as compiled code does (owner's
   reference is taken over). */
void xelrtTest_CacheBuffer(XEL_RT_StateContext *context, uint64_t index, void *data, uint64_t size,
                           XEL_RT_AsyncValue *owner);

#ifdef __cplusplus
}
#endif

#endif

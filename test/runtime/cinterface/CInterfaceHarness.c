/*===- test/runtime/cinterface/CInterfaceHarness.c - Compiled model code, in C ---===*\
|*                                                                            *|
|* Plays compiled model code: a C program that includes runtime/CInterface.h  *|
|* and calls every XEL_RT_ function the way generated code does. Every value  *|
|* it makes is released again, so the sanitizer build reports any leak.       *|
|* Exits with 0 when every check passed.                                      *|
|*                                                                            *|
\*===----------------------------------------------------------------------===*/
#define _POSIX_C_SOURCE 200809L /* mkstemp, pread, dup */

#include "runtime/CInterface.h"

#include "TestHooks.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int checks = 0;
static int failures = 0;

#define CHECK(condition)                                                                                               \
  do {                                                                                                                 \
    ++checks;                                                                                                          \
    if (!(condition)) {                                                                                                \
      ++failures;                                                                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                                    \
    }                                                                                                                  \
  } while (0)

#define CHECK_STR(actual, expected) CHECK(strcmp((actual), (expected)) == 0)

static void release1(XEL_RT_AsyncValue **slot) {
  XEL_RT_AsyncValue **refs[1];
  refs[0] = slot;
  XEL_RT_DestructAsyncRefs(1, refs);
}

/*--- Scalars and chains ---------------------------------------------------*/

static void scalars(void) {
  XEL_RT_AsyncValue *count = NULL, *size = NULL, *flag = NULL, *wide = NULL, *chain = NULL;
  XEL_RT_CreateAsync_int64t(-42, &count);
  XEL_RT_CreateAsync_ssizet(4096, &size);
  XEL_RT_CreateAsync_bool(1, &flag);
  XEL_RT_CreateAsync_bool(256, &wide);
  XEL_RT_CreateAsync_chain(&chain);

  CHECK(*(int64_t *)XEL_RT_GetValueFromAsync(&count) == -42);
  CHECK(*(int64_t *)XEL_RT_GetValueFromAsync(&size) == 4096);
  CHECK(*(uint8_t *)XEL_RT_GetValueFromAsync(&flag) == 1);
  CHECK(*(uint8_t *)XEL_RT_GetValueFromAsync(&wide) == 0);
  CHECK_STR(xelrtTest_TypeName(count), "long");
  CHECK_STR(xelrtTest_TypeName(flag), "bool");
  CHECK_STR(xelrtTest_TypeName(chain), "Q::Corvel::Chain");
  CHECK(xelrtTest_IsAvailable(chain));
  CHECK(xelrtTest_DeviceIndex(count) == xelrtTest_CurrentDeviceIndex());

  /* Storing again releases the old value. */
  XEL_RT_AsyncValue *old = count;
  xelrtTest_AddRef(old);
  XEL_RT_CreateAsync_bool(3, &count);
  CHECK(xelrtTest_RefCount(old) == 1);
  CHECK(*(uint8_t *)XEL_RT_GetValueFromAsync(&count) == 3);
  xelrtTest_Release(old);

  XEL_RT_AsyncValue **refs[5] = {&count, &size, &flag, &wide, &chain};
  XEL_RT_DestructAsyncRefs(5, refs);
  CHECK(count == NULL && size == NULL && flag == NULL && wide == NULL && chain == NULL);
}

/*--- Placeholders ---------------------------------------------------------*/

static void placeholders(void) {
  XELRT_TestCounters counters = {0};
  XEL_RT_AsyncValue *placeholder = xelrtTest_MakePlaceholder();
  XEL_RT_AsyncValue *slot = placeholder;
  CHECK(xelrtTest_IsUnresolvedPlaceholder(slot));
  xelrtTest_AddWaiters(slot, 6, &counters);

  XEL_RT_CreateAsync_int64t(7, &slot);
  CHECK(slot == placeholder);
  xelrtTest_Await(slot, &counters, 6);
  CHECK(xelrtTest_IsAvailable(slot));
  CHECK(xelrtTest_Load(&counters.waitersOnWorker) == 6);
  CHECK(*(int64_t *)XEL_RT_GetValueFromAsync(&slot) == 7);
  CHECK_STR(xelrtTest_TypeName(slot), "long");
  CHECK(xelrtTest_RefCount(slot) == 1);
  release1(&slot);

  /* A placeholder resolved by a tensor, read through the placeholder. */
  int64_t dims[2] = {3, 5};
  float data[15];
  placeholder = xelrtTest_MakePlaceholder();
  slot = placeholder;
  xelrtTest_AddWaiters(slot, 1, &counters);
  XEL_RT_CreateAsyncTensorRefFromStorage(NULL, data, sizeof data, 2, dims, 81, &slot);
  CHECK(slot == placeholder);
  xelrtTest_Await(slot, &counters, 7);
  int64_t out[2] = {0, 0};
  CHECK(XEL_RT_GetShapeAndDataFromTensor(out, &slot) == data);
  CHECK(out[0] == 3 && out[1] == 5);
  release1(&slot);
}

/*--- Buffer and tensor references -----------------------------------------*/

static void buffers(void) {
  XELRT_TestCounters counters = {0};
  static char memory[256];
  XEL_RT_DeviceContext *context = xelrtTest_MakeDeviceContext(&counters);
  XEL_RT_DeviceBuffer *handle = xelrtTest_MakeDeviceBuffer(context, memory, sizeof memory, &counters);
  xelrtTest_ReleaseDeviceContext(context); /* the buffer keeps it alive */

  XEL_RT_AsyncValue *buffer = NULL;
  XEL_RT_CreateAsyncDeviceBufferRefByTakingHandle(handle, memory + 64, 128, &buffer);
  uint64_t size = 0;
  CHECK(XEL_RT_GetDataFromBuffer(&buffer, &size) == memory + 64);
  CHECK(size == 128);
  CHECK_STR(xelrtTest_TypeName(buffer), "Q::TAVRIK::TensorBufferRef");

  /* A second reference whose storage is the first. */
  xelrtTest_AddRef(buffer);
  XEL_RT_AsyncValue *view = NULL;
  XEL_RT_CreateAsyncBufferRefFromStorage(buffer, memory + 64, 16, &view);
  release1(&buffer);
  CHECK(xelrtTest_Load(&counters.buffersReleased) == 0);
  release1(&view);
  CHECK(xelrtTest_Load(&counters.buffersReleased) == 1);
  CHECK(xelrtTest_Load(&counters.contextsDestroyed) == 1);

  /* Without storage, and returned instead of stored. */
  XEL_RT_AsyncValue *loose = XEL_RT_CreateBufferRefAsyncValue(NULL, memory, 8);
  CHECK(xelrtTest_RefCount(loose) == 1);
  CHECK(XEL_RT_GetDataFromBuffer(&loose, &size) == memory && size == 8);
  release1(&loose);
}

static void tensors(void) {
  static const int64_t heapDims[8] = {1, 2, 1, 2, 1, 2, 1, 2};
  static const int64_t dims[2] = {-1, 4};
  double data[16];
  XEL_RT_AsyncValue *storage = NULL;
  XEL_RT_CreateAsync_chain(&storage);

  XEL_RT_AsyncValue *tensor = NULL;
  XEL_RT_CreateAsyncTensorRefFromStorage(storage, data, sizeof data, 8, heapDims, 82, &tensor);
  int64_t out[9] = {0, 0, 0, 0, 0, 0, 0, 0, -9};
  CHECK(XEL_RT_GetShapeAndDataFromTensor(out, &tensor) == data);
  CHECK(memcmp(out, heapDims, sizeof heapDims) == 0 && out[8] == -9);
  CHECK_STR(xelrtTest_TypeName(tensor), "Q::TAVRIK::Tensor");

  XEL_RT_AsyncValue *unranked = XEL_RT_CreateTensorRefAsyncValue(NULL, data, 8, -1, NULL, 81);
  out[0] = -9;
  CHECK(XEL_RT_GetShapeAndDataFromTensor(out, &unranked) == data);
  CHECK(out[0] == -9);

  XEL_RT_AsyncValue *shape = NULL;
  XEL_RT_CreateAsyncTensorShape(dims, 2, &shape);
  int64_t first[3] = {0, 0, -9};
  XEL_RT_GetTensorShapeFromAsync(first, 3, &shape); /* clamped to the rank */
  CHECK(first[0] == -1 && first[1] == 4 && first[2] == -9);
  XEL_RT_GetTensorShapeFromAsync(first, 1, &shape);
  CHECK_STR(xelrtTest_TypeName(shape), "Q::TensorShape");

  XEL_RT_AsyncValue **refs[3] = {&tensor, &unranked, &shape};
  XEL_RT_DestructAsyncRefs(3, refs);
}

/*--- Device graphs and contexts -------------------------------------------*/

static void driverObjects(void) {
  XELRT_TestCounters counters = {0};
  XEL_RT_DeviceContext *context = xelrtTest_MakeDeviceContext(&counters);
  XEL_RT_AsyncValue *graph = NULL;
  XEL_RT_CreateAsyncDeviceGraphRefByTakingHandle(xelrtTest_MakeDeviceGraph(context, &counters), &graph);
  CHECK_STR(xelrtTest_TypeName(graph), "Q::RCRef<Q::Driver::DeviceGraph>");

  XEL_RT_AsyncValue *contextValue = xelrtTest_MakeDeviceContextValue(context);
  CHECK(XEL_RT_UnpackDeviceContext(&contextValue) == context);
  CHECK(xelrtTest_DeviceContextRefCount(context) == 2); /* the value's and the graph's */

  release1(&graph);
  CHECK(xelrtTest_Load(&counters.graphsDestroyed) == 1);
  CHECK(xelrtTest_Load(&counters.contextsDestroyed) == 0);
  release1(&contextValue);
  CHECK(xelrtTest_Load(&counters.contextsDestroyed) == 1);
}

/*--- Language values ------------------------------------------------------*/

static int destroyed = 0;
static void destroyData(void *data) { destroyed += *(int *)data; }

static void languageValues(void) {
  int *data = XEL_RT_VexaValueAllocateBuffer(sizeof(int), 32);
  CHECK(data != NULL && (uintptr_t)data % 32 == 0);
  *data = 5;
  int *plain = XEL_RT_VexaValueAllocateBuffer(64, 8);
  int *python = XEL_RT_VexaValueAllocateBuffer(sizeof(int), 8);
  *python = 10;

  XEL_RT_AsyncValue *value = NULL, *noDestroy = NULL, *fromPython = NULL;
  XEL_RT_CreateOwnedAsyncVexaValue(data, destroyData, &value);
  XEL_RT_CreateOwnedAsyncVexaValue(plain, NULL, &noDestroy);
  XEL_RT_CreateOwnedAsyncPythonVexaValue(python, destroyData, &fromPython);
  CHECK(*(void **)XEL_RT_GetValueFromAsync(&value) == data);
  CHECK_STR(xelrtTest_TypeName(fromPython), "Q::VexaValue");

  /* Each buffer is freed with its value; a missing destroy function is not
     called. */
  XEL_RT_AsyncValue **refs[3] = {&value, &noDestroy, &fromPython};
  XEL_RT_DestructAsyncRefs(3, refs);
  CHECK(destroyed == 15);
}

/*--- Errors ---------------------------------------------------------------*/

static void errors(void) {
  XEL_RT_AsyncValue *slot = NULL;
  XEL_RT_Corvel_CreateAsync_Error(&slot, "kernel failed: details", 13);
  CHECK(xelrtTest_IsError(slot));
  CHECK_STR(xelrtTest_ErrorMessage(slot), "kernel failed");
  XEL_RT_Corvel_CreateAsync_Error(&slot, "", 0);
  CHECK_STR(xelrtTest_ErrorMessage(slot), "");
  release1(&slot);

  XELRT_TestCounters counters = {0};
  XEL_RT_AsyncValue *placeholder = xelrtTest_MakePlaceholder();
  slot = placeholder;
  xelrtTest_AddWaiters(slot, 3, &counters);
  XEL_RT_Corvel_CreateAsync_Error(&slot, "cancelled", 9);
  CHECK(slot == placeholder);
  xelrtTest_Await(slot, &counters, 3);
  CHECK(xelrtTest_Load(&counters.waitersOnWorker) == 3);
  CHECK(xelrtTest_IsError(slot));
  CHECK_STR(xelrtTest_ErrorMessage(slot), "cancelled");
  release1(&slot);
}

/*--- State slots ----------------------------------------------------------*/

static void stateSlots(void) {
  XEL_RT_AsyncValue *stateValue = xelrtTest_MakeStateContextValue(4);
  XEL_RT_StateContext *state = XEL_RT_UnpackStateContext(&stateValue);

  XEL_RT_SetCachedInt(0, state, 11);
  XEL_RT_SetCachedInt(0, state, 12);
  CHECK(XEL_RT_GetCachedInt(0, state) == 12);

  static char memory[32];
  XEL_RT_AsyncValue *owner = NULL;
  XEL_RT_CreateAsync_chain(&owner);
  xelrtTest_CacheBuffer(state, 1, memory, sizeof memory, owner);
  xelrtTest_CacheBuffer(state, 2, memory + 8, 8, NULL);

  uint64_t size = 0;
  void *data = NULL;
  XEL_RT_AsyncValue **ownerRef = XEL_RT_GetCachedBuffer(1, state, &size, &data);
  CHECK(ownerRef != NULL && *ownerRef == owner);
  CHECK(data == memory && size == sizeof memory);
  CHECK(XEL_RT_GetCachedBuffer(2, state, &size, &data) == NULL);
  CHECK(data == memory + 8 && size == 8);

  /* Empty and integer slots hold no buffer: nothing is written. */
  size = 99;
  data = &size;
  CHECK(XEL_RT_GetCachedBuffer(3, state, &size, &data) == NULL);
  CHECK(XEL_RT_GetCachedBuffer(0, state, &size, &data) == NULL);
  CHECK(size == 99 && data == &size);

  XEL_RT_RemoveCachedBuffer(1, state);
  CHECK(XEL_RT_GetCachedBuffer(1, state, &size, &data) == NULL);
  XEL_RT_RemoveCachedBuffer(1, state);

  release1(&stateValue); /* destroys every slot */
}

/*--- Test entry -----------------------------------------------------------*/

static void testEntry(void) {
  char path[] = "/tmp/xelrt-c-harness-XXXXXX";
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  if (fd < 0)
    return;
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  XEL_RT_TEST();
  xelrtTest_FlushLibraryStdout();
  dup2(saved, STDOUT_FILENO);
  close(saved);

  char text[32] = {0};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  unlink(path);
  CHECK(n == 12);
  CHECK_STR(text, "XEL_RT_TEST\n");
}

int main(void) {
  xelrtTest_StartCPUDevice();
  scalars();
  placeholders();
  buffers();
  tensors();
  driverObjects();
  languageValues();
  errors();
  stateSlots();
  XEL_RT_DestructAsyncRefs(0, NULL);
  testEntry();
  xelrtTest_StopCPUDevice();

  if (failures) {
    fprintf(stderr, "c-interface harness: %d of %d checks failed\n", failures, checks);
    return 1;
  }
  printf("c-interface harness: all %d checks passed\n", checks);
  return 0;
}

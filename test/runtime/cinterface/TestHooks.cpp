//===- test/runtime/cinterface/TestHooks.cpp - What the C harness cannot do in C --===//
#include "TestHooks.h"

#include "Counting.h"

#include "platform/corvel/CorvelRuntime.h"
#include "runtime/AsyncValue.h"
#include "runtime/StateSlots.h"
#include "runtime/ValueTypes.h"

#include "llvm/Support/raw_ostream.h"

#include <thread>

using namespace Q;
using namespace Q::Corvel;

namespace {

// The reference taken by xelrtTest_StartCPUDevice and given back by xelrtTest_StopCPUDevice; null
// outside that span.
CPUDevice *device = nullptr;

// The counters are plain ints in a C struct, so the atomic builtins are used in place of
// std::atomic. xelrtTest_Load is the matching read.
void bump(int *counter) { __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST); }

/// Driver objects that count into a C struct.
class HookContext final : public Testing::FakeContext {
public:
  // counters is borrowed and written by the destructor, so the struct has to outlive the last
  // reference to the object.
  explicit HookContext(XELRT_TestCounters *counters) : counters(counters) {}
  ~HookContext() override { bump(&counters->contextsDestroyed); }
  XELRT_TestCounters *counters;
};

class HookGraph final : public Driver::DeviceGraph {
public:
  // The graph keeps its own reference to the context, so the context cannot be destroyed before
  // the graph.
  HookGraph(RCRef<Driver::DeviceContext> context, XELRT_TestCounters *counters)
      : DeviceGraph(std::move(context)), counters(counters) {}
  ~HookGraph() override { bump(&counters->graphsDestroyed); }
  // Replaying and instantiating succeed without doing anything; only the graph's lifetime is
  // observed.
  Result<void> replay() override { return Result<void>::success(); }
  Result<void> instantiate() override { return Result<void>::success(); }
  XELRT_TestCounters *counters;
};

} // namespace

// llvm::outs() has a buffer of its own that C's fflush(stdout) does not reach, so output order is
// kept only if this is called too.
void xelrtTest_FlushLibraryStdout() { llvm::outs().flush(); }

int xelrtTest_Load(const int *counter) { return __atomic_load_n(counter, __ATOMIC_SEQ_CST); }

void xelrtTest_StartCPUDevice() {
  CPUDeviceOptions options;
  options.numWorkers = 2;
  device = getOrCreateCPUDevice(CPUDeviceSource::ProcessDefault, options, false);
  (void)getCurrentCPUDevice();
}

void xelrtTest_StopCPUDevice() {
  // The pointer is cleared before the release, so stopping twice, or without a start, does
  // nothing.
  if (device)
    std::exchange(device, nullptr)->release();
}

uint8_t xelrtTest_CurrentDeviceIndex() { return getCPUDeviceIndex(getCurrentCPUDevice()); }

AsyncValue *xelrtTest_MakePlaceholder() { return makeUnresolvedPlaceholder(xelrtTest_CurrentDeviceIndex()); }

// Each task copies the counters pointer, so the struct must stay alive until the last waiter has
// run.
void xelrtTest_AddWaiters(AsyncValue *value, int count, XELRT_TestCounters *counters) {
  for (int i = 0; i < count; ++i)
    value->addWaiter(AsyncTask([counters] {
      // Without a started device no waiter is counted as running on a worker.
      if (device && device->executor->isWorkerThread())
        bump(&counters->waitersOnWorker);
      // Counted last, so whoever sees waitersRan reach its target also sees the waitersOnWorker
      // counts of those waiters.
      bump(&counters->waitersRan);
    }));
}

void xelrtTest_Await(AsyncValue *value, XELRT_TestCounters *counters, int ran) {
  // A value whose index has no executor skips this wait and relies on the loop below.
  if (CPUExecutor *executor = getExecutorForIndex(value->cpuDeviceIndex))
    executor->await(&value, 1);
  // A ready value does not mean its waiters have finished, so their count is awaited separately.
  // There is no timeout: ran must not exceed the number of waiters that will run.
  while (xelrtTest_Load(&counters->waitersRan) < ran)
    std::this_thread::yield();
}

int xelrtTest_IsAvailable(AsyncValue *value) { return value->isAvailable(); }
int xelrtTest_IsError(AsyncValue *value) { return value->isError(); }
int xelrtTest_IsUnresolvedPlaceholder(AsyncValue *value) { return value->isUnresolvedPlaceholder(); }
int xelrtTest_RefCount(AsyncValue *value) { return value->refCount.load(); }
uint8_t xelrtTest_DeviceIndex(AsyncValue *value) { return value->cpuDeviceIndex; }

const char *xelrtTest_TypeName(AsyncValue *value) {
  // resolve() goes from a placeholder to the concrete value behind it, so the name is that of the
  // concrete type.
  const Q::Detail::TypeRecord *record = Q::Detail::lookupTypeRecord(value->resolve()->typeIndex);
  return record ? record->name : "<none>"; // registered names are NUL-terminated literals
}

// Call this only for an error value, as the payload is read without a check. The text belongs to
// that value and must not be freed.
const char *xelrtTest_ErrorMessage(AsyncValue *value) { return value->resolve()->errorPayload().message; }
void xelrtTest_AddRef(AsyncValue *value) { value->addRef(); }
void xelrtTest_Release(AsyncValue *value) { value->release(); }

// The caller owns the first reference and gives it up through xelrtTest_ReleaseDeviceContext or
// xelrtTest_MakeDeviceContextValue, not both.
Driver::DeviceContext *xelrtTest_MakeDeviceContext(XELRT_TestCounters *counters) { return new HookContext(counters); }

void xelrtTest_ReleaseDeviceContext(Driver::DeviceContext *context) {
  // adopt() takes over the caller's reference without adding one, so the reset drops exactly one.
  RCRef<Driver::DeviceContext>::adopt(context).reset();
}

int xelrtTest_DeviceContextRefCount(Driver::DeviceContext *context) { return context->refCount(); }

Driver::DeviceBuffer *xelrtTest_MakeDeviceBuffer(Driver::DeviceContext *context, void *data, uint64_t size,
                                                 XELRT_TestCounters *counters) {
  RCRef<Driver::DeviceBuffer> buffer = context->createBufferOwning(data, size, Driver::Ownership::Owned);
  // The callback only counts; it does not free data itself.
  buffer->releaseCallback = [counters] { bump(&counters->buffersReleased); };
  // release() hands the reference to the caller without dropping it, so the buffer outlives this
  // function.
  return buffer.release();
}

Driver::DeviceGraph *xelrtTest_MakeDeviceGraph(Driver::DeviceContext *context, XELRT_TestCounters *counters) {
  // share() adds a reference for the graph and the caller keeps its own, unlike the adopt() in
  // xelrtTest_MakeDeviceContextValue.
  return new HookGraph(RCRef<Driver::DeviceContext>::share(context), counters);
}

AsyncValue *xelrtTest_MakeDeviceContextValue(Driver::DeviceContext *context) {
  return makeAvailableAsyncValue(xelrtTest_CurrentDeviceIndex(),
                                 TAVRIK::getValueTypeIndex(TAVRIK::ValueType::DeviceContextRef),
                                 RCRef<Driver::DeviceContext>::adopt(context));
}

AsyncValue *xelrtTest_MakeStateContextValue(uint64_t slots) {
  return makeAvailableAsyncValue(xelrtTest_CurrentDeviceIndex(),
                                 TAVRIK::getValueTypeIndex(TAVRIK::ValueType::StateContext),
                                 TAVRIK::StateContext{std::vector<TypedValueHolder>(slots)});
}

void xelrtTest_CacheBuffer(TAVRIK::StateContext *context, uint64_t index, void *data, uint64_t size,
                           AsyncValue *owner) {
  // The count of 1 belongs to the holder stored below, and owner is taken without addRef, so the
  // caller must not release it afterwards.
  auto *slot = new TAVRIK::TensorStateSlot{{1}, {data, size, owner}};
  // at() checks the index and throws for a slot that does not exist. Whatever the slot held before
  // is destroyed by the assignment.
  context->slots.at(index) = TypedValueHolder(slot, TAVRIK::getValueTypeIndex(TAVRIK::ValueType::TensorStateSlot),
                                              [](TAVRIK::TensorStateSlot *s) {
                                                // The previous count is returned, so 1 marks the
                                                // last reference; a slot someone else still counts
                                                // stays alive with its owner.
                                                if (s->refCount.fetch_sub(1) == 1) {
                                                  s->buffer.releaseOwner();
                                                  delete s;
                                                }
                                              });
}

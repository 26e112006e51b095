//===- runtime/AsyncValue.cpp - Reference-counted asynchronous values -----===//
//
// The waiter protocol. The state word's tag tells who may touch the payload
// area and the newest waiter node:
//   0        nothing yet
//   1        one thread is moving the first waiter into the payload area
//   2..4     a node holds tag-1 waiters; slot tag-1 is free
//   5        the payload area is taken (first waiter or a result being
//            stored); with a pointer, the newest node is full
//   6, 7     available, error
// Slots 1..3 of a node are claimed by raising the tag and published by ready
// bits, so the publisher never reads a half-written task.
//
//===----------------------------------------------------------------------===//
#include "runtime/AsyncValue.h"

#include "runtime/DestroyFunctionCache.h"
#include "runtime/Result.h"
#include "runtime/Support.h"

#include "llvm/Support/Compiler.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdlib>
#include <memory>

namespace Q::Corvel {

namespace {
constexpr uint64_t PointerMask = ~StateTagMask;

WaiterNode *nodeOf(uint64_t state) { return reinterpret_cast<WaiterNode *>(state & PointerMask); }
uint64_t tagOf(uint64_t state) { return state & StateTagMask; }
AsyncTask *payloadTask(AsyncValue *value) { return reinterpret_cast<AsyncTask *>(value->payload); }

/// Hands \p task to the executor of \p cpuDeviceIndex; runs it here only
/// when the process has no CPU device at all.
void enqueueOnDevice(uint8_t cpuDeviceIndex, AsyncTask &&task) {
  if (!enqueueOnCPUDevice(cpuDeviceIndex, std::move(task)))
    task.runAndReset();
}
} // namespace

//===----------------------------------------------------------------------===//
// Errors
//===----------------------------------------------------------------------===//

ErrorInfo::Description ErrorInfo::describe() const { return {"<unknown>", -1}; }
void ErrorInfo::addRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
void ErrorInfo::dropRef() {
  if (refCount.fetch_sub(1) == 1)
    delete this;
}
ErrorInfo::~ErrorInfo() = default;
void ErrorInfo::reserved1() {}

ErrorPayload::~ErrorPayload() {
  if (info)
    info->dropRef();
  if (ownsMessage())
    std::free(const_cast<char *>(message));
}

static Q::Detail::TypeIndexCache ChainType("Q::Corvel::Chain", nullptr);
uint16_t getChainTypeIndex() { return ChainType.get(); }

void reportOutOfMemory() { fatalInternalError("out of memory allocating an AsyncValue"); }

AsyncValue *makeErrorAsyncValue(uint8_t cpuDeviceIndex, ErrorPayload &&error) {
  AsyncValue *value = allocateConcreteValue(56, cpuDeviceIndex, getChainTypeIndex(), StateError);
  new (value->payload) ErrorPayload(std::move(error));
  return value;
}

//===----------------------------------------------------------------------===//
// Destruction
//===----------------------------------------------------------------------===//

namespace {
/// Releases what a resolved indirect value points at and frees its cell.
__attribute__((noinline)) void destroyIndirect(AsyncValue *value) {
  uint64_t tag = value->stateTag();
  if (isReadyTag(tag) && value->target())
    value->target()->release();
  ::operator delete(value, sizeof(AsyncValue));
}

[[noreturn]] __attribute__((noinline, cold)) void reportDestroyingUnready() {
  fatalInternalError("destroying a non-available AsyncValue isn't implemented");
}
} // namespace

// The cold cases leave through calls of their own, so the common one (a
// concrete available value) runs without a stack frame.
void AsyncValue::destroy() {
  if (LLVM_UNLIKELY(isIndirect()))
    return destroyIndirect(this);
  destroyPayload();
  std::free(this);
}

void AsyncValue::destroyPayload() {
  uint64_t tag = stateTag();
  if (LLVM_LIKELY(tag == StateAvailable)) {
    Q::Detail::destroyPayloadOfType(typeIndex, payload);
    return;
  }
  if (tag != StateError)
    reportDestroyingUnready();
  errorPayload().~ErrorPayload();
}

//===----------------------------------------------------------------------===//
// Waiters
//===----------------------------------------------------------------------===//

void AsyncValue::addWaiter(AsyncTask &&task, uint64_t observed) {
  SpinWait spin;
  for (;;) {
    uint64_t tag = tagOf(observed);
    switch (tag) {
    case StateUnconstructed: {
      if (state.compare_exchange_strong(observed, observed | StateInitializing)) {
        new (payload) AsyncTask(std::move(task));
        state.fetch_add(4); // tag 1 becomes 5: the payload area holds the first waiter
        return;
      }
      spin.wait();
      continue;
    }
    case StateInitializing:
      spin.wait();
      observed = loadState();
      continue;
    case StateAvailable:
    case StateError:
      task.runAndReset();
      return;
    case StateWaiters4: {
      auto *node = new WaiterNode;
      new (&node->slots[0]) AsyncTask(std::move(task));
      node->next = nodeOf(observed);
      uint64_t desired = reinterpret_cast<uint64_t>(node) | StateWaiters1;
      if (state.compare_exchange_strong(observed, desired))
        return;
      task = std::move(node->slots[0]);
      delete node;
      if (isReadyTag(tagOf(observed))) {
        // Published meanwhile: the publisher is running the others on the
        // executor, so this one goes there too.
        enqueueOnDevice(cpuDeviceIndex, std::move(task));
        return;
      }
      spin.wait();
      continue;
    }
    default: { // 2..4: claim slot tag-1 of the newest node
      if (state.compare_exchange_strong(observed, observed + 1)) {
        WaiterNode *node = nodeOf(observed);
        new (&node->slots[tag - 1]) AsyncTask(std::move(task));
        node->ready.fetch_or(uint8_t(1u << (tag - 2)));
        return;
      }
      spin.wait();
      continue;
    }
    }
  }
}

void AsyncValue::enqueueWhenReady(AsyncTask &&task) {
  struct Deferred {
    AsyncTask task;
    uint8_t cpuDeviceIndex;
  };
  static_assert(sizeof(Deferred) == 48);
  auto deferred = std::make_unique<Deferred>(Deferred{std::move(task), cpuDeviceIndex});
  AsyncTask wrapper([deferred = std::move(deferred)]() mutable {
    if (!enqueueOnCPUDevice(deferred->cpuDeviceIndex, std::move(deferred->task), -1))
      deferred->task.runAndReset();
  });
  uint64_t observed = loadState();
  if (!isReadyTag(tagOf(observed)))
    addWaiter(std::move(wrapper), observed);
  else
    wrapper.runAndReset();
}

void AsyncValue::beginEmplace(AsyncTask *firstWaiter) {
  uint64_t observed = loadState();
  SpinWait spin;
  for (;;) {
    switch (tagOf(observed)) {
    case StateAvailable:
    case StateError:
      fatalInternalError("storing a result into an AsyncValue that already holds one");
    case StateUnconstructed:
      if (state.compare_exchange_strong(observed, StateWaiters4))
        return;
      continue;
    case StateInitializing:
      spin.wait();
      observed = loadState();
      continue;
    default: {
      // The first waiter sits in the payload area: move it out before the
      // result goes in. Later waiters see tag 2..5 and go into nodes.
      AsyncTask *waiter = payloadTask(this);
      if (firstWaiter)
        *firstWaiter = std::move(*waiter);
      else
        enqueueOnDevice(cpuDeviceIndex, std::move(*waiter));
      waiter->~AsyncTask();
      return;
    }
    }
  }
}

uint64_t AsyncValue::publishState(uint64_t tag, AsyncTask *firstWaiter) {
  // Everything the walk needs is read before the publisher's reference goes.
  uint8_t deviceIndex = cpuDeviceIndex;
  uint64_t old = state.exchange(tag);
  release();

  if (firstWaiter && *firstWaiter)
    enqueueOnDevice(deviceIndex, std::move(*firstWaiter));

  WaiterNode *node = nodeOf(old);
  unsigned count = tagOf(old) - 1; // waiters in the newest node
  while (node) {
    enqueueOnDevice(deviceIndex, std::move(node->slots[0]));
    // Every node walked may still have a waiter being written into it.
    uint8_t expected = uint8_t((1u << (count - 1)) - 1);
    SpinWait spin;
    while ((node->ready.load(std::memory_order_acquire) & expected) != expected)
      spin.wait();
    for (unsigned slot = 1; slot < count; ++slot)
      enqueueOnDevice(deviceIndex, std::move(node->slots[slot]));
    WaiterNode *older = node->next;
    delete node;
    node = older;
    count = 4; // older nodes are full
  }
  return tagOf(old);
}

//===----------------------------------------------------------------------===//
// Resolution
//===----------------------------------------------------------------------===//

void AsyncValue::resolveIndirect(AsyncValue *concrete) {
  uint64_t concreteState = concrete->loadState();
  if (!isReadyTag(tagOf(concreteState))) {
    // Retry once the concrete value is ready. The task carries this value's
    // store reference and the concrete reference; if it is dropped unrun it
    // gives both back.
    struct Retry {
      AsyncValue *placeholder;
      AsyncValue *concrete;
      Retry(AsyncValue *p, AsyncValue *c) : placeholder(p), concrete(c) {}
      Retry(Retry &&o) noexcept
          : placeholder(std::exchange(o.placeholder, nullptr)), concrete(std::exchange(o.concrete, nullptr)) {}
      ~Retry() {
        if (concrete)
          concrete->release();
        if (placeholder)
          placeholder->release();
      }
      void operator()() { std::exchange(placeholder, nullptr)->resolveIndirect(std::exchange(concrete, nullptr)); }
    };
    AsyncTask retry{Retry(this, concrete)};
    concreteState = concrete->loadState();
    if (!isReadyTag(tagOf(concreteState)))
      concrete->addWaiter(std::move(retry), concreteState);
    else
      retry.runAndReset();
    return;
  }

  if (concrete->isIndirect()) {
    AsyncValue *target = concrete->target();
    target->addRef();
    concrete->release();
    concrete = target;
  }

  typeIndex = concrete->typeIndex;
  AsyncTask firstWaiter;
  beginEmplace(&firstWaiter);
  *reinterpret_cast<AsyncValue **>(payload) = concrete;
  publishState(concrete->stateTag(), &firstWaiter);
}

void AsyncValue::setError(ErrorPayload &&error) {
  if (isIndirect()) {
    resolveIndirect(makeErrorAsyncValue(cpuDeviceIndex, std::move(error)));
    return;
  }
  AsyncTask firstWaiter;
  beginEmplace(&firstWaiter);
  new (payload) ErrorPayload(std::move(error));
  publishState(StateError, &firstWaiter);
}

//===----------------------------------------------------------------------===//
// Printing
//===----------------------------------------------------------------------===//

static const char *stateText(uint64_t tag) {
  static const char *const Texts[] = {"unconstructed",    "unconstructed(initializing)",
                                      "unconstructed(1)", "unconstructed(2)",
                                      "unconstructed(3)", "unconstructed(4)",
                                      "available",        "error"};
  return Texts[tag & StateTagMask];
}

static void printAddress(llvm::raw_ostream &os, const void *address) {
  os << llvm::format_hex(reinterpret_cast<uintptr_t>(address), 18);
}

void AsyncValue::print(llvm::raw_ostream &os) const {
  uint64_t tag = tagOf(loadState());
  os << "AsyncValue(";
  printAddress(os, this);
  os << ", refs=" << refCount.load(std::memory_order_acquire) << ", cpuDevice=";
  printAddress(os, getCPUDeviceTable().getDevice(cpuDeviceIndex));
  os << ", kind=" << (isIndirect() ? "indirect" : "concrete") << ", vtable=" << ((flags & FlagHasVTable) ? "yes" : "no")
     << ", typeID=";
  const Q::Detail::TypeRecord *record =
      typeIndex == Q::Detail::NoTypeIndex ? nullptr : Q::Detail::lookupTypeRecord(typeIndex);
  if (record)
    os << record->getName();
  else
    os << "unk";
  os << ", state=" << stateText(tag);
  if (isIndirect() && isReadyTag(tag) && target()) {
    os << ", value=";
    target()->print(os);
  }
  os << ")";
}

std::string AsyncValue::toString() const {
  std::string text;
  llvm::raw_string_ostream os(text);
  print(os);
  return text;
}

} // namespace Q::Corvel

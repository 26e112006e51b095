//===- runtime/AsyncValue.h - Reference-counted asynchronous values -*- C++ -*-===//
//
// An AsyncValue is a cell that will hold one result: a payload of a
// registered type or an error. Compiled code, the asynchronous runtime and
// this library share the cells, so the 56-byte record and the meaning of its
// state word are a binary interface:
//
//   0  int32  reference count
//   4  uint8  CPU-device index (255: none)
//   5  uint8  flags (bit 0 indirect, bit 1 has-vtable)
//   6  uint16 type index (0xFFFF: none; with the indirect bit: unresolved)
//   8  uint64 state word: bits 0-2 the state tag, bits 3-63 the newest
//             WaiterNode
//  16  40 bytes of payload
//
// Waiters are attached and results published lock-free; every waiter runs on
// the executor of the value's CPU device, never on the publishing thread.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_ASYNCVALUE_H
#define XELRT_RUNTIME_ASYNCVALUE_H

#include "runtime/AsyncTask.h"
#include "runtime/CPUDevice.h"
#include "runtime/Export.h"
#include "runtime/TypeRegistry.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace llvm {
class raw_ostream;
}

namespace Q::Corvel {

/// Tags of the state word.
enum AsyncStateTag : uint64_t {
  StateUnconstructed = 0,
  StateInitializing = 1, // a thread is storing the first waiter
  StateWaiters1 = 2,     // 2..5: waiters queued
  StateWaiters4 = 5,
  StateAvailable = 6,
  StateError = 7,
};
constexpr uint64_t StateTagMask = 7;

inline bool isReadyTag(uint64_t tag) { return tag >= StateAvailable; }

enum AsyncValueFlags : uint8_t {
  FlagIndirect = 1 << 0,
  FlagHasVTable = 1 << 1,
};

/// Four waiter slots; slot 0 is filled before the node is published, slots
/// 1..3 are claimed by raising the state tag and published by ready bits.
struct alignas(8) WaiterNode {
  AsyncTask slots[4];
  WaiterNode *next = nullptr; // the older node
  std::atomic<uint8_t> ready{0};
};

/// Extra information attached to an error; counted, released through its
/// drop operation.
class XELRT_API ErrorInfo {
public:
  struct Description {
    std::string text;
    int64_t code;
  };

  // The order of the virtual operations is shared with the runtime: the
  // destructors follow dropRef directly, so the deleting destructor is the
  // fifth slot.
  virtual Description describe() const;
  virtual void addRef();
  virtual void dropRef();
  virtual ~ErrorInfo();
  virtual void reserved1();

  std::atomic<int32_t> refCount{1};
};

/// The payload of an error value.
struct ErrorPayload {
  const char *message = nullptr;
  uint8_t messageTag = 0; // bits 0-1: 1 owned (freed with free()), 0 borrowed
  uint64_t reserved = 0;
  ErrorInfo *info = nullptr; // one reference, may be null

  ErrorPayload() = default;
  ErrorPayload(ErrorPayload &&other) noexcept
      : message(std::exchange(other.message, nullptr)), messageTag(std::exchange(other.messageTag, 0)),
        reserved(other.reserved), info(std::exchange(other.info, nullptr)) {}
  ErrorPayload &operator=(ErrorPayload &&) = delete;
  /// Frees what it still owns.
  XELRT_API ~ErrorPayload();

  bool ownsMessage() const { return (messageTag & 3) == 1; }
};

struct AsyncValue {
  std::atomic<int32_t> refCount;
  uint8_t cpuDeviceIndex;
  uint8_t flags;
  uint16_t typeIndex;
  std::atomic<uint64_t> state;
  alignas(8) unsigned char payload[40];

  bool isIndirect() const { return flags & FlagIndirect; }
  bool isUnresolvedPlaceholder() const { return isIndirect() && typeIndex == Q::Detail::NoTypeIndex; }
  uint64_t loadState() const { return state.load(std::memory_order_acquire); }
  uint64_t stateTag() const { return loadState() & StateTagMask; }
  bool isReady() const { return isReadyTag(stateTag()); }
  bool isAvailable() const { return stateTag() == StateAvailable; }
  bool isError() const { return stateTag() == StateError; }

  template <typename T> T *payloadAs() { return reinterpret_cast<T *>(payload); }
  /// The target of a resolved indirect value.
  AsyncValue *target() const { return *reinterpret_cast<AsyncValue *const *>(payload); }
  /// Follows indirections to the concrete value (stops at an unresolved one).
  AsyncValue *resolve() {
    AsyncValue *v = this;
    while (v->isIndirect() && v->isReady() && v->target())
      v = v->target();
    return v;
  }
  ErrorPayload &errorPayload() { return *payloadAs<ErrorPayload>(); }

  void addRef() { refCount.fetch_add(1); }
  /// Drops one reference; the last one destroys the value.
  void release() {
    if (refCount.load(std::memory_order_acquire) == 1 || refCount.fetch_sub(1) == 1)
      destroy();
  }

  XELRT_API void destroy();
  XELRT_API void destroyPayload();
  /// Runs or queues \p task for when the value is available or an error.
  XELRT_API void addWaiter(AsyncTask &&task, uint64_t observedState);
  void addWaiter(AsyncTask &&task) { addWaiter(std::move(task), loadState()); }
  /// Like addWaiter, but the task always runs on the value's executor.
  XELRT_API void enqueueWhenReady(AsyncTask &&task);
  /// Claims the payload area for a result; hands back the first waiter.
  XELRT_API void beginEmplace(AsyncTask *firstWaiter);
  /// Publishes \p tag (available or error), gives back the publisher's
  /// reference and hands every waiter to the executor. Returns the old tag.
  XELRT_API uint64_t publishState(uint64_t tag, AsyncTask *firstWaiter);
  /// Forwards this placeholder to \p concrete (a reference, taken over) once
  /// that value is available or an error. The caller added a reference to
  /// this value for the store.
  XELRT_API void resolveIndirect(AsyncValue *concrete);
  /// Makes the value an error (the caller added a reference for the store).
  XELRT_API void setError(ErrorPayload &&error);
  /// The diagnostic text, without a line break.
  XELRT_API void print(llvm::raw_ostream &os) const;
  XELRT_API std::string toString() const;
};

static_assert(sizeof(AsyncValue) == 56);
static_assert(offsetof(AsyncValue, cpuDeviceIndex) == 4);
static_assert(offsetof(AsyncValue, flags) == 5);
static_assert(offsetof(AsyncValue, typeIndex) == 6);
static_assert(offsetof(AsyncValue, state) == 8);
static_assert(offsetof(AsyncValue, payload) == 16);
static_assert(sizeof(WaiterNode) == 176);
static_assert(offsetof(WaiterNode, next) == 160);
static_assert(offsetof(WaiterNode, ready) == 168);

[[noreturn]] XELRT_API void reportOutOfMemory();

/// A new concrete error value with one reference.
XELRT_API AsyncValue *makeErrorAsyncValue(uint8_t cpuDeviceIndex, ErrorPayload &&error);

/// The cell size of a concrete value holding a \p P: 56 bytes, or 64 for
/// payloads that need more.
template <typename P> constexpr size_t concreteCellSize() {
  constexpr size_t size = 16 + sizeof(P) <= 56 ? 56 : 16 + sizeof(P);
  static_assert(size <= 64, "payload does not fit an AsyncValue cell");
  return size;
}

/// Memory for a value cell of \p size bytes (eight-byte aligned: a plain
/// malloc block, released with free() by destroy()).
inline AsyncValue *allocateValueCell(size_t size) {
  auto *value = static_cast<AsyncValue *>(std::malloc(size));
  if (!value)
    reportOutOfMemory();
  return value;
}

/// Writes the header of a concrete value: count 1, the given device and
/// type, no flags, and \p stateTag.
inline void initConcreteValue(AsyncValue *value, uint8_t cpuDeviceIndex, uint16_t typeIndex, uint64_t stateTag) {
  new (&value->refCount) std::atomic<int32_t>(1);
  value->cpuDeviceIndex = cpuDeviceIndex;
  value->flags = 0;
  value->typeIndex = typeIndex;
  new (&value->state) std::atomic<uint64_t>(stateTag);
}

/// Allocates a concrete value cell of \p size bytes (56, or 64 for payloads
/// that need more) with count 1, the given type and an available state; the
/// caller constructs the payload. Released with free() by destroy().
inline AsyncValue *allocateConcreteValue(size_t size, uint8_t cpuDeviceIndex, uint16_t typeIndex, uint64_t stateTag) {
  AsyncValue *value = allocateValueCell(size);
  initConcreteValue(value, cpuDeviceIndex, typeIndex, stateTag);
  return value;
}

/// A new available concrete value holding \p payload.
template <typename T> AsyncValue *makeAvailableAsyncValue(uint8_t cpuDeviceIndex, uint16_t typeIndex, T &&payload) {
  using P = std::decay_t<T>;
  AsyncValue *value = allocateConcreteValue(concreteCellSize<P>(), cpuDeviceIndex, typeIndex, StateAvailable);
  new (value->payload) P(std::forward<T>(payload));
  return value;
}

/// The type index of "Q::Corvel::Chain", which error values carry.
XELRT_API uint16_t getChainTypeIndex();

} // namespace Q::Corvel

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CPU/CpuDeviceContext.cpp - CPU contexts -===//
//
// Work is ordered by chain values: each queued task waits for the chain left
// by the task before it and completes a chain of its own, which becomes the
// context's last chain. Only a fill holds the context (counted), to report a
// failure as its asynchronous error; no other task touches it.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDeviceContext.h"

#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/CPU/CpuTimer.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "platform/corvel/CorvelRuntime.h"
#include "runtime/BinaryBuffer.h"
#include "runtime/ChainRef.h"
#include "runtime/FillHomogeneous.h"

#include "llvm/Support/FileSystem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Q::Driver {

using Corvel::AsyncTask;
using Corvel::AsyncValue;

namespace {

/// Set while this thread attaches a step to a chain: a step that runs then
/// runs inline on the queuing thread, because the chain was complete.
thread_local bool attachingStep = false;

/// One queued task and the chain it completes. It waits on the chain of the
/// task before it; once that chain completes, its publisher hands the step
/// to the executor, and a worker runs it. A step that finds the chain
/// complete already goes to the executor itself. Either way one hand-over
/// per task, always on a worker. Dropped unrun (its executor stopped), it
/// still completes its chain, so later work never waits for it forever.
struct ChainStep {
  Corvel::CPUExecutor *executor;
  AsyncTask task;
  ChainRef done;

  ChainStep(Corvel::CPUExecutor *executor, AsyncTask task, ChainRef done)
      : executor(executor), task(std::move(task)), done(std::move(done)) {}
  ChainStep(ChainStep &&) noexcept = default;
  ~ChainStep() {
    if (done)
      done.publish();
  }

  void operator()() {
    if (attachingStep) {
      executor->enqueueOnWorker(AsyncTask(std::move(*this)), -1);
      return;
    }
    task.runAndReset();
    done.publish();
  }

  /// Runs \p step after \p chain on a worker.
  static void attach(Corvel::AsyncValue *chain, AsyncTask step) {
    attachingStep = true;
    chain->addWaiter(std::move(step));
    attachingStep = false;
  }
};

/// Completes \p done once both awaited chains have.
struct ChainJoin {
  std::atomic<uint64_t> remaining{2};
  ChainRef done;
  ChainRef first;
  ChainRef second;
};

/// One of the two count-downs of a join; dropped unrun it still counts.
struct JoinCountdown {
  ChainJoin *join;

  void operator()() { countDown(); }
  explicit JoinCountdown(ChainJoin *join) : join(join) {}
  JoinCountdown(JoinCountdown &&other) noexcept : join(std::exchange(other.join, nullptr)) {}
  ~JoinCountdown() { countDown(); }

  void countDown() {
    ChainJoin *j = std::exchange(join, nullptr);
    if (!j || j->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1)
      return;
    j->done.publish();
    delete j;
  }
};

/// Runs \p task once \p awaited has completed: at once when it has (or when
/// there is nothing to wait for), else as its waiter.
void whenReady(AsyncValue *awaited, AsyncTask task) {
  if (!awaited)
    task.runAndReset();
  else
    awaited->addWaiter(std::move(task));
}

/// A batch of parallel items, shared by the tasks that run them; the last
/// task to finish completes the batch's chain and frees the record.
struct ParallelBatch {
  Corvel::CPUDevice *device; // one reference: the executor outlives the batch
  int workers;
  void (*function)(void *);
  void (*done)(void *);
  ChainRef finished;
  std::vector<void *> items;
  std::atomic<uint64_t> remaining{0};

  ~ParallelBatch() { device->release(); }

  void finishOne() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1)
      return;
    finished.publish();
    delete this;
  }
};

/// The items of one worker: first, first + stride, ... in order. Item i
/// belongs to worker i mod n, and one task per worker runs them all: a
/// worker's queue runs its tasks in order anyway, so this is the same
/// schedule with n hand-overs instead of one per item. Dropped unrun, it
/// still counts as finished.
struct ParallelShare {
  ParallelBatch *batch;
  uint64_t first, stride;

  ParallelShare(ParallelBatch *batch, uint64_t first, uint64_t stride) : batch(batch), first(first), stride(stride) {}
  ParallelShare(ParallelShare &&other) noexcept
      : batch(std::exchange(other.batch, nullptr)), first(other.first), stride(other.stride) {}
  ~ParallelShare() {
    if (batch)
      std::exchange(batch, nullptr)->finishOne();
  }
  void operator()() {
    for (uint64_t i = first; i < batch->items.size(); i += stride) {
      void *item = batch->items[i];
      batch->function(item);
      if (batch->done)
        batch->done(item);
    }
    std::exchange(batch, nullptr)->finishOne();
  }
};

/// Hands the items of a batch to their workers once the work before it ran.
struct ParallelDispatch {
  ParallelBatch *batch;

  explicit ParallelDispatch(ParallelBatch *batch) : batch(batch) {}
  ParallelDispatch(ParallelDispatch &&other) noexcept : batch(std::exchange(other.batch, nullptr)) {}
  ~ParallelDispatch() {
    // Dropped unrun: nothing of the batch can run any more.
    if (ParallelBatch *b = std::exchange(batch, nullptr)) {
      b->remaining.store(1);
      b->finishOne();
    }
  }
  void operator()() {
    ParallelBatch *b = std::exchange(batch, nullptr);
    Corvel::CPUExecutor &executor = *b->device->executor;
    uint64_t count = b->items.size();
    // Without a worker count each item is its own worker's.
    uint64_t stride = b->workers > 0 ? uint64_t(b->workers) : count;
    uint64_t shares = std::min(count, stride);
    b->remaining.store(shares, std::memory_order_relaxed);
    for (uint64_t worker = 0; worker < shares; ++worker)
      executor.enqueueOnWorker(AsyncTask(ParallelShare(b, worker, stride)), int(worker));
  }
};

/// The element type a fill of \p valueSize bytes writes, and the element:
/// the low bytes of \p value.
DType fillElement(uint64_t value, uint32_t valueSize, unsigned char (&element)[8]) {
  switch (valueSize) {
  case 1: {
    uint8_t v = uint8_t(value);
    std::memcpy(element, &v, 1);
    return DType::UI8;
  }
  case 2: {
    uint16_t v = uint16_t(value);
    std::memcpy(element, &v, 2);
    return DType::UI16;
  }
  case 4: {
    uint32_t v = uint32_t(value);
    std::memcpy(element, &v, 4);
    return DType::UI32;
  }
  default:
    std::memcpy(element, &value, 8);
    return DType::UI64;
  }
}

} // namespace

CpuDeviceContext::CpuDeviceContext(RCRef<Device> device) : DeviceContext(std::move(device)) {
  Corvel::CPUDeviceOptions options = makeCPUDeviceOptions();
  runtimeDevice = Corvel::getOrCreateCPUDevice(Corvel::CPUDeviceSource::Dedicated, options, true);
  readyChain = ChainRef::makeAvailable(runtimeDevice->index).release();
  // A runtime device without a chain of its own starts the context's chain
  // from one that is complete already.
  lastChain = ChainRef::share(runtimeDevice->chain ? runtimeDevice->chain : readyChain).release();
}

CpuDeviceContext::~CpuDeviceContext() {
  // Ended through destroyReleased, the work has run and no handler is left.
  ChainRef last;
  {
    std::lock_guard<std::mutex> lock(chainMutex);
    last = ChainRef::share(lastChain);
  }
  bool workPending = last.waitsForCaller();
  if (!workPending)
    last.wait();
  // Handlers run (or, behind work still pending, are dropped) while the
  // context is whole: a host release among them queues a flush, which
  // records an event on the last chain.
  drainEventHandlers();
  ChainRef::adopt(std::exchange(lastChain, nullptr)).reset();
  ChainRef::adopt(std::exchange(readyChain, nullptr)).reset();
  Corvel::CPUDevice *device = std::exchange(runtimeDevice, nullptr);
  if (workPending) {
    // A task of this context deleted it: the work queued behind that task
    // cannot run before it returns, so the runtime device, whose workers run
    // that work, goes once it has run.
    struct ReleaseDevice {
      Corvel::CPUDevice *device;
      explicit ReleaseDevice(Corvel::CPUDevice *device) : device(device) {}
      ReleaseDevice(ReleaseDevice &&other) noexcept : device(std::exchange(other.device, nullptr)) {}
      ~ReleaseDevice() { (*this)(); }
      void operator()() {
        if (Corvel::CPUDevice *d = std::exchange(device, nullptr))
          d->release();
      }
    };
    last->addWaiter(AsyncTask(ReleaseDevice(device)));
    return;
  }
  last.reset();
  device->release();
}

bool CpuDeviceContext::deferRelease() {
  ChainRef last;
  {
    std::lock_guard<std::mutex> lock(chainMutex);
    last = ChainRef::share(lastChain);
  }
  if (!last.waitsForCaller())
    return false;
  /// The reference the final release restored; dropped once the chain has
  /// completed, or when the task is dropped unrun.
  struct ReleaseLater {
    DeviceContext *context;
    explicit ReleaseLater(DeviceContext *context) : context(context) {}
    ReleaseLater(ReleaseLater &&other) noexcept : context(std::exchange(other.context, nullptr)) {}
    ~ReleaseLater() { (*this)(); }
    void operator()() {
      if (DeviceContext *c = std::exchange(context, nullptr))
        RCRef<DeviceContext>::adopt(c).reset();
    }
  };
  // A chain that completed meanwhile runs the waiter here, which ends the
  // context: nothing of it may be touched after this call.
  Corvel::AsyncValue *chain = last.release();
  chain->addWaiter(AsyncTask(ReleaseLater(this)));
  chain->release();
  return true;
}

CpuDeviceContext &CpuDeviceContext::cast(DeviceContext &context) {
  auto *cpu = dynamic_cast<CpuDeviceContext *>(&context);
  if (!cpu)
    fatalInternalError("CpuDeviceContext::cast of a context of API \"" + context.device().api() + "\"");
  return *cpu;
}

AsyncValue *CpuDeviceContext::makeChain() const { return ChainRef::makePending(runtimeDevice->index).release(); }

Result<void> CpuDeviceContext::enqueueTask(AsyncTask task) {
  if (Result<void> error = takeAsyncError(); !error)
    return error;
  appendTask(std::move(task));
  return Result<void>::success();
}

void CpuDeviceContext::appendTask(AsyncTask task) {
  ChainRef next = ChainRef::adopt(makeChain());
  AsyncTask step(ChainStep(runtimeDevice->executor, std::move(task), next.copy()));
  std::lock_guard<std::mutex> lock(chainMutex);
  ChainStep::attach(lastChain, std::move(step));
  ChainRef::adopt(lastChain).reset();
  lastChain = next.release();
}

Result<void> CpuDeviceContext::enqueueCopyToDevice(uint64_t deviceAddress, const void *hostSource, uint64_t byteCount) {
  return enqueueTask(AsyncTask([deviceAddress, hostSource, byteCount] {
    if (byteCount != 0) // the addresses of an empty copy may be null
      std::memcpy(reinterpret_cast<void *>(deviceAddress), hostSource, byteCount);
  }));
}

Result<void> CpuDeviceContext::enqueueCopyFromDevice(void *hostDestination, uint64_t deviceAddress,
                                                     uint64_t byteCount) {
  return enqueueTask(AsyncTask([hostDestination, deviceAddress, byteCount] {
    if (byteCount != 0)
      std::memcpy(hostDestination, reinterpret_cast<const void *>(deviceAddress), byteCount);
  }));
}

Result<void> CpuDeviceContext::enqueueSetMemory(uint64_t address, uint64_t byteCount, uint64_t value,
                                                uint32_t valueSize) {
  // Only whole element sizes: a size of 0 would divide by zero below, and
  // 3, 5, 6 or 7 bytes have no element type to fill with.
  if (valueSize != 1 && valueSize != 2 && valueSize != 4 && valueSize != 8)
    return makeErrorMessage("unsupported val size");
  if (valueSize != 1 && (byteCount & (valueSize - 1)) != 0)
    return makeErrorMessage("byteSize of buffer is misaligned");
  if (byteCount == 0)
    return Result<void>::success();
  struct Fill {
    uint64_t address, count;
    DType type;
    unsigned char element[8];
    // A failure becomes this context's asynchronous error.
    RCRef<DeviceContext> context;
    void operator()() {
      Result<void> filled = fillHomogeneous(reinterpret_cast<void *>(address), count, type, element);
      if (!filled)
        context->setAsyncError(XELRT_DRIVER_ERROR(CpuDeviceContextSource, "operator()", filled.errorText()));
    }
  };
  Fill fill{address, byteCount / valueSize, DType::UI8, {}, RCRef<DeviceContext>::share(this)};
  fill.type = fillElement(value, valueSize, fill.element);
  return enqueueTask(AsyncTask(std::move(fill)));
}

Result<RCRef<DeviceFunction>> CpuDeviceContext::loadFunction(llvm::StringRef, llvm::StringRef, llvm::StringRef, int32_t,
                                                             llvm::StringRef, int32_t) {
  return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "loadFunction", "Unimplemented");
}

Result<void> CpuDeviceContext::enqueueFunctionExecDirect(DeviceFunction &, uint32_t, uint32_t, uint32_t, uint32_t,
                                                         uint32_t, uint32_t, uint32_t, const LaunchAttribute *,
                                                         uint32_t, void **) {
  return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueFunctionExecDirect", "Unimplemented");
}

Result<void> CpuDeviceContext::enqueueHostFunction(void (*function)(void *), void (*done)(void *), void *userData) {
  // Refused here: a null function would crash a worker thread later.
  if (!function)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueHostFunction", "the host function is null");
  return enqueueTask(AsyncTask([function, done, userData] {
    function(userData);
    if (done)
      done(userData);
  }));
}

Result<void> CpuDeviceContext::enqueueParallelTasks(void (*function)(void *), void (*done)(void *), void **items,
                                                    uint64_t itemCount) {
  if (!function)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueParallelTasks", "the task function is null");
  if (itemCount != 0 && !items)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueParallelTasks", "the item list is null");
  if (Result<void> error = takeAsyncError(); !error)
    return error;
  if (itemCount == 0)
    return Result<void>::success();

  ChainRef next = ChainRef::adopt(makeChain());
  runtimeDevice->addRef();
  auto *batch = new ParallelBatch{runtimeDevice, runtimeDevice->executor->numWorkers(),        function, done,
                                  next.copy(),   std::vector<void *>(items, items + itemCount)};
  std::lock_guard<std::mutex> lock(chainMutex);
  whenReady(lastChain, AsyncTask(ParallelDispatch(batch)));
  ChainRef::adopt(lastChain).reset();
  lastChain = next.release();
  return Result<void>::success();
}

Result<RCRef<DeviceStream>> CpuDeviceContext::defaultStream() {
  return RCRef<DeviceStream>::adopt(new CpuDeviceStream(RCRef<DeviceContext>::share(this)));
}

Result<RCRef<DeviceStream>> CpuDeviceContext::createExternalStream(uint64_t) {
  // There are no native streams: any handle names the context's one chain.
  return defaultStream();
}

Result<void> CpuDeviceContext::synchronize() {
  if (Result<void> error = takeAsyncError(); !error)
    return error;
  ChainRef waited;
  {
    std::lock_guard<std::mutex> lock(chainMutex);
    waited = ChainRef::share(lastChain);
  }
  // A task of this context waiting for the chain would wait for itself, and
  // never return.
  if (waited.waitsForCaller())
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "synchronize",
                              "a task of this context cannot wait for the context's own work");
  waited.wait();
  waited.reset();
  if (Result<void> polled = pollEventHandlers(); !polled)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "synchronize", polled.errorText());
  return takeAsyncError();
}

Result<RCRef<DeviceEvent>> CpuDeviceContext::enqueueEvent() {
  std::lock_guard<std::mutex> lock(chainMutex);
  return RCRef<DeviceEvent>::adopt(
      new CpuDeviceEvent(RCRef<Device>::share(&device()), *runtimeDevice, ChainRef::share(lastChain)));
}

Result<void> CpuDeviceContext::enqueueEvent(DeviceEvent &event) {
  auto *cpuEvent = dynamic_cast<CpuDeviceEvent *>(&event);
  if (!cpuEvent)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueEvent",
                              "cannot record an event of API \"" + event.device().api() + "\" on a CPU context");
  std::lock_guard<std::mutex> lock(chainMutex);
  cpuEvent->record(ChainRef::share(lastChain));
  return Result<void>::success();
}

Result<RCRef<DeviceEvent>> CpuDeviceContext::eventCreate() {
  AsyncValue *start = runtimeDevice->chain ? runtimeDevice->chain : readyChain;
  return RCRef<DeviceEvent>::adopt(
      new CpuDeviceEvent(RCRef<Device>::share(&device()), *runtimeDevice, ChainRef::share(start)));
}

void CpuDeviceContext::joinLocked(AsyncValue *awaited, AsyncValue *next) {
  auto *join = new ChainJoin;
  join->done = ChainRef::share(next);
  join->first = ChainRef::adopt(awaited);
  join->second = ChainRef::share(lastChain);
  whenReady(join->first.get(), AsyncTask(JoinCountdown(join)));
  whenReady(join->second.get(), AsyncTask(JoinCountdown(join)));
  ChainRef::adopt(lastChain).reset();
  lastChain = next;
}

Result<void> CpuDeviceContext::enqueueWaitFor(DeviceEvent &event) {
  auto *cpuEvent = dynamic_cast<CpuDeviceEvent *>(&event);
  if (!cpuEvent)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueWaitFor",
                              "cannot wait for an event of API \"" + event.device().api() + "\" on a CPU context");
  if (Result<void> error = takeAsyncError(); !error)
    return error;
  ChainRef awaited = cpuEvent->chain();
  AsyncValue *next = makeChain();
  std::lock_guard<std::mutex> lock(chainMutex);
  joinLocked(awaited.release(), next);
  return Result<void>::success();
}

Result<void> CpuDeviceContext::enqueueWaitFor(DeviceContext &other) {
  // Everything queued here already follows everything queued here.
  if (&other == this)
    return Result<void>::success();
  auto *peer = other.device().api() == "cpu" ? dynamic_cast<CpuDeviceContext *>(&other) : nullptr;
  if (!peer)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "enqueueWaitFor",
                              "cannot wait for a context of API \"" + other.device().api() + "\" on a CPU context");
  if (Result<void> error = takeAsyncError(); !error)
    return error;
  AsyncValue *next = makeChain();
  // Take this context's lock, then only try the other's: two contexts waiting
  // for each other at the same time give way instead of locking each other.
  for (;;) {
    std::unique_lock<std::mutex> mine(chainMutex);
    std::unique_lock<std::mutex> theirs(peer->chainMutex, std::try_to_lock);
    if (!theirs.owns_lock()) {
      mine.unlock();
      std::this_thread::yield();
      continue;
    }
    joinLocked(ChainRef::share(peer->lastChain).release(), next);
    mine.unlock();
    theirs.unlock();
    return Result<void>::success();
  }
}

Result<RCRef<DeviceTimer>> CpuDeviceContext::startTimer() {
  return RCRef<DeviceTimer>::adopt(new CpuDeviceTimer(RCRef<DeviceContext>::share(this)));
}

Result<int64_t> CpuDeviceContext::stopTimer(DeviceTimer &timer) {
  auto *cpuTimer = dynamic_cast<CpuDeviceTimer *>(&timer);
  if (!cpuTimer)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "stopTimer", "the timer was not started by a CPU context");
  return cpuTimer->elapsedNanos();
}

Result<int32_t> CpuDeviceContext::getAttribute(Attribute attribute) {
  if (attribute == Attribute::CPU_NUM_WORKER_THREADS)
    return int32_t(runtimeDevice->executor->numWorkers());
  return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "getAttribute", "Unsupported CpuDeviceContext attribute");
}

Result<MemoryInfo> CpuDeviceContext::getDeviceMemoryInfo() { return device().getMemoryInfo(); }

Result<void> CpuDeviceContext::memAlloc(uint64_t *address, uint64_t byteSize, AllocationKind) {
  void *block = runtimeDevice->allocator->allocate(byteSize, 1);
  if (!block)
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "memAlloc", "Memory allocation failed");
  *address = reinterpret_cast<uint64_t>(block);
  return Result<void>::success();
}

Result<void> CpuDeviceContext::memFree(uint64_t address, AllocationKind kind) {
  Corvel::CPUAllocator *allocator = runtimeDevice->allocator;
  if (kind == AllocationKind::PinnedHost) {
    allocator->deallocate(reinterpret_cast<void *>(address), 0);
    return Result<void>::success();
  }
  // Device memory, asynchronous allocations included, may still be read or
  // written by queued work. An earlier failure stays for the next operation
  // to report: a release is not refused for it, or the memory would be lost.
  appendTask(AsyncTask([allocator, address] { allocator->deallocate(reinterpret_cast<void *>(address), 0); }));
  return Result<void>::success();
}

Result<void> CpuDeviceContext::memCopyDtoD(DeviceBuffer &dst, DeviceBuffer &src, uint64_t srcOffset, uint64_t byteCount,
                                           bool) {
  if (src.context().device().api() != "cpu" || dst.context().device().api() != "cpu")
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "memCopyDtoD", "Not a CPU device.");
  // Exactly the requested bytes, and only inside both buffers (no wrap-around).
  if (byteCount > src.byteSize() || srcOffset > src.byteSize() - byteCount || byteCount > dst.byteSize())
    return XELRT_DRIVER_ERROR(CpuDeviceContextSource, "memCopyDtoD",
                              "the copy range lies outside the source or destination buffer");
  uint64_t from = src.ptr() + srcOffset, to = dst.ptr();
  return enqueueTask(AsyncTask([from, to, byteCount] {
    if (byteCount != 0)
      std::memmove(reinterpret_cast<void *>(to), reinterpret_cast<const void *>(from), byteCount);
  }));
}

Result<MappedRegion> CpuDeviceContext::memmapFileImpl(const std::string &path) {
  Result<MappableFile> file = openFileForMapping(path, /*readOnly=*/true);
  if (!file)
    return file.takeError();
  int fd = file->fd;
  uint64_t size = file->status.getSize();
  if (size == 0) {
    // Nothing to map: an empty buffer.
    ::close(fd);
    return MappedRegion{};
  }
  std::error_code error;
  auto region = std::make_shared<llvm::sys::fs::mapped_file_region>(
      llvm::sys::fs::convertFDToNativeFile(fd), llvm::sys::fs::mapped_file_region::readonly, size, 0, error);
  ::close(fd);
  if (error)
    return makeErrorMessage(error.message());
  uint64_t address = reinterpret_cast<uint64_t>(region->const_data());
  return MappedRegion{std::move(region), size, address};
}

uint64_t CpuDeviceContext::driverContext() { return 0; }

} // namespace Q::Driver

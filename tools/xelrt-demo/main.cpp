//===- tools/xelrt-demo/main.cpp - The runtime end to end ------------------===//
//
// Plays a host and compiled model code: makes a CPU device, creates values
// and placeholders, resolves placeholders while waiters are queued on them,
// and prints every value on the way.
//
//===----------------------------------------------------------------------===//
#include "platform/corvel/CorvelRuntime.h"
#include "runtime/AsyncValue.h"
#include "runtime/Support.h"

#include "llvm/Support/raw_ostream.h"

#include <atomic>
#include <cstdio>
#include <thread>

using namespace Q;
using namespace Q::Corvel;

static Q::Detail::TypeIndexCache LongType("long", nullptr);

static void show(const char *what, const AsyncValue *value) {
  llvm::outs() << "  " << what << ": ";
  value->print(llvm::outs());
  llvm::outs() << "\n";
}

int main() {
  const BuildInfo &build = getBuildInfo();
  llvm::outs() << "xelrt-demo: libXELRT " << getVersionString() << " (" << build.sourceRevision << ", "
               << build.buildKind << ")\n";

  CPUDeviceOptions options;
  options.busyWaitMicros = 200;
  options.threadNamePrefix = "Qvoz Thread";
  CPUDevice *device = getOrCreateCPUDevice(CPUDeviceSource::ProcessDefault, options, false);
  llvm::outs() << "CPU device " << unsigned(device->index) << " with " << device->executor->numWorkers()
               << " worker threads\n";
  uint8_t index = getCPUDeviceIndex(getCurrentCPUDevice());

  llvm::outs() << "An available value:\n";
  AsyncValue *answer = makeAvailableAsyncValue(index, LongType.get(), int64_t(42));
  show("answer", answer);

  llvm::outs() << "A placeholder with three waiters, resolved from this thread:\n";
  AsyncValue *placeholder = makeUnresolvedPlaceholder(index);
  show("before", placeholder);
  std::atomic<int> ran{0};
  std::atomic<bool> onWorker{true};
  for (int i = 0; i < 3; ++i)
    placeholder->addWaiter(AsyncTask([&] {
      onWorker = onWorker && device->executor->isWorkerThread();
      ran.fetch_add(1);
    }));
  show("waiting", placeholder);
  placeholder->addRef(); // the store's own reference
  placeholder->resolveIndirect(makeAvailableAsyncValue(index, LongType.get(), int64_t(7)));
  device->executor->await(&placeholder, 1);
  while (ran.load() < 3)
    std::this_thread::yield();
  show("after", placeholder);
  llvm::outs() << "  value " << *placeholder->resolve()->payloadAs<int64_t>() << ", " << ran.load()
               << " waiters ran " << (onWorker ? "on worker threads" : "ON THE WRONG THREAD") << "\n";

  llvm::outs() << "An error delivered into a placeholder:\n";
  AsyncValue *failed = makeUnresolvedPlaceholder(index);
  ErrorPayload error;
  error.message = "model step failed";
  failed->addRef();
  failed->setError(std::move(error));
  device->executor->await(&failed, 1);
  show("error", failed);
  llvm::outs() << "  message: " << failed->resolve()->errorPayload().message << "\n";

  answer->release();
  placeholder->release();
  failed->release();
  device->release();
  llvm::outs() << "done\n";
  return 0;
}

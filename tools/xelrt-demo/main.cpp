//===- tools/xelrt-demo/main.cpp - The runtime end to end ------------------===//
//
// Plays a host and compiled model code: makes a CPU device, creates values
// and placeholders, resolves placeholders while waiters are queued on them,
// and prints every value on the way. Then does what compiled model code does
// through the C interface: wraps scalars, a host buffer of the driver's CPU
// device context, a tensor and a shape, resolves a placeholder, makes an
// error, caches integers in state slots, reads everything back and releases
// it. Prints a tensor under the debug-print options a host attaches to the
// context and, with --dump-dir DIR, dumps it as a ".zarvo" file into DIR.
// Then works on the CPU device context through the driver (buffers, copies,
// fills, a host function, parallel tasks) and compiles and runs a kernel for
// the host, and compiles a kernel to a cubin for an NVIDIA GPU where a ptxas
// is found. Where a CUDA GPU, or an AMD GPU that HIP drives, is present, runs
// a kernel on it and checks what it reads back. The CPU device is the process context's: with
// VORLANT_PROFILE_FILENAME set, releasing the context leaves a trace-event
// profile of its tasks.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "init/Config.h"
#include "init/Context.h"
#include "init/ContextStartup.h"
#include "platform/corvel/CorvelRuntime.h"
#include "platform/corvel/Profiler.h"
#include "runtime/AsyncValue.h"
#include "runtime/BinaryID.h"
#include "runtime/CInterface.h"
#include "runtime/StateSlots.h"
#include "runtime/Support.h"
#include "runtime/TensorPrint.h"
#include "runtime/TensorShape.h"
#include "runtime/ValueTypes.h"
#include "tools/xelrt-demo/DeviceDemo.h"
#include "tools/xelrt-demo/GpuDemo.h"
#include "tools/xelrt-demo/HostCompileDemo.h"
#include "tools/xelrt-demo/NVPTXCompileDemo.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace Q;
using namespace Q::Corvel;

static Q::Detail::TypeIndexCache LongType("long", nullptr);

static void show(const char *what, const AsyncValue *value) {
  llvm::outs() << "  " << what << ": ";
  value->print(llvm::outs());
  llvm::outs() << "\n";
}

static int showCompiledCodeValues(CPUDevice *device) {
  llvm::outs() << "Through the C interface, as compiled model code does:\n";
  // What can fail comes first, before any value exists that a failure
  // would have to release: a host buffer of the process's CPU device
  // context, handed over below with its reference; `watch` keeps one more to
  // see the C interface give its back.
  Result<RCRef<Driver::DeviceContext>> context = Driver::DeviceContext::getOrCreate("cpu", 0);
  if (!context.ok()) {
    llvm::errs() << "xelrt-demo: " << context.errorText() << "\n";
    return 1;
  }
  Result<RCRef<Driver::DeviceBuffer>> created = context.value()->createHostBuffer(6 * sizeof(float));
  if (!created.ok()) {
    llvm::errs() << "xelrt-demo: " << created.errorText() << "\n";
    return 1;
  }

  AsyncValue *count = nullptr, *flag = nullptr, *chain = nullptr;
  XEL_RT_CreateAsync_int64t(12, &count);
  XEL_RT_CreateAsync_bool(1, &flag);
  XEL_RT_CreateAsync_chain(&chain);
  llvm::outs() << "  int64 " << *static_cast<int64_t *>(XEL_RT_GetValueFromAsync(&count)) << ", bool "
               << unsigned(*static_cast<uint8_t *>(XEL_RT_GetValueFromAsync(&flag))) << "\n";
  show("chain", chain);

  RCRef<Driver::DeviceBuffer> watch = created.value();
  auto *memory = reinterpret_cast<float *>(watch->ptr());
  for (int i = 0; i < 6; ++i)
    memory[i] = float(i + 1);
  AsyncValue *bufferRef = nullptr;
  XEL_RT_CreateAsyncDeviceBufferRefByTakingHandle(created.value().release(), memory, 6 * sizeof(float), &bufferRef);
  uint64_t size = 0;
  void *data = XEL_RT_GetDataFromBuffer(&bufferRef, &size);
  llvm::outs() << "  buffer reference: " << size << " bytes of a host buffer of " << context.value()->device().name()
               << (data == memory ? "" : " (WRONG ADDRESS)") << "\n";

  // A tensor over that buffer: the tensor holds one more reference on it.
  int64_t dims[2] = {2, 3};
  AsyncValue *storage = bufferRef;
  storage->addRef();
  AsyncValue *tensor = nullptr;
  XEL_RT_CreateAsyncTensorRefFromStorage(storage, memory, 6 * sizeof(float), 2, dims, int(DType::F32), &tensor);
  int64_t readDims[2];
  auto *values = static_cast<float *>(XEL_RT_GetShapeAndDataFromTensor(readDims, &tensor));
  TensorShape shape(readDims, 2, DType::F32);
  llvm::outs() << "  tensor ";
  shape.print(llvm::outs());
  llvm::outs() << ", last element " << llvm::format("%g", values[5]) << "\n";

  AsyncValue *unranked = nullptr;
  XEL_RT_CreateAsyncTensorShape(nullptr, -1, &unranked);
  TensorShape(nullptr, -1, DType::SI8).print(llvm::outs() << "  an unranked shape prints as ");
  llvm::outs() << "\n";

  // A placeholder compiled code is waiting on, resolved by storing into it.
  uint8_t index = getCPUDeviceIndex(getCurrentCPUDevice());
  AsyncValue *pending = makeUnresolvedPlaceholder(index);
  AsyncValue *placeholder = pending;
  std::atomic<bool> woke{false};
  pending->addWaiter(AsyncTask([&] { woke = true; }));
  XEL_RT_CreateAsync_int64t(99, &pending);
  device->executor->await(&pending, 1);
  while (!woke.load())
    std::this_thread::yield();
  llvm::outs() << "  placeholder " << (pending == placeholder ? "kept its place" : "was replaced") << ", now "
               << *static_cast<int64_t *>(XEL_RT_GetValueFromAsync(&pending)) << "\n";

  AsyncValue *failure = nullptr;
  const char message[] = "shape mismatch in layer 3";
  XEL_RT_Corvel_CreateAsync_Error(&failure, message, sizeof message - 1);
  show("error", failure);
  llvm::outs() << "  message: " << failure->errorPayload().message << "\n";

  // State slots keep integers between runs.
  AsyncValue *state = makeAvailableAsyncValue(index, TAVRIK::getValueTypeIndex(TAVRIK::ValueType::StateContext),
                                              TAVRIK::StateContext{std::vector<TypedValueHolder>(2)});
  XEL_RT_StateContext *slots = XEL_RT_UnpackStateContext(&state);
  XEL_RT_SetCachedInt(0, slots, 7);
  XEL_RT_SetCachedInt(0, slots, XEL_RT_GetCachedInt(0, slots) + 1);
  uint64_t cachedSize = 0;
  void *cachedData = nullptr;
  llvm::outs() << "  state slot 0 holds " << XEL_RT_GetCachedInt(0, slots) << "; slot 1 has "
               << (XEL_RT_GetCachedBuffer(1, slots, &cachedSize, &cachedData) ? "a buffer" : "no buffer") << "\n";

  XEL_RT_AsyncValue **refs[] = {&count, &flag, &chain, &bufferRef, &tensor, &unranked, &pending, &failure, &state};
  XEL_RT_DestructAsyncRefs(sizeof refs / sizeof refs[0], refs);
  llvm::outs() << "  all released; the driver buffer "
               << (watch->refCount() == 1 ? "is held by the host alone again" : "IS STILL HELD") << "\n";
  llvm::outs() << "libXELRT binary id: " << XELRT::getXELRTBinaryID() << "\n";
  return 0;
}

/// Prints a 2x3 tensor as compiled code does: unlabelled, then labelled under
/// the options the host attached to the context; with \p dumpDir, dumps it.
/// The library keeps a failed dump from compiled code, so the demo checks the
/// file itself: 1 when it was not written whole.
static int showDebugPrints(Context &context, llvm::StringRef dumpDir) {
  llvm::outs() << "Debug prints of a tensor:\n";
  llvm::outs().flush();
  static float logits[6] = {0.5f, -1.25f, 3.0f, 1e-3f, 42.0f, -0.0f};
  int64_t dims[2] = {2, 3};
  Profiling::recordInputShape("2x3xf32");
  XEL_RT_DebugTensorPrint(nullptr, 0, int(DType::F32), dims, 2, logits, sizeof logits);

  // A host library attaches the options once; the print reads them on each call.
  context.store().emplace<DebugTensorPrintOptions>(DebugTensorPrintOptions{TensorAngleStyle, 3, ""});
  DebugTensorPrintOptions &options = *context.getValue<DebugTensorPrintOptions>();
  const char label[] = "logits";
  XEL_RT_DebugTensorPrint(label, sizeof label - 1, int(DType::F32), dims, 2, logits, sizeof logits);
  options.style = TensorParenStyle;
  XEL_RT_DebugTensorPrint(label, sizeof label - 1, int(DType::F32), dims, 2, logits, sizeof logits);
  if (dumpDir.empty())
    return 0;
  options.style = HeaderBinaryStyle;
  options.directory = dumpDir.str();
  const char dumpLabel[] = "demo/logits";
  llvm::StringRef dumpName = "demo_logits";
  std::string dumpPath = (dumpDir + "/" + dumpName + ".zarvo").str();
  // A file left from an earlier run must not pass for this one's.
  llvm::sys::fs::remove(dumpPath);
  XEL_RT_DebugTensorPrint(dumpLabel, sizeof dumpLabel - 1, int(DType::F32), dims, 2, logits, sizeof logits);
  // The header (the fixed fields, the name, the type and rank bytes, 4 bytes
  // per dimension, the data offset), then the data.
  uint64_t expectedSize = 8 + 4 + 4 + 8 + 4 + dumpName.size() + 1 + 1 + 4 * 2 + 8 + sizeof logits;
  llvm::sys::fs::file_status status;
  if (llvm::sys::fs::status(dumpPath, status, /*follow=*/false) ||
      status.type() != llvm::sys::fs::file_type::regular_file || status.getSize() != expectedSize) {
    llvm::errs() << "xelrt-demo: the tensor dump was not written to " << dumpPath << "\n";
    return 1;
  }
  llvm::outs() << "  dumped as " << dumpPath << "\n";
  return 0;
}

int main(int argc, char **argv) {
  llvm::StringRef dumpDir;
  for (int i = 1; i < argc; ++i) {
    llvm::StringRef arg = argv[i];
    if (arg == "--dump-dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
      dumpDir = argv[++i];
      continue;
    }
    llvm::errs() << "usage: xelrt-demo [--dump-dir DIR]\n";
    return 2;
  }

  const BuildInfo &build = getBuildInfo();
  llvm::outs() << "xelrt-demo: libXELRT " << getVersionString() << " (" << build.sourceRevision << ", "
               << build.buildKind << ")\n";

  // The demo's telemetry goes to a file: with
  // VORLANT_TELEMETRY_EXPORTERS_LOGS_FILE_PATH set, the start-up event is
  // appended there; without it, the demo sends no telemetry at all.
  if (const char *telemetryFile = std::getenv("VORLANT_TELEMETRY_EXPORTERS_LOGS_FILE_PATH");
      !telemetryFile || !*telemetryFile)
    setConfigOverride("telemetry.enabled", "0");

  // The host's start-up: one process context holding the CPU device.
  Init::Options contextOptions;
  CPUDeviceOptions &options = contextOptions.cpuDeviceOptions.emplace();
  options.busyWaitMicros = 200;
  options.threadNamePrefix = "Qvoz Thread";
  Result<Context *> created = Init::createContext("xelrt-demo", contextOptions, "");
  if (!created.ok()) {
    llvm::errs() << "xelrt-demo: " << created.errorText() << "\n";
    return 1;
  }
  Context *context = created.value();
  CPUDevice *device = context->getValue<CPUDevice>();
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
  llvm::outs() << "  value " << *placeholder->resolve()->payloadAs<int64_t>() << ", " << ran.load() << " waiters ran "
               << (onWorker ? "on worker threads" : "ON THE WRONG THREAD") << "\n";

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

  int code = showCompiledCodeValues(device);
  if (!code)
    code = showDebugPrints(*context, dumpDir);

  if (!code)
    code = runDeviceDemo(llvm::outs());
  if (!code) {
    llvm::outs() << "A kernel compiled for the host by the host back end:\n";
    code = runHostCompileDemo(llvm::outs());
  }
  if (!code) {
    llvm::outs() << "A kernel compiled for an NVIDIA GPU by the NVPTX back end:\n  ";
    code = runNVPTXCompileDemo(llvm::outs(), findPtxas());
  }
  if (!code) {
    llvm::outs() << "A kernel run on a CUDA GPU:\n";
    code = runGpuDemo(llvm::outs(), "cuda");
  }
  if (!code) {
    llvm::outs() << "The same kernel run on an AMD GPU through HIP:\n";
    code = runGpuDemo(llvm::outs(), "hip");
  }

  // The last release tears the CPU device down, which writes the profile
  // when VORLANT_PROFILE_FILENAME named one.
  llvm::outs().flush();
  context->release();
  if (code)
    return code;
  llvm::outs() << "done\n";
  return 0;
}

//===- test/fakes/gpu/FakeGpuMachine.h - The simulated GPU machine -*- C++ -*-===//
//
// One simulated machine per process, shared by the fake vendor libraries
// (libcuda.so.1, libnvidia-ml.so.1, libNVPTX.so, libamdhip64.so,
// libhsa-runtime64.so) through this core library. Tests link the core and
// configure the machine, inject failures, read the call log and count live
// handles; a process that cannot call the core (a tool, an exit handler)
// gets the machine from the file XELRT_FAKE_GPU_CONFIG names and writes its
// call log to the file XELRT_FAKE_GPU_CALL_LOG names.
//
// Configuration file, one item a line ('#' starts a comment):
//   nvidia name=<text> cc=<major>.<minor> pci=<domain>:<bus>:<device>.0 memory=<bytes>
//          throttle=<NVML reason mask, 0x...> ecc=<uncorrectable errors>
//   amd name=<text> arch=gfx<N>[:<features>] pci=... memory=<bytes>
//       (no name: the runtime reports an empty one; cc= as for nvidia, else
//       read from the processor, gfx942 being 9.4)
//   driver-version=<text>  cuda-version=<N>  hip-version=<N>  nvptx-version=<major>.<minor>
//   ptxas=<path>  nvptx-empty-program=1
//   kernel <name> add-global=<symbol>
//   fail <entry> next|always|<n> <status>
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_FAKES_GPU_FAKEGPUMACHINE_H
#define XELRT_TEST_FAKES_GPU_FAKEGPUMACHINE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#define XELRT_FAKE_GPU_API __attribute__((visibility("default")))

namespace Q::Testing::FakeGpu {

struct Gpu {
  std::string name;
  unsigned pciDomain = 0, pciBus = 0, pciDevice = 0;
  int computeMajor = 0, computeMinor = 0; // NVIDIA
  std::string isa;                        // AMD: "gfx942"
  uint64_t totalMemory = 0, freeMemory = 0;
  /// NVML's current clock throttle reasons and volatile uncorrectable ECC
  /// count.
  uint64_t throttleReasons = 0;
  uint64_t uncorrectableEccErrors = 0;
  /// AMD: HIP device attributes answered instead of the fake's own values.
  std::map<int, int> hipAttributes;
};

struct Machine {
  std::vector<Gpu> nvidia;
  std::vector<Gpu> amd;
  std::string driverVersion = "580.65.06";
  int cudaVersion = 13000;
  int hipVersion = 60342134;
  unsigned nvptxMajor = 13, nvptxMinor = 0;
  std::string ptxas = "/usr/local/cuda/bin/ptxas";
  /// The PTX compiler reports a compiled program of size 0.
  bool nvptxEmptyProgram = false;
  /// Kernels a process that registers no body (a tool) still gets run: by
  /// kernel name, the 32-bit global of the kernel's module whose value a
  /// launch adds to each of the first n (parameter 1, 32 bits) words at
  /// parameter 0 (a device pointer).
  std::map<std::string, std::string> addGlobalKernels;
};

/// Two NVIDIA GPUs of compute capability 9.0 and one AMD GPU (gfx942) whose
/// runtime reports no name.
XELRT_FAKE_GPU_API Machine defaultMachine();

/// Replaces the machine (and clears failures, the call log and the handles).
XELRT_FAKE_GPU_API void configure(const Machine &machine);
XELRT_FAKE_GPU_API Machine machine();

/// Failure injection: \p entry answers \p status on its next call, on its
/// \p nth call from now (1 = next), or on every call.
XELRT_FAKE_GPU_API void failNext(const std::string &entry, int status);
XELRT_FAKE_GPU_API void failNth(const std::string &entry, unsigned nth, int status);
XELRT_FAKE_GPU_API void failAlways(const std::string &entry, int status);
XELRT_FAKE_GPU_API void clearFailures();

/// Every call into a fake library, by entry name, in call order.
XELRT_FAKE_GPU_API std::vector<std::string> callLog();
XELRT_FAKE_GPU_API unsigned callCount(const std::string &entry);
XELRT_FAKE_GPU_API void clearCallLog();
/// Stops (or resumes) logging calls, so a benchmark's calls cost little and
/// keep no memory; failures stay injectable.
XELRT_FAKE_GPU_API void setCallLogEnabled(bool enabled);
/// Benchmarks' fast mode: launches and graph launches do nothing, and
/// host-to-device copies and 32-bit fills happen at once on the caller, so
/// the fake neither allocates nor switches threads for them.
XELRT_FAKE_GPU_API void setFastMode(bool enabled);
XELRT_FAKE_GPU_API bool fastMode();

/// Handles created and not yet destroyed, by kind ("nvptx-compiler",
/// "cuda-primary-context", "cuda-device-memory", "cuda-host-memory",
/// "cuda-host-registration", "cuda-event", "cuda-stream",
/// "cuda-vmm-reservation", "cuda-vmm-allocation", "hip-device-memory",
/// "hip-host-memory", "hip-vmm-reservation", "hip-vmm-allocation",
/// "hsa-session").
XELRT_FAKE_GPU_API int64_t liveHandles(const std::string &kind);

/// The elapsed time every CUDA event pair reports, in milliseconds; a
/// negative value (the default) measures the host time between completions.
XELRT_FAKE_GPU_API void setElapsedTimeOverride(float milliseconds);
XELRT_FAKE_GPU_API float elapsedTimeOverride();

/// What a kernel launch hands the body registered for the kernel: the launch
/// shape and the argument values, copied at launch as the runtime does.
struct KernelLaunch {
  unsigned grid[3];
  unsigned block[3];
  unsigned sharedBytes;
  std::vector<const void *> arguments;
};
using KernelBody = std::function<void(const KernelLaunch &)>;
struct RegisteredKernel {
  std::vector<size_t> parameterSizes;
  KernelBody body;
};
/// Runs \p body for every launch of a kernel named \p name, whatever module
/// it comes from; a launch copies parameters of the given byte sizes. A
/// kernel without a body runs nothing.
XELRT_FAKE_GPU_API void registerKernel(const std::string &name, std::vector<size_t> parameterSizes, KernelBody body);
XELRT_FAKE_GPU_API bool findKernel(const std::string &name, RegisteredKernel &kernel);

/// One piece of queued or captured stream work and the label a graph dump
/// shows for it.
struct StreamWork {
  std::string label;
  std::function<void()> run;
};
/// The work of launching kernel \p name: the body registered for it (none
/// runs nothing), given the argument values copied now from \p arguments,
/// one of each size in \p parameterSizes (the registered sizes when null).
/// False when parameters are expected and \p arguments is null.
XELRT_FAKE_GPU_API bool makeKernelWork(const std::string &name, const unsigned grid[3], const unsigned block[3],
                                       unsigned sharedBytes, void *const *arguments,
                                       const std::vector<size_t> *parameterSizes, StreamWork &work);
/// Where a module keeps a global: its device address and byte size.
struct GlobalPlace {
  uintptr_t address = 0;
  size_t size = 0;
};
/// The machine's built-in work for a launch of kernel \p name that has no
/// registered body but is one of Machine::addGlobalKernels: the 32-bit value
/// of its module's global (\p globalOf finds it by name) added to each of the
/// first n (parameter 1, 32 bits) words at parameter 0 (a device pointer,
/// whose range \p isLive checks). False, and \p work untouched, for any other
/// kernel or when the global or the arguments do not fit.
XELRT_FAKE_GPU_API bool makeAddGlobalWork(const std::string &name, void *const *parameters,
                                          const std::function<bool(const std::string &, GlobalPlace &)> &globalOf,
                                          const std::function<bool(uintptr_t, size_t)> &isLive, StreamWork &work);
/// The next graph instantiation fails with \p status, reporting the
/// instantiation result \p result and the failing node \p errorNode (0 for
/// none).
struct InstantiateFailure {
  int status = 0;
  unsigned result = 0;
  uint64_t errorNode = 0;
};
XELRT_FAKE_GPU_API void failNextInstantiate(const InstantiateFailure &failure);
XELRT_FAKE_GPU_API bool takeInstantiateFailure(InstantiateFailure &failure);
/// Runs \p hook inside every graph instantiation, outside the fake's locks,
/// so a test can watch instantiations overlap (or not); an empty hook
/// removes it.
XELRT_FAKE_GPU_API void setInstantiateHook(std::function<void()> hook);
XELRT_FAKE_GPU_API void runInstantiateHook();
/// The JIT options (identifier, value) of the latest module load.
XELRT_FAKE_GPU_API void setLastJitOptions(std::vector<std::pair<unsigned, intptr_t>> options);
XELRT_FAKE_GPU_API std::vector<std::pair<unsigned, intptr_t>> lastJitOptions();
/// The order an instantiated graph of nodes runs in, given each node's
/// dependencies (indices of earlier nodes): every node after those it
/// depends on and, among nodes ready together, the latest added first, so a
/// node missing a dependency it needs runs before the work it should follow.
XELRT_FAKE_GPU_API std::vector<size_t> dependencyOrder(const std::vector<std::vector<size_t>> &dependencies);
/// Writes a graph of \p labels, run in order, as a Graphviz dot file.
XELRT_FAKE_GPU_API bool writeGraphDot(const std::string &path, const std::string &graphName,
                                      const std::vector<std::string> &labels);

// For the fake libraries.
/// Logs a call of \p entry; true with \p status set when a failure is due.
XELRT_FAKE_GPU_API bool enter(const char *entry, int &status);
XELRT_FAKE_GPU_API void handleCreated(const char *kind);
XELRT_FAKE_GPU_API void handleDestroyed(const char *kind);

} // namespace Q::Testing::FakeGpu

/// The body start of a fake entry: logs it and returns an injected failure.
#define XELRT_FAKE_ENTER(Type)                                                                                         \
  do {                                                                                                                 \
    int injected = 0;                                                                                                  \
    if (::Q::Testing::FakeGpu::enter(__func__, injected))                                                              \
      return static_cast<Type>(injected);                                                                              \
  } while (false)

#endif

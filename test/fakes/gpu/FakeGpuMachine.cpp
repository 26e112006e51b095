//===- test/fakes/gpu/FakeGpuMachine.cpp - The simulated GPU machine -===//
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <sstream>

namespace Q::Testing::FakeGpu {

namespace {

// An injected failure for one entry: a positive countdown is the number of calls until it fires
// and is then forgotten, while 0 stays in place and fires on each call.
struct Failure {
  unsigned countdown = 0; // 0: every call
  int status = 0;
};

// The mutex guards machine, failures, log and handles. The log file descriptor is set once while
// state() builds the instance, and the atomics may be touched without the lock.
struct State {
  std::mutex mutex;
  Machine machine;
  std::map<std::string, Failure> failures;
  std::vector<std::string> log;
  std::map<std::string, int64_t> handles;
  int logFile = -1;
  /// Read without the lock: an unlogged call with no failure pending never
  /// takes it.
  std::atomic<bool> logging{true};
  // Mirrors failures.size(). Code that changes the map has to store the new size here too: with
  // logging off, enter() trusts a 0 and never looks at the map.
  std::atomic<size_t> failureCount{0};
  std::atomic<float> elapsedOverride{-1.0f};
};

// The fields are hexadecimal and text after the third is ignored: "0000:18:00.0" gives domain 0,
// bus 0x18 and device 0.
bool parsePci(const std::string &text, Gpu &gpu) {
  return std::sscanf(text.c_str(), "%x:%x:%x", &gpu.pciDomain, &gpu.pciBus, &gpu.pciDevice) == 3;
}

/// Reads the file XELRT_FAKE_GPU_CONFIG names into \p state; a line it
/// cannot read stops the process, since a test would run on a wrong machine.
void loadConfigFile(const char *path, State &state) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "fake GPU machine: cannot read %s\n", path);
    std::abort();
  }
  // Built separately and assigned as a whole at the end, so the file replaces the default machine
  // rather than amending it: a setting it leaves out takes the initializer in Machine.
  Machine machine;
  bool gpusGiven = false;
  std::string line;
  while (std::getline(in, line)) {
    // The cut is made at the first '#' wherever it stands, so no value can contain one.
    if (size_t hash = line.find('#'); hash != std::string::npos)
      line.resize(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first))
      continue;
    if (first == "nvidia" || first == "amd") {
      if (!gpusGiven) {
        machine.nvidia.clear();
        machine.amd.clear();
        gpusGiven = true;
      }
      Gpu gpu;
      // The unsigned long long constant is needed because 80 << 30 does not fit an int. A memory=
      // item overrides both fields.
      gpu.totalMemory = gpu.freeMemory = 80ull << 30;
      std::string item;
      while (words >> item) {
        // Without '=' the whole item is the key and the value is empty. A key not listed below is
        // ignored, whereas an unknown line stops the process.
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "name")
          gpu.name = value;
        else if (key == "cc")
          std::sscanf(value.c_str(), "%d.%d", &gpu.computeMajor, &gpu.computeMinor);
        else if (key == "arch")
          gpu.isa = value;
        else if (key == "pci")
          parsePci(value, gpu);
        else if (key == "memory")
          gpu.totalMemory = gpu.freeMemory = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "throttle")
          gpu.throttleReasons = std::strtoull(value.c_str(), nullptr, 0);
        else if (key == "ecc")
          gpu.uncorrectableEccErrors = std::strtoull(value.c_str(), nullptr, 10);
      }
      // Items are split at white space, so a name spells its spaces as underscores: "Fake_GPU"
      // becomes "Fake GPU".
      for (char &c : gpu.name)
        if (c == '_')
          c = ' ';
      (first == "nvidia" ? machine.nvidia : machine.amd).push_back(gpu);
    } else if (first == "kernel") {
      std::string name, behaviour;
      words >> name >> behaviour;
      // rfind with position 0 matches only at the start, making this a prefix test; the 11 below
      // is the length of "add-global=".
      if (behaviour.rfind("add-global=", 0) != 0) {
        std::fprintf(stderr, "fake GPU machine: unknown kernel behaviour in %s: %s\n", path, line.c_str());
        std::abort();
      }
      machine.addGlobalKernels[name] = behaviour.substr(11);
    } else if (first == "fail") {
      std::string entry, when;
      int status = 0;
      words >> entry >> when >> status;
      // The word becomes a countdown: "always" is 0, "next" is 1, and "3" lets two calls through
      // and fails the third.
      Failure failure{when == "always" ? 0u
                      : when == "next" ? 1u
                                       : static_cast<unsigned>(std::atoi(when.c_str())),
                      status};
      state.failures[entry] = failure;
    } else {
      size_t eq = first.find('=');
      std::string key = first.substr(0, eq), value = eq == std::string::npos ? "" : first.substr(eq + 1);
      if (key == "driver-version")
        machine.driverVersion = value;
      else if (key == "cuda-version")
        machine.cudaVersion = std::atoi(value.c_str());
      else if (key == "hip-version")
        machine.hipVersion = std::atoi(value.c_str());
      else if (key == "nvptx-version")
        std::sscanf(value.c_str(), "%u.%u", &machine.nvptxMajor, &machine.nvptxMinor);
      else if (key == "ptxas")
        machine.ptxas = value;
      else if (key == "nvptx-empty-program")
        machine.nvptxEmptyProgram = value == "1";
      else {
        std::fprintf(stderr, "fake GPU machine: unknown line in %s: %s\n", path, line.c_str());
        std::abort();
      }
    }
  }
  state.machine = machine;
}

// The first caller builds the instance, and C++ makes other threads wait for it, so the loading
// needs no lock. The environment is read only then; later changes to the variables have no effect.
State &state() {
  // Never destroyed: the fakes are called from exit handlers too.
  static State *instance = [] {
    auto *s = new State;
    s->machine = defaultMachine();
    if (const char *config = std::getenv("XELRT_FAKE_GPU_CONFIG"); config && *config)
      loadConfigFile(config, *s);
    // The file's fail lines went straight into the map, so the count has to be brought up to date
    // before enter() reads it.
    s->failureCount = s->failures.size();
    // Appending lets several processes share one log, and close-on-exec keeps the descriptor out
    // of programs this process starts. If the open fails, logFile is negative and enter() skips
    // the file.
    if (const char *log = std::getenv("XELRT_FAKE_GPU_CALL_LOG"); log && *log)
      s->logFile = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return s;
  }();
  return *instance;
}

} // namespace

Machine defaultMachine() {
  Machine machine;
  for (unsigned i = 0; i < 2; ++i) {
    Gpu gpu;
    gpu.name = "Fake NVIDIA H100 80GB HBM3";
    // The two GPUs get distinct buses, 0x18 and 0x38.
    gpu.pciBus = 0x18 + i * 0x20;
    gpu.computeMajor = 9;
    gpu.computeMinor = 0;
    gpu.totalMemory = 80ull << 30;
    gpu.freeMemory = 79ull << 30;
    machine.nvidia.push_back(gpu);
  }
  Gpu amd;
  amd.pciBus = 0x85;
  amd.isa = "gfx942";
  amd.totalMemory = 192ull << 30;
  amd.freeMemory = 191ull << 30;
  machine.amd.push_back(amd);
  // The kernel xelrt-demo runs on a fake GPU.
  machine.addGlobalKernels["xelrt_demo_add"] = "addend";
  return machine;
}

// Resets what belongs to the machine, including the elapsed-time override. The logging switch,
// fast mode, registered kernels, queued instantiation failures, the instantiate hook and the JIT
// options keep their values.
void configure(const Machine &machine) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.machine = machine;
  s.failures.clear();
  s.failureCount = 0;
  s.log.clear();
  s.handles.clear();
  s.elapsedOverride = -1.0f;
}

// Returns a copy taken under the lock; changing it has no effect until it is passed to
// configure().
Machine machine() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.machine;
}

void failNext(const std::string &entry, int status) { failNth(entry, 1, status); }

// An nth of 0 is treated as 1, since a stored 0 would mean every call. An entry has one failure at
// a time, so a new one replaces the old.
void failNth(const std::string &entry, unsigned nth, int status) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures[entry] = Failure{nth == 0 ? 1 : nth, status};
  s.failureCount = s.failures.size();
}

void failAlways(const std::string &entry, int status) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures[entry] = Failure{0, status};
  s.failureCount = s.failures.size();
}

void clearFailures() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures.clear();
  s.failureCount = 0;
}

std::vector<std::string> callLog() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.log;
}

// Counts only what the in-memory log holds: calls since it was last cleared, and none made while
// logging was off.
unsigned callCount(const std::string &entry) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  unsigned count = 0;
  for (const std::string &call : s.log)
    count += call == entry;
  return count;
}

void clearCallLog() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.clear();
}

// Uses find rather than operator[], so asking about an unknown kind answers 0 without adding it to
// the map.
int64_t liveHandles(const std::string &kind) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.handles.find(kind);
  return it == s.handles.end() ? 0 : it->second;
}

void setCallLogEnabled(bool enabled) { state().logging = enabled; }

namespace {
// Kept outside State so that reading it neither builds the machine nor takes a lock. Relaxed order
// is enough because the flag publishes no other data.
std::atomic<bool> fast{false};
} // namespace

void setFastMode(bool enabled) { fast.store(enabled, std::memory_order_relaxed); }
bool fastMode() { return fast.load(std::memory_order_relaxed); }

void setElapsedTimeOverride(float milliseconds) { state().elapsedOverride = milliseconds; }
float elapsedTimeOverride() { return state().elapsedOverride.load(); }

// Returns false when the fake should carry on with its normal work, leaving status untouched. A
// failing call is logged as well, because logging comes before the failure lookup.
bool enter(const char *entry, int &status) {
  State &s = state();
  // Both conditions are needed: with logging off, a pending failure still has to reach the
  // countdown below. On this early return the log file gets no line either.
  if (!s.logging.load(std::memory_order_relaxed) && s.failureCount.load(std::memory_order_acquire) == 0)
    return false;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.logging.load(std::memory_order_relaxed))
    s.log.emplace_back(entry);
  if (s.logFile >= 0) {
    // The name and its newline go out in a single write, so that other processes appending to the
    // same file do not land between them.
    std::string line = std::string(entry) + "\n";
    [[maybe_unused]] ssize_t written = ::write(s.logFile, line.data(), line.size());
  }
  auto it = s.failures.find(entry);
  if (it == s.failures.end())
    return false;
  Failure &failure = it->second;
  if (failure.countdown == 0) {
    status = failure.status;
    return true;
  }
  // After failNth(entry, 3, status) the countdown goes 3 to 2, then 2 to 1, and both calls pass;
  // the third brings it to 0 and fails.
  if (--failure.countdown != 0)
    return false;
  status = failure.status;
  // The status is copied out first because erasing ends the life of the failure it came from. Once
  // erased, the entry succeeds again.
  s.failures.erase(it);
  s.failureCount = s.failures.size();
  return true;
}

namespace {
// Separate from State and under its own mutex, so configure() leaves the registered bodies in
// place.
struct KernelRegistry {
  std::mutex mutex;
  std::map<std::string, RegisteredKernel> kernels;
};
KernelRegistry &kernelRegistry() {
  static KernelRegistry *registry = new KernelRegistry; // launches may run during exit
  return *registry;
}
} // namespace

void registerKernel(const std::string &name, std::vector<size_t> parameterSizes, KernelBody body) {
  KernelRegistry &registry = kernelRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.kernels[name] = RegisteredKernel{std::move(parameterSizes), std::move(body)};
}

// Copies the sizes and the body out under the lock, so the caller can run the body unlocked even
// if the name is registered again meanwhile.
bool findKernel(const std::string &name, RegisteredKernel &kernel) {
  KernelRegistry &registry = kernelRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.kernels.find(name);
  if (it == registry.kernels.end())
    return false;
  kernel = it->second;
  return true;
}

// Splits a launch in two: argument values are captured here, and the body runs when the caller
// invokes work.run, possibly much later or more than once.
bool makeKernelWork(const std::string &name, const unsigned grid[3], const unsigned block[3], unsigned sharedBytes,
                    void *const *arguments, const std::vector<size_t> *parameterSizes, StreamWork &work) {
  work.label = "kernel " + name;
  RegisteredKernel kernel;
  if (!findKernel(name, kernel)) {
    // An unregistered kernel succeeds with empty work, and its arguments are not looked at, so
    // they may be null.
    work.run = [] {};
    return true;
  }
  const std::vector<size_t> &sizes = parameterSizes ? *parameterSizes : kernel.parameterSizes;
  if (!sizes.empty() && !arguments)
    return false;
  // The values as they are now: the caller may reuse its argument storage.
  auto values = std::make_shared<std::vector<std::vector<char>>>();
  // Each argument points to its value: with sizes 8 and 4, 8 bytes are copied from arguments[0]
  // and 4 from arguments[1].
  for (size_t i = 0; i < sizes.size(); ++i) {
    const char *value = static_cast<const char *>(arguments[i]);
    values->emplace_back(value, value + sizes[i]);
  }
  KernelLaunch launch{{grid[0], grid[1], grid[2]}, {block[0], block[1], block[2]}, sharedBytes, {}};
  // Copies of this function share the values through the shared pointer, so the addresses handed
  // to the body stay valid as long as one copy lives.
  work.run = [launch, values, body = std::move(kernel.body)]() mutable {
    for (const std::vector<char> &value : *values)
      launch.arguments.push_back(value.data());
    body(launch);
    // Emptied so that the work can run again: otherwise the second run of a two-parameter kernel
    // would hand its body four arguments.
    launch.arguments.clear();
  };
  return true;
}

// A registered body takes precedence, so this answers false for such a kernel. Each check comes
// before the first write to work, which keeps it untouched on failure.
bool makeAddGlobalWork(const std::string &name, void *const *parameters,
                       const std::function<bool(const std::string &, GlobalPlace &)> &globalOf,
                       const std::function<bool(uintptr_t, size_t)> &isLive, StreamWork &work) {
  RegisteredKernel registered;
  if (!parameters || findKernel(name, registered))
    return false;
  std::string globalName;
  {
    // The lock covers only the lookup and is released before globalOf and isLive run, so those
    // callbacks may use functions that take it.
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.machine.addGlobalKernels.find(name);
    if (it == s.machine.addGlobalKernels.end())
      return false;
    globalName = it->second;
  }
  GlobalPlace global;
  if (!globalOf(globalName, global) || global.size < 4)
    return false;
  uint64_t data = 0;
  uint32_t count = 0;
  std::memcpy(&data, parameters[0], sizeof(data));
  std::memcpy(&count, parameters[1], sizeof(count));
  // Widened before multiplying: a count of 0x40000000 times 4 would wrap to 0 in 32 bits. With a
  // count of 0 no word is touched, so the address is not checked.
  if (count && !isLive(data, uint64_t(count) * 4))
    return false;
  work.label = "kernel " + name;
  // The pointer and count are fixed at launch, but the addend is read when the work runs, so it
  // sees a value written to the global by earlier queued work. The global and the words must still
  // exist then.
  work.run = [address = global.address, data, count] {
    int32_t addend;
    std::memcpy(&addend, reinterpret_cast<const void *>(address), 4);
    auto *words = reinterpret_cast<int32_t *>(data);
    for (uint32_t i = 0; i < count; ++i)
      words[i] += addend;
  };
  return true;
}

namespace {
std::mutex instantiateMutex;
std::vector<InstantiateFailure> instantiateFailures;          // guarded by instantiateMutex
std::shared_ptr<const std::function<void()>> instantiateHook; // guarded by instantiateMutex
} // namespace

void setInstantiateHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(instantiateMutex);
  // An empty function is stored as null, which is what runInstantiateHook() tests for.
  instantiateHook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void runInstantiateHook() {
  // Holding its own reference keeps the hook alive while it runs, even if setInstantiateHook()
  // replaces it meanwhile.
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard<std::mutex> lock(instantiateMutex);
    hook = instantiateHook;
  }
  if (hook)
    (*hook)(); // unlocked: instantiations on other threads may run it meanwhile
}

void failNextInstantiate(const InstantiateFailure &failure) {
  std::lock_guard<std::mutex> lock(instantiateMutex);
  instantiateFailures.push_back(failure);
}

// Failures are used up one per call, oldest first: two calls of failNextInstantiate() fail the
// next two takers in that order.
bool takeInstantiateFailure(InstantiateFailure &failure) {
  std::lock_guard<std::mutex> lock(instantiateMutex);
  if (instantiateFailures.empty())
    return false;
  failure = instantiateFailures.front();
  instantiateFailures.erase(instantiateFailures.begin());
  return true;
}

namespace {
std::mutex jitMutex;
std::vector<std::pair<unsigned, intptr_t>> jitOptions; // guarded by jitMutex
} // namespace

void setLastJitOptions(std::vector<std::pair<unsigned, intptr_t>> options) {
  std::lock_guard<std::mutex> lock(jitMutex);
  jitOptions = std::move(options);
}

std::vector<std::pair<unsigned, intptr_t>> lastJitOptions() {
  std::lock_guard<std::mutex> lock(jitMutex);
  return jitOptions;
}

// Counts the unmet dependencies of each node and releases it when the count reaches 0. For
// dependencies {}, {}, {0} the order is 1, 0, 2. Indices must be below the number of nodes; a
// dependency listed twice is counted and released twice, and nodes on a cycle never become ready
// and are left out.
std::vector<size_t> dependencyOrder(const std::vector<std::vector<size_t>> &dependencies) {
  std::vector<std::vector<size_t>> dependents(dependencies.size());
  std::vector<size_t> waiting(dependencies.size(), 0);
  for (size_t node = 0; node < dependencies.size(); ++node)
    for (size_t on : dependencies[node]) {
      dependents[on].push_back(node);
      ++waiting[node];
    }
  // The default priority queue is a max-heap, so the highest index comes out first.
  std::priority_queue<size_t> ready; // the latest added on top
  for (size_t node = 0; node < dependencies.size(); ++node)
    if (!waiting[node])
      ready.push(node);
  std::vector<size_t> order;
  order.reserve(dependencies.size());
  while (!ready.empty()) {
    size_t node = ready.top();
    ready.pop();
    order.push_back(node);
    for (size_t next : dependents[node])
      if (--waiting[next] == 0)
        ready.push(next);
  }
  return order;
}

// Draws a chain, with an edge from each node to the next. The name and labels are written
// unescaped, so they must already be valid in dot syntax. No labels give an empty graph.
bool writeGraphDot(const std::string &path, const std::string &graphName, const std::vector<std::string> &labels) {
  std::ofstream out(path, std::ios::trunc);
  if (!out)
    return false;
  out << "digraph " << graphName << " {\n";
  for (size_t i = 0; i < labels.size(); ++i) {
    out << "  node" << i << " [label=\"" << labels[i] << "\"];\n";
    if (i)
      out << "  node" << i - 1 << " -> node" << i << ";\n";
  }
  out << "}\n";
  return static_cast<bool>(out);
}

void handleCreated(const char *kind) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.handles[kind];
}

void handleDestroyed(const char *kind) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A kind not yet in the map starts at 0, so destroying a handle created before a configure()
  // takes the count to -1.
  --s.handles[kind];
}

} // namespace Q::Testing::FakeGpu

//===- bench/MemoryManagerBench.cpp - The caching memory manager beside malloc peers -===//
//
// Cache-hit allocate+free at four sizes, the cost of a miss walk with many
// free blocks, a replay of a mixed model trace (with latency percentiles,
// peak cached over peak live bytes and the largest free block), and one list
// per thread on one manager. The same trace also runs through glibc malloc
// and, when they are installed, jemalloc, mimalloc and tcmalloc, each loaded
// privately (RTLD_LOCAL | RTLD_DEEPBIND) and called through function pointers
// so the process allocator stays glibc's.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/ChunkSource.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManager.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "test/support/TestChunkSource.h"
#include "test/support/TestDevice.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace Q;
using namespace Q::Driver;

namespace {
constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

uint64_t mustAllocate(MemoryManagerFreeList &list, uint64_t size) {
  Result<uint64_t> r = list.allocate(size, 2);
  if (!r) {
    std::fprintf(stderr, "bench-memory-manager: allocation of %llu bytes failed: %s\n", (unsigned long long)size,
                 r.errorText());
    std::abort();
  }
  return *r;
}

struct Manager {
  explicit Manager(uint64_t budget = 64 * GiB, uint64_t chunk = GiB)
      : manager(device, budget, chunk, 256, MemorySpace::Device, CacheMissPolicy::AllocateDirectly, {}),
        list(nullptr, manager, &manager.rootFreeList(), FreeListFlush::Deferred, "freeList") {}
  // Address space without memory behind it: the manager never touches the
  // memory it manages, so chunks need only distinct addresses.
  Testing::TestChunkSource device{"bench", 0, uint64_t(1) << 44, Testing::MemoryBacking::AddressOnly};
  MemoryManager manager;
  MemoryManagerFreeList list;
};

void BM_FreeListHit(benchmark::State &state) {
  Manager m;
  uint64_t size = state.range(0);
  // Warm: the chunk exists and the free list holds a block.
  (void)m.list.free(*m.list.allocate(size, 2));
  for (auto _ : state) {
    Result<uint64_t> a = m.list.allocate(size, 2);
    benchmark::DoNotOptimize(a.value());
    (void)m.list.free(a.value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreeListHit)->Arg(256)->Arg(4 * KiB)->Arg(MiB)->Arg(64 * MiB);

// The floor of a hit: allocation and release each take the manager lock,
// which a thread alone on it soon holds biased (plain loads and stores).
void BM_ManagerLockFloor(benchmark::State &state) {
  MemoryManagerMutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerLockFloor);

/// One device for the buffer benchmarks: its device manager is sized by
/// the configuration main() sets.
/// Its chunks are address ranges without memory behind them and its events
/// are complete when recorded, as on an idle device: every flush runs at the
/// next poll.
Testing::TestDevice &benchDevice() {
  static auto *device = [] {
    auto *made = new Testing::TestDevice("bench", 16 * GiB, 16 * GiB, 256, 0, Testing::MemoryBacking::AddressOnly);
    made->everythingComplete = true;
    return made;
  }();
  return *device;
}

RCRef<DeviceContext> newContext() { return benchDevice().createContext().takeValue(); }

// The whole path a caller takes: a counted buffer from the context's free
// list, and its release, which polls the context's handlers (running the
// flush queued by the release before, the device being idle) and queues the
// next flush.
void BM_BufferHit(benchmark::State &state) {
  RCRef<DeviceContext> context = newContext();
  uint64_t size = state.range(0);
  context->enqueueCreateBuffer(size).takeValue().reset();
  for (auto _ : state) {
    RCRef<DeviceBuffer> buffer = context->enqueueCreateBuffer(size).takeValue();
    benchmark::DoNotOptimize(buffer->ptr());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferHit)->Arg(256)->Arg(4 * KiB)->Arg(MiB)->Arg(64 * MiB);

// The same cycle through mimalloc, the peer the hit path is measured
// against (loaded privately; skipped when absent).
struct PeerAllocator {
  const char *name;
  void *(*allocate)(size_t);
  void (*release)(void *);
};

// Set in a child process that runs the peer benchmarks with an allocator
// preloaded in place of glibc's (one that cannot be loaded privately).
const char *preloadedPeer() { return std::getenv("XELRT_BENCH_PRELOADED_PEER"); }

// Peers that refuse to be loaded privately (initial-exec thread-local
// storage), run in a child process instead.
std::vector<std::pair<std::string, std::string>> childPeers;

std::vector<PeerAllocator> &peers() {
  static std::vector<PeerAllocator> list = [] {
    std::vector<PeerAllocator> found{{preloadedPeer() ? preloadedPeer() : "glibc", &std::malloc, &std::free}};
    if (preloadedPeer())
      return found;
    struct Candidate {
      const char *name, *library, *malloc, *free;
    } candidates[] = {{"jemalloc", "libjemalloc.so.2", "malloc", "free"},
                      {"mimalloc", "libmimalloc.so.2", "mi_malloc", "mi_free"},
                      {"tcmalloc", "libtcmalloc_minimal.so.4", "tc_malloc", "tc_free"}};
    for (const Candidate &c : candidates) {
      void *handle = dlopen(c.library, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
      void *m = handle ? dlsym(handle, c.malloc) : nullptr;
      void *f = handle ? dlsym(handle, c.free) : nullptr;
      if (!m || !f) {
        std::string path = std::string("/usr/lib/x86_64-linux-gnu/") + c.library;
        if (!handle && access(path.c_str(), R_OK) == 0) {
          std::fprintf(stderr,
                       "bench-memory-manager: %s cannot be loaded privately (%s); measured in a child process\n",
                       c.name, dlerror());
          childPeers.emplace_back(c.name, path);
        } else {
          std::fprintf(stderr, "bench-memory-manager: %s not found (%s), skipped\n", c.name, c.library);
        }
        continue;
      }
      found.push_back({c.name, reinterpret_cast<void *(*)(size_t)>(m), reinterpret_cast<void (*)(void *)>(f)});
    }
    return found;
  }();
  return list;
}

void BM_PeerMallocFree(benchmark::State &state, size_t peer) {
  const PeerAllocator &p = peers()[peer];
  size_t size = state.range(0);
  p.release(p.allocate(size));
  for (auto _ : state) {
    void *a = p.allocate(size);
    benchmark::DoNotOptimize(a);
    p.release(a);
  }
  state.SetItemsProcessed(state.iterations());
}

// Free blocks of n distinct sizes kept apart by blocks in use: a walk of the
// sorted sub-list would be linear in its length; the size index is not.
void BM_FreeListScaling(benchmark::State &state) {
  Manager m(1024 * GiB, 512 * GiB); // one chunk holds them all
  int64_t n = state.range(0);
  std::vector<uint64_t> keep, freed;
  for (int64_t i = 0; i < n; ++i) {
    freed.push_back(mustAllocate(m.list, 64 * (i + 1)));
    keep.push_back(mustAllocate(m.list, 64));
  }
  for (uint64_t a : freed)
    (void)m.list.free(a);
  uint64_t median = 64 * (n / 2 + 1);
  for (auto _ : state) {
    Result<uint64_t> a = m.list.allocate(median, 2);
    benchmark::DoNotOptimize(a.value());
    (void)m.list.free(a.value());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["free_blocks"] = double(m.manager.stats().freeBlocks);
}
BENCHMARK(BM_FreeListScaling)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

//===----------------------------------------------------------------------===//
// The mixed trace
//===----------------------------------------------------------------------===//

struct TraceOp {
  bool allocate;
  uint32_t slot;
  uint64_t size;
};

struct Trace {
  std::vector<TraceOp> ops;
  uint32_t slots = 0;
  uint64_t peakLive = 0;
};

// Log-uniform sizes; inference requests whose tensors die in reverse order;
// training steps whose forward pass keeps activations that the backward pass
// frees in reverse while it makes gradients; long-lived weights.
const Trace &mixedTrace() {
  static Trace trace = [] {
    Trace t;
    std::mt19937_64 random(20261217);
    auto logUniform = [&](uint64_t low, uint64_t high) {
      std::uniform_real_distribution<double> d(std::log2(double(low)), std::log2(double(high)));
      return uint64_t(std::exp2(d(random)));
    };
    uint64_t live = 0;
    std::vector<uint64_t> sizes;
    auto alloc = [&](uint64_t size) {
      uint32_t slot = t.slots++;
      sizes.push_back(size);
      t.ops.push_back({true, slot, size});
      live += size;
      t.peakLive = std::max(t.peakLive, live);
      return slot;
    };
    auto release = [&](uint32_t slot) {
      t.ops.push_back({false, slot, sizes[slot]});
      live -= sizes[slot];
    };
    std::vector<uint32_t> weights;
    for (int w = 0; w < 32; ++w)
      weights.push_back(alloc(logUniform(MiB, 64 * MiB)));
    for (int round = 0; round < 40; ++round) {
      for (int request = 0; request < 20; ++request) {
        std::vector<uint32_t> stack;
        int tensors = 8 + int(random() % 25);
        for (int i = 0; i < tensors; ++i) {
          stack.push_back(alloc(logUniform(256, 16 * MiB)));
          if (random() % 3 == 0) { // a temporary that dies at once
            release(stack.back());
            stack.pop_back();
          }
        }
        while (!stack.empty()) {
          release(stack.back());
          stack.pop_back();
        }
      }
      std::vector<uint32_t> activations, gradients;
      int layers = 24 + int(random() % 16);
      for (int l = 0; l < layers; ++l)
        activations.push_back(alloc(logUniform(4 * KiB, 64 * MiB)));
      while (!activations.empty()) {
        gradients.push_back(alloc(sizes[activations.back()]));
        release(activations.back());
        activations.pop_back();
      }
      for (uint32_t g : gradients)
        release(g);
    }
    for (uint32_t w : weights)
      release(w);
    return t;
  }();
  return trace;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<uint32_t> &nanos) {
  std::sort(nanos.begin(), nanos.end());
  return {double(nanos[nanos.size() / 2]), double(nanos[nanos.size() * 99 / 100])};
}

template <typename Alloc, typename Free> Percentiles timeEachOp(const Trace &t, Alloc &&alloc, Free &&release) {
  std::vector<uint64_t> addresses(t.slots);
  std::vector<uint32_t> nanos;
  nanos.reserve(t.ops.size());
  for (const TraceOp &op : t.ops) {
    auto start = std::chrono::steady_clock::now();
    if (op.allocate)
      addresses[op.slot] = alloc(op.size);
    else
      release(addresses[op.slot]);
    nanos.push_back(uint32_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
  }
  return percentiles(nanos);
}

void BM_TraceFreeList(benchmark::State &state) {
  const Trace &t = mixedTrace();
  // A 16 GiB budget taken in chunks of 1/32 of it, through one list that
  // keeps what it frees (no context, nothing flushes).
  Manager m(16 * GiB, 512 * MiB);
  std::vector<uint64_t> addresses(t.slots);
  uint64_t peakCached = 0;
  for (auto _ : state) {
    for (const TraceOp &op : t.ops) {
      if (op.allocate)
        addresses[op.slot] = mustAllocate(m.list, op.size);
      else
        (void)m.list.free(addresses[op.slot]);
    }
    peakCached = std::max(peakCached, m.manager.stats().cacheSize);
  }
  Percentiles p = timeEachOp(
      t, [&](uint64_t size) { return mustAllocate(m.list, size); }, [&](uint64_t a) { (void)m.list.free(a); });
  state.SetItemsProcessed(state.iterations() * int64_t(t.ops.size()));
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  state.counters["peak_cached_over_live"] = double(peakCached) / double(t.peakLive);
  state.counters["largest_free_MiB"] = double(m.manager.stats().largestFreeBlock) / double(MiB);
}
BENCHMARK(BM_TraceFreeList)->Unit(benchmark::kMillisecond);

// The trace as callers run it: buffers of one context, whose releases flush
// to the root list through the context's handlers.
void BM_TraceBuffers(benchmark::State &state) {
  const Trace &t = mixedTrace();
  RCRef<DeviceContext> context = newContext();
  MemoryManager &manager = getDeviceMemoryManager(benchDevice());
  std::vector<RCRef<DeviceBuffer>> buffers(t.slots);
  auto allocate = [&](uint32_t slot, uint64_t size) {
    Result<RCRef<DeviceBuffer>> b = context->enqueueCreateBuffer(size);
    if (!b) {
      std::fprintf(stderr, "bench-memory-manager: buffer of %llu bytes failed: %s\n", (unsigned long long)size,
                   b.errorText());
      std::abort();
    }
    buffers[slot] = b.takeValue();
  };
  uint64_t peakCached = 0;
  for (auto _ : state) {
    for (const TraceOp &op : t.ops) {
      if (op.allocate)
        allocate(op.slot, op.size);
      else
        buffers[op.slot].reset();
    }
    peakCached = std::max(peakCached, manager.stats().cacheSize);
  }
  std::vector<uint32_t> nanos;
  nanos.reserve(t.ops.size());
  for (const TraceOp &op : t.ops) {
    auto start = std::chrono::steady_clock::now();
    if (op.allocate)
      allocate(op.slot, op.size);
    else
      buffers[op.slot].reset();
    nanos.push_back(uint32_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
  }
  Percentiles p = percentiles(nanos);
  MemoryManagerStats s = manager.stats();
  state.SetItemsProcessed(state.iterations() * int64_t(t.ops.size()));
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  state.counters["peak_cached_over_live"] = double(peakCached) / double(t.peakLive);
  state.counters["largest_free_MiB"] = double(s.largestFreeBlock) / double(MiB);
}
BENCHMARK(BM_TraceBuffers)->Unit(benchmark::kMillisecond);

void BM_TracePeer(benchmark::State &state, size_t peer) {
  const PeerAllocator &p = peers()[peer];
  const Trace &t = mixedTrace();
  std::vector<void *> addresses(t.slots);
  for (auto _ : state)
    for (const TraceOp &op : t.ops) {
      if (op.allocate)
        addresses[op.slot] = p.allocate(op.size);
      else
        p.release(addresses[op.slot]);
    }
  Percentiles q = timeEachOp(
      t, [&](uint64_t size) { return reinterpret_cast<uint64_t>(p.allocate(size)); },
      [&](uint64_t a) { p.release(reinterpret_cast<void *>(a)); });
  state.SetItemsProcessed(state.iterations() * int64_t(t.ops.size()));
  state.counters["p50_ns"] = q.p50;
  state.counters["p99_ns"] = q.p99;
}

//===----------------------------------------------------------------------===//
// One list per thread on one manager
//===----------------------------------------------------------------------===//

void BM_ThreadsOwnContext(benchmark::State &state) {
  RCRef<DeviceContext> context = newContext();
  context->enqueueCreateBuffer(4 * KiB).takeValue().reset();
  for (auto _ : state) {
    RCRef<DeviceBuffer> buffer = context->enqueueCreateBuffer(4 * KiB).takeValue();
    benchmark::DoNotOptimize(buffer->ptr());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadsOwnContext)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void registerPeers() {
  if (preloadedPeer()) {
    // Only the peer rows: the manager's were measured by the parent.
    benchmark::RegisterBenchmark((std::string("BM_PeerMallocFree/") + preloadedPeer()).c_str(), BM_PeerMallocFree, 0)
        ->Arg(256)
        ->Arg(4 * KiB)
        ->Arg(MiB)
        ->Arg(64 * MiB);
    benchmark::RegisterBenchmark((std::string("BM_TracePeer/") + preloadedPeer()).c_str(), BM_TracePeer, 0)
        ->Unit(benchmark::kMillisecond);
    return;
  }
  for (size_t i = 0; i < peers().size(); ++i) {
    std::string name = peers()[i].name;
    benchmark::RegisterBenchmark(("BM_PeerMallocFree/" + name).c_str(), BM_PeerMallocFree, i)
        ->Arg(256)
        ->Arg(4 * KiB)
        ->Arg(MiB)
        ->Arg(64 * MiB);
    benchmark::RegisterBenchmark(("BM_TracePeer/" + name).c_str(), BM_TracePeer, i)->Unit(benchmark::kMillisecond);
  }
}

/// Runs this program again with \p library preloaded, measuring only the
/// peer benchmarks under \p name.
void runChildPeer(const std::string &name, const std::string &library, int argc, char **argv) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    env.push_back(*e);
  env.push_back("LD_PRELOAD=" + library);
  env.push_back("XELRT_BENCH_PRELOADED_PEER=" + name);
  std::vector<char *> envp, args;
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  for (int i = 0; i < argc; ++i)
    args.push_back(argv[i]);
  std::string filter = "--benchmark_filter=BM_(PeerMallocFree|TracePeer)/";
  args.push_back(filter.data());
  args.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), envp.data()) != 0) {
    std::fprintf(stderr, "bench-memory-manager: could not start the %s child, skipped\n", name.c_str());
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<char *> originalArgs(argv, argv + argc);
  // The device manager of the buffer benchmarks takes its 16 GiB device's
  // budget (90 %) in chunks of 1 % of it, unless configured otherwise.
  setenv("VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_CHUNK_PERCENT", "1", 0);
  registerPeers();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  if (!preloadedPeer())
    std::fprintf(stderr, "bench-memory-manager: trace of %zu operations, peak live %.1f MiB\n", mixedTrace().ops.size(),
                 double(mixedTrace().peakLive) / double(MiB));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The child measures the peer rows only: skip it when a filter leaves
  // them out.
  bool peersWanted = true;
  for (char *arg : originalArgs) {
    llvm::StringRef a(arg);
    if (a.consume_front("--benchmark_filter="))
      peersWanted = a.contains("Peer") || a.contains("jemalloc");
  }
  for (const auto &[name, library] : childPeers)
    if (peersWanted)
      runChildPeer(name, library, int(originalArgs.size()), originalArgs.data());
  return 0;
}

//===- test/driver/memory/stress/MemoryStressTest.cpp - Many contexts, many threads -===//
//
// Threads, each with its own context of one test device (and from time to
// time a new one), create and release device and host buffers of random
// sizes, take ranges, copy between buffers, hand buffers to each other's
// contexts, complete their events and poll their own and their siblings'
// handlers. After every step both managers of the device must keep their
// invariants: chunks tiled by blocks, free blocks sorted in one sub-list of
// their owner, counters equal to what the lists hold, arena granules mapped
// exactly where their handles say. At the end every chunk is one free block
// of the root list again.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFactory.h"
#include "TAVRIK/lib/Driver/DeviceContext/Memory/MemoryManagerFreeList.h"
#include "test/support/TestDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
using Q::Testing::TestContext;
using Q::Testing::TestDevice;

namespace {
constexpr uint64_t MiB = 1024 * 1024;

/// Buffers handed from one thread to another (ownership moves).
struct Exchange {
  std::mutex mutex;
  std::vector<RCRef<DeviceBuffer>> buffers;
};

/// The buffer whose memory \p buffer is a range of (itself for a root).
const DeviceBuffer *rootOf(const DeviceBuffer &buffer) {
  const DeviceBuffer *root = &buffer;
  while (root->parentBuffer())
    root = root->parentBuffer();
  return root;
}

/// Whether \p buffer is a root whose memory no other buffer of \p buffers
/// shares. Only such a buffer may go to another thread: both threads copy
/// into their buffers, and two ranges of one memory on two threads would be
/// a race in the test's own data.
bool aloneWithItsMemory(const std::vector<RCRef<DeviceBuffer>> &buffers, const DeviceBuffer &buffer) {
  if (buffer.parentBuffer())
    return false;
  for (const RCRef<DeviceBuffer> &other : buffers)
    if (other.get() != &buffer && rootOf(*other) == &buffer)
      return false;
  return true;
}

void expectInvariants(MemoryManager &manager, const char *what, int step) {
  Result<void> check = manager.verifyInvariants();
  ASSERT_TRUE(check) << what << " manager after step " << step << ": " << check.errorText();
}

void runThread(TestDevice &device, Exchange &exchange, unsigned seed, int steps) {
  // The arena's addresses have nothing behind them: its buffers are not
  // written to.
  bool touchMemory = device.vmmGranule == 0;
  std::mt19937 random(seed);
  auto size = [&] { return uint64_t(std::exp2(std::uniform_real_distribution<double>(6, 18)(random))); };
  RCRef<TestContext> context = Testing::makeContext(device);
  std::vector<RCRef<DeviceBuffer>> buffers;
  MemoryManager &deviceManager = getDeviceMemoryManager(device);
  MemoryManager &hostManager = *device.hostMemoryManager;

  for (int step = 0; step < steps; ++step) {
    switch (random() % 12) {
    case 0:
    case 1:
    case 2: {
      Result<RCRef<DeviceBuffer>> b = context->enqueueCreateBuffer(size());
      ASSERT_TRUE(b) << b.errorText();
      if (touchMemory)
        std::memset(reinterpret_cast<void *>((*b)->ptr()), int(seed), (*b)->byteSize());
      buffers.push_back(b.takeValue());
      break;
    }
    case 3: {
      Result<RCRef<DeviceBuffer>> b = context->createHostBuffer(size());
      ASSERT_TRUE(b) << b.errorText();
      buffers.push_back(b.takeValue());
      break;
    }
    case 4:
    case 5:
      if (!buffers.empty()) {
        size_t i = random() % buffers.size();
        std::swap(buffers[i], buffers.back());
        buffers.pop_back();
      }
      break;
    case 6:
      if (!buffers.empty()) {
        RCRef<DeviceBuffer> &parent = buffers[random() % buffers.size()];
        uint64_t len = parent->byteSize() / 2;
        Result<RCRef<DeviceBuffer>> range = parent->createSubBuffer(parent->byteSize() - len, len);
        ASSERT_TRUE(range) << range.errorText();
        buffers.push_back(range.takeValue());
      }
      break;
    case 7:
      if (buffers.size() >= 2) {
        DeviceBuffer &src = *buffers[random() % buffers.size()], &dst = *buffers[random() % buffers.size()];
        uint64_t n = std::min(src.byteSize(), dst.byteSize());
        if (&src != &dst && n && touchMemory)
          ASSERT_TRUE(src.copyTo(dst, src.byteSize() - n, n));
      }
      break;
    case 8: {
      // Hand a buffer to whichever thread takes one next, and take one.
      std::lock_guard<std::mutex> lock(exchange.mutex);
      if (!buffers.empty() && random() % 2) {
        if (aloneWithItsMemory(buffers, *buffers.back())) {
          exchange.buffers.push_back(std::move(buffers.back()));
          buffers.pop_back();
        }
      } else if (!exchange.buffers.empty()) {
        RCRef<DeviceBuffer> taken = std::move(exchange.buffers.back());
        exchange.buffers.pop_back();
        ASSERT_TRUE(taken->reassignOwnershipTo(*context));
        buffers.push_back(std::move(taken));
      }
      break;
    }
    case 9:
      context->completeAll();
      ASSERT_TRUE(context->pollEventHandlers());
      break;
    case 10:
      deviceManager.pollSiblingFreeLists(context.get());
      break;
    case 11:
      if (random() % 8 == 0) {
        // A new context; the old one lives on in the buffers it owns.
        context->completeAll();
        context = Testing::makeContext(device);
      }
      break;
    }
    expectInvariants(deviceManager, "device", step);
    expectInvariants(hostManager, "host", step);
    if (::testing::Test::HasFatalFailure())
      return;
  }
  buffers.clear();
  context->completeAll();
  ASSERT_TRUE(context->pollEventHandlers());
}

void runStress(uint64_t vmmGranule) {
  constexpr int threads = 4, steps = 1500;
  RCRef<TestDevice> device = RCRef<TestDevice>::adopt(new TestDevice("test", 256 * MiB, 64 * MiB));
  device->vmmGranule = vmmGranule;
  Exchange exchange;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back(runThread, std::ref(*device), std::ref(exchange), 1000u + unsigned(t), steps);
  for (std::thread &w : workers)
    w.join();
  exchange.buffers.clear();
  // Contexts a thread left behind may keep each other alive through shared
  // host releases queued on each other; once the device has passed
  // everything, polling them lets them go.
  device->everythingComplete = true;
  MemoryManager &manager = getDeviceMemoryManager(*device);
  for (int round = 0; round < 8; ++round)
    manager.pollSiblingFreeLists(nullptr);

  MemoryManager &deviceManager = getDeviceMemoryManager(*device);
  ASSERT_TRUE(deviceManager.verifyInvariants());
  ASSERT_TRUE(device->hostMemoryManager->verifyInvariants());
  // Every context is gone: each chunk is one free block of the root list.
  for (MemoryManager *manager : {&deviceManager, device->hostMemoryManager.get()}) {
    MemoryManagerStats s = manager->stats();
    EXPECT_EQ(s.freeBlocks, s.chunkCount);
    EXPECT_EQ(manager->rootFreeList().heldBytes(), s.freeBytes);
    if (!manager->inArenaMode())
      EXPECT_EQ(s.freeBytes, s.cacheSize);
  }
  // Direct allocations, if any were needed, all went back.
  EXPECT_EQ(device->memory.liveCount(), deviceManager.inArenaMode() ? 0u : size_t(deviceManager.stats().chunkCount));
}

TEST(MemoryStress, ContextsOnManyThreadsKeepTheManagersConsistent) { runStress(0); }

// The device manager maps 2 MiB granules under its arena (the page size is
// set for this test program): backing, reclaiming and sibling polling run.
TEST(MemoryStress, ContextsOnManyThreadsKeepAnArenaConsistent) { runStress(2 * MiB); }

} // namespace

//===- test/runtime/cinterface/DriverHandleTest.cpp - Counted driver handles ------===//
#include "Counting.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace Q;
using namespace Q::Testing;

namespace {

// Pins the byte offset of the reference count in both kinds of object: 8 in the polymorphic
// context, after a 64-bit vtable pointer, and 0 in the buffer. Adding a field before either count
// breaks code that reads it by offset.
TEST(DriverHandleTest, CountsSitWhereOtherLibrariesLookForThem) {
  std::atomic<int> destroyed{0};
  auto *context = new CountingContext(destroyed);
  // Polymorphic: the count follows the vtable pointer.
  EXPECT_EQ(*reinterpret_cast<int32_t *>(reinterpret_cast<char *>(context) + 8), 1);
  // A new object already counts 1, and adopt takes over that reference without adding another.
  // That is why the count below is 2, one for ref and one for the buffer.
  RCRef<Driver::DeviceContext> ref = RCRef<Driver::DeviceContext>::adopt(context);
  // Plain record: the count is the first field.
  RCRef<Driver::DeviceBuffer> buffer = context->createBufferOwning(nullptr, 0, Driver::Ownership::Borrowed);
  EXPECT_EQ(*reinterpret_cast<int32_t *>(buffer.get()), 1);
  EXPECT_EQ(context->refCount(), 2); // the buffer holds its context
}

// Follows the count through a copy, a move, a reset and a release. The destroyed counter runs on
// through the test, so the second context brings it to 2.
TEST(DriverHandleTest, CopiesCountAndTheLastReleaseDeletes) {
  std::atomic<int> destroyed{0};
  RCRef<Driver::DeviceContext> first = RCRef<Driver::DeviceContext>::adopt(new CountingContext(destroyed));
  {
    RCRef<Driver::DeviceContext> second = first;
    EXPECT_EQ(first->refCount(), 2);
    // A move hands the reference over: second becomes null and the count stays at 2, held by first
    // and third.
    RCRef<Driver::DeviceContext> third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(first->refCount(), 2);
  }
  EXPECT_EQ(first->refCount(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  first.reset();
  EXPECT_EQ(destroyed.load(), 1);

  // A handle given away keeps its reference.
  Driver::DeviceContext *raw = RCRef<Driver::DeviceContext>::adopt(new CountingContext(destroyed)).release();
  EXPECT_EQ(raw->refCount(), 1);
  // release() left the reference with the raw pointer, so it has to be adopted again; otherwise
  // the context would leak.
  RCRef<Driver::DeviceContext>::adopt(raw).reset();
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(DriverHandleTest, BufferWrapsMemoryMadeElsewhere) {
  std::atomic<int> destroyed{0};
  RCRef<Driver::DeviceContext> context = RCRef<Driver::DeviceContext>::adopt(new CountingContext(destroyed));
  alignas(16) char memory[64];

  RCRef<Driver::DeviceBuffer> device = context->createBufferOwning(memory, sizeof memory, Driver::Ownership::Borrowed);
  EXPECT_EQ(device->ptr(), reinterpret_cast<uint64_t>(memory));
  EXPECT_EQ(device->byteSize(), 64u);
  EXPECT_FALSE(device->isHost());
  EXPECT_EQ(&device->context(), context.get());

  // Owned, although the memory is a stack array. The releasePtr() call below takes the address out
  // before the handle dies, so the buffer has nothing to give back.
  RCRef<Driver::DeviceBuffer> host = context->createHostBufferOwning(memory, 16, Driver::Ownership::Owned);
  EXPECT_TRUE(host->isHost());

  // With a size of zero the given address is not kept, and ptr() reads as all ones. That differs
  // from the 0 left behind by releasePtr().
  RCRef<Driver::DeviceBuffer> empty = context->createBufferOwning(memory, 0, Driver::Ownership::Owned);
  EXPECT_EQ(empty->ptr(), ~uint64_t(0));
  EXPECT_EQ(empty->byteSize(), 0u);

  EXPECT_EQ(host->releasePtr(), reinterpret_cast<uint64_t>(memory));
  EXPECT_EQ(host->ptr(), 0u);
}

// The counters are declared before the handles because the callback and the context's destructor
// write to them by reference, so they must live longer.
TEST(DriverHandleTest, LastBufferReleaseRunsItsReleaseOnceAndDropsItsContext) {
  std::atomic<int> contextDestroyed{0};
  std::atomic<int> released{0};
  auto *context = new CountingContext(contextDestroyed);
  char memory[32];
  RCRef<Driver::DeviceBuffer> buffer = makeCountingBuffer(*context, memory, sizeof memory, released);
  // Gives up the creator's reference, leaving the buffer's as the only one. From here on the raw
  // context pointer is valid only while a buffer handle lives.
  RCRef<Driver::DeviceContext>::adopt(context).reset(); // the buffer keeps it alive
  EXPECT_EQ(contextDestroyed.load(), 0);

  RCRef<Driver::DeviceBuffer> second = buffer;
  buffer.reset();
  EXPECT_EQ(released.load(), 0);
  second.reset();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(contextDestroyed.load(), 1);
}

// Covers the two cases where the callback must stay silent: a borrowed buffer, and an owning one
// whose address was taken out. The final count of 1 shows that both still dropped their context
// reference.
TEST(DriverHandleTest, OnlyOwningBuffersWithAnAddressGiveMemoryBack) {
  std::atomic<int> contextDestroyed{0};
  RCRef<Driver::DeviceContext> context = RCRef<Driver::DeviceContext>::adopt(new CountingContext(contextDestroyed));
  char memory[8];
  std::atomic<int> released{0};
  {
    RCRef<Driver::DeviceBuffer> notOwning = context->createBufferOwning(memory, 8, Driver::Ownership::Borrowed);
    notOwning->releaseCallback = [&released] { released.fetch_add(1); };
  }
  {
    RCRef<Driver::DeviceBuffer> handedOut = makeCountingBuffer(*context, memory, 8, released);
    (void)handedOut->releasePtr();
  }
  EXPECT_EQ(released.load(), 0);
  EXPECT_EQ(context->refCount(), 1);
}

TEST(DriverHandleTest, GraphReleasesKeptBuffersAndItsContext) {
  std::atomic<int> contextDestroyed{0};
  std::atomic<int> graphDestroyed{0};
  std::atomic<int> released{0};
  auto *context = new CountingContext(contextDestroyed);
  char memory[16];
  // The graph takes over the creator's reference, so the raw context pointer stays usable below
  // for as long as the graph lives.
  auto *graph = new CountingGraph(RCRef<Driver::DeviceContext>::adopt(context), graphDestroyed);
  // Each kept buffer holds its own reference to the context, besides the graph's. The context can
  // go only after the graph and both buffers have let go, which the single reset at the end must
  // bring about.
  graph->keptBuffers.push_back(makeCountingBuffer(*context, memory, 8, released));
  graph->keptBuffers.push_back(makeCountingBuffer(*context, memory + 8, 8, released));
  EXPECT_EQ(&graph->context(), context);
  EXPECT_TRUE(graph->replay().ok());

  // Deleted through the base, as compiled code's values do.
  RCRef<Driver::DeviceGraph>::adopt(graph).reset();
  EXPECT_EQ(graphDestroyed.load(), 1);
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(contextDestroyed.load(), 1);
}

} // namespace

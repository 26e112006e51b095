//===- test/runtime/cinterface/CInterfaceValueTest.cpp - Values through the C interface -===//
#include "Counting.h"

#include "platform/corvel/CorvelRuntime.h"
#include "runtime/AsyncValue.h"
#include "runtime/CInterface.h"
#include "runtime/StateSlots.h"
#include "runtime/TensorRef.h"
#include "runtime/ValueTypes.h"
#include "runtime/VexaValue.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

using namespace Q;
using namespace Q::Corvel;
using namespace Q::Testing;

namespace {

std::string typeNameOf(const AsyncValue *value) {
  const Q::Detail::TypeRecord *record = Q::Detail::lookupTypeRecord(value->typeIndex);
  return record ? record->getName().str() : "<none>";
}

/// Releases the values in the given slots, as compiled code does.
void destruct(std::initializer_list<AsyncValue **> refs) { XEL_RT_DestructAsyncRefs(refs.size(), refs.begin()); }

// Yields between polls to let the worker threads run. It has no time limit, so the condition must
// be one that the workers are certain to reach.
void waitUntil(const std::function<bool()> &done) {
  while (!done())
    std::this_thread::yield();
}

// Reads a field by its byte offset from the start of the value, not from its payload, which begins
// at offset 16. Going through memcpy lets the tests check the layout that compiled code relies on
// without needing the C++ payload type.
template <typename T> T payloadAt(const AsyncValue *value, size_t offset) {
  T field;
  std::memcpy(&field, reinterpret_cast<const char *>(value) + offset, sizeof field);
  return field;
}

/// Every test runs with the process CPU device, as compiled code does.
class CInterfaceTest : public ::testing::Test {
protected:
  // Both ways of finding the device must agree: the index of the calling thread's current device
  // is compared with that of the device just obtained. Tests then use index as the expected device
  // of new values.
  void SetUp() override {
    CPUDeviceOptions options;
    options.numWorkers = 2;
    device = getOrCreateCPUDevice(CPUDeviceSource::ProcessDefault, options, false);
    index = getCPUDeviceIndex(getCurrentCPUDevice());
    ASSERT_EQ(index, device->index);
  }
  // Balances the getOrCreateCPUDevice call in SetUp. CInterfaceWithoutDeviceTest relies on this,
  // since it expects no process device to be left.
  void TearDown() override { device->release(); }

  /// Waiters on \p value that count their runs and whether each ran on one
  /// of the device's worker threads.
  void addWaiters(AsyncValue *value, int count) {
    // The tasks capture the fixture, so a test that adds waiters must see all of them run before
    // it ends.
    for (int i = 0; i < count; ++i)
      value->addWaiter(AsyncTask([this] {
        // onWorker is raised before ran. A test that has seen ran reach its target can therefore
        // read onWorker without missing a late increment.
        if (device->executor->isWorkerThread())
          onWorker.fetch_add(1);
        ran.fetch_add(1);
      }));
  }

  CPUDevice *device = nullptr;
  uint8_t index = NoCPUDevice;
  // Atomic because waiters update the counters on worker threads while the test thread polls them.
  std::atomic<int> ran{0};
  std::atomic<int> onWorker{0};
};

// Runs each scalar creator on an empty slot and checks the header fields, the type name and the
// payload of the value it stores.
TEST_F(CInterfaceTest, ScalarsAreAvailableValuesOnTheCurrentDevice) {
  struct Case {
    const char *type;
    std::function<void(AsyncValue **)> create;
    std::function<void(AsyncValue *)> check;
  };
  // Both integer creators register their payload as "long". For the last bool case, 256 is 0x100,
  // so its low byte is 0.
  const Case cases[] = {
      {"long", [](AsyncValue **s) { XEL_RT_CreateAsync_int64t(-5, s); },
       [](AsyncValue *v) { EXPECT_EQ(*v->payloadAs<int64_t>(), -5); }},
      {"long", [](AsyncValue **s) { XEL_RT_CreateAsync_ssizet(INT64_MAX, s); },
       [](AsyncValue *v) { EXPECT_EQ(*v->payloadAs<int64_t>(), INT64_MAX); }},
      {"bool", [](AsyncValue **s) { XEL_RT_CreateAsync_bool(1, s); },
       [](AsyncValue *v) { EXPECT_EQ(*v->payloadAs<uint8_t>(), 1); }},
      // The low byte as given, not reduced to 0 or 1.
      {"bool", [](AsyncValue **s) { XEL_RT_CreateAsync_bool(3, s); },
       [](AsyncValue *v) { EXPECT_EQ(*v->payloadAs<uint8_t>(), 3); }},
      {"bool", [](AsyncValue **s) { XEL_RT_CreateAsync_bool(256, s); },
       [](AsyncValue *v) { EXPECT_EQ(*v->payloadAs<uint8_t>(), 0); }},
      {"Q::Corvel::Chain", [](AsyncValue **s) { XEL_RT_CreateAsync_chain(s); }, [](AsyncValue *) {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    AsyncValue *slot = nullptr;
    c.create(&slot);
    ASSERT_NE(slot, nullptr);
    // The slot holds the sole reference, so the destruct call below is enough to free the value.
    EXPECT_EQ(slot->refCount.load(), 1);
    EXPECT_EQ(slot->cpuDeviceIndex, index);
    EXPECT_EQ(slot->flags, 0);
    EXPECT_EQ(slot->loadState(), uint64_t(StateAvailable));
    EXPECT_EQ(typeNameOf(slot), c.type);
    c.check(slot);
    // These values are concrete, so the address handed to compiled code is that of the payload
    // inside the value itself.
    EXPECT_EQ(XEL_RT_GetValueFromAsync(&slot), static_cast<void *>(slot->payload));
    destruct({&slot});
    EXPECT_EQ(slot, nullptr);
  }
}

// Storing into an occupied slot must drop the reference that the slot held on the old value.
TEST_F(CInterfaceTest, StoringReplacesAndReleasesTheOldValue) {
  AsyncValue *slot = nullptr;
  XEL_RT_CreateAsync_int64t(1, &slot);
  AsyncValue *old = slot;
  // Raises the count to 2, so the old value survives the store and its count can be read as 1
  // afterwards. Staying allocated, it also cannot share its address with the new value, which
  // makes the inequality check meaningful.
  old->addRef(); // watch it
  XEL_RT_CreateAsync_int64t(2, &slot);
  EXPECT_NE(slot, old);
  EXPECT_EQ(old->refCount.load(), 1);
  EXPECT_EQ(*static_cast<int64_t *>(XEL_RT_GetValueFromAsync(&slot)), 2);
  old->release();
  slot->release();
}

/// Each creator, stored into a slot that holds an unresolved placeholder.
struct PlaceholderCase {
  const char *type;
  std::function<void(AsyncValue **)> create;
};

// A placeholder may already be known to others by its address, so a creator has to resolve it in
// place and not swap the slot's pointer. The cases cover the different payload types, and the
// counters at the end show that the driver objects were released exactly once.
TEST_F(CInterfaceTest, PlaceholdersKeepTheirIdentityAndWaitersRunOnTheExecutor) {
  static int64_t dims[2] = {2, 3};
  static char memory[8];
  std::atomic<int> graphDestroyed{0};
  std::atomic<int> contextDestroyed{0};
  std::atomic<int> released{0};
  // The test keeps its own reference to the context until the end, so the buffer and graph cases
  // can come and go without destroying it.
  auto *context = new CountingContext(contextDestroyed);
  const PlaceholderCase cases[] = {
      {"long", [](AsyncValue **s) { XEL_RT_CreateAsync_int64t(42, s); }},
      {"bool", [](AsyncValue **s) { XEL_RT_CreateAsync_bool(1, s); }},
      {"Q::Corvel::Chain", [](AsyncValue **s) { XEL_RT_CreateAsync_chain(s); }},
      {"Q::TAVRIK::TensorBufferRef",
       [](AsyncValue **s) { XEL_RT_CreateAsyncBufferRefFromStorage(nullptr, memory, 8, s); }},
      {"Q::TAVRIK::TensorBufferRef",
       [&](AsyncValue **s) {
         // release() gives up the smart pointer's reference, which the creator then takes over
         // together with the raw handle.
         XEL_RT_CreateAsyncDeviceBufferRefByTakingHandle(makeCountingBuffer(*context, memory, 8, released).release(),
                                                         memory, 8, s);
       }},
      {"Q::TAVRIK::Tensor",
       [](AsyncValue **s) { XEL_RT_CreateAsyncTensorRefFromStorage(nullptr, memory, 8, 2, dims, 81, s); }},
      {"Q::TensorShape", [](AsyncValue **s) { XEL_RT_CreateAsyncTensorShape(dims, 2, s); }},
      {"Q::VexaValue",
       [](AsyncValue **s) { XEL_RT_CreateOwnedAsyncVexaValue(XEL_RT_VexaValueAllocateBuffer(16, 8), nullptr, s); }},
      {"Q::RCRef<Q::Driver::DeviceGraph>",
       [&](AsyncValue **s) {
         // share() adds a reference for the graph and leaves the test's own in place, unlike
         // adopt(), which would take it over.
         XEL_RT_CreateAsyncDeviceGraphRefByTakingHandle(
             new CountingGraph(RCRef<Driver::DeviceContext>::share(context), graphDestroyed), s);
       }},
  };
  for (const PlaceholderCase &c : cases) {
    SCOPED_TRACE(c.type);
    // The counters belong to the fixture and are shared by all cases, so they start from zero for
    // each one.
    ran = 0;
    onWorker = 0;
    AsyncValue *placeholder = makeUnresolvedPlaceholder(index);
    AsyncValue *slot = placeholder;
    addWaiters(placeholder, 5); // a first waiter and a full node of four
    c.create(&slot);
    EXPECT_EQ(slot, placeholder);
    device->executor->await(&slot, 1);
    // The value can be available before its waiters have finished, so their runs are awaited
    // separately.
    waitUntil([&] { return ran.load() == 5; });
    EXPECT_EQ(onWorker.load(), 5);
    EXPECT_TRUE(slot->isAvailable());
    // Resolution and the waiters leave no extra reference behind: what remains is the slot's own.
    EXPECT_EQ(slot->refCount.load(), 1);
    // The placeholder forwards to a separate concrete value. It takes on that value's type index,
    // while the payload address returned to compiled code is the one inside the concrete value.
    AsyncValue *concrete = slot->resolve();
    EXPECT_NE(concrete, slot);
    EXPECT_EQ(typeNameOf(concrete), c.type);
    EXPECT_EQ(slot->typeIndex, concrete->typeIndex);
    EXPECT_EQ(concrete->cpuDeviceIndex, index);
    EXPECT_EQ(XEL_RT_GetValueFromAsync(&slot), static_cast<void *>(concrete->payload));
    destruct({&slot});
  }
  // Each driver object was created by one case, and destructing the placeholder also released the
  // value it forwards to, hence one destruction each.
  EXPECT_EQ(graphDestroyed.load(), 1);
  EXPECT_EQ(released.load(), 1);
  // Drops the last reference. The context dies here only if the buffer and graph cases returned
  // theirs.
  RCRef<Driver::DeviceContext>::adopt(context).reset();
  EXPECT_EQ(contextDestroyed.load(), 1);
}

// Follows one driver buffer through two levels of ownership: the buffer reference points to an
// owner value, and the owner holds the handle.
TEST_F(CInterfaceTest, DeviceBufferReferencesReleaseTheDriverBufferOnce) {
  std::atomic<int> contextDestroyed{0};
  std::atomic<int> released{0};
  auto *context = new CountingContext(contextDestroyed);
  alignas(16) char memory[64];
  Driver::DeviceBuffer *handle = makeCountingBuffer(*context, memory, sizeof memory, released).release();
  // The test gives up its reference, so from here the buffer is what keeps the context alive.
  RCRef<Driver::DeviceContext>::adopt(context).reset();

  AsyncValue *slot = nullptr;
  // The reference describes 32 bytes starting at offset 16 of a 64-byte buffer. Address and size
  // are stored as given and need not match the whole buffer.
  XEL_RT_CreateAsyncDeviceBufferRefByTakingHandle(handle, memory + 16, 32, &slot);
  // The buffer reference {data 16, size 24, owner 32}; the owner holds the
  // handle's reference.
  EXPECT_EQ(typeNameOf(slot), "Q::TAVRIK::TensorBufferRef");
  EXPECT_EQ(payloadAt<void *>(slot, 16), memory + 16);
  EXPECT_EQ(payloadAt<uint64_t>(slot, 24), 32u);
  auto *owner = payloadAt<AsyncValue *>(slot, 32);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(typeNameOf(owner), "Q::RCRef<Q::Driver::DeviceBuffer>");
  EXPECT_EQ(owner->cpuDeviceIndex, index);
  EXPECT_EQ(payloadAt<Driver::DeviceBuffer *>(owner, 16), handle);
  // Still 1, because the creator took over the caller's reference and did not add one.
  EXPECT_EQ(handle->refCount(), 1);

  uint64_t size = 0;
  EXPECT_EQ(XEL_RT_GetDataFromBuffer(&slot, &size), memory + 16);
  EXPECT_EQ(size, 32u);

  // A second holder of the owner keeps the driver buffer alive.
  owner->addRef();
  // Destroying the buffer reference drops its hold on the owner, but the extra reference above
  // keeps the owner, and with it the driver buffer, alive until the explicit release.
  destruct({&slot});
  EXPECT_EQ(released.load(), 0);
  owner->release();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(contextDestroyed.load(), 1);
}

// The storage argument is consumed: the caller must not release it after the call.
TEST_F(CInterfaceTest, BufferReferencesTakeOverTheirStorage) {
  AsyncValue *storage = nullptr;
  XEL_RT_CreateAsync_int64t(0, &storage);
  storage->addRef(); // watch it
  char data[4];

  AsyncValue *slot = nullptr;
  XEL_RT_CreateAsyncBufferRefFromStorage(storage, data, 4, &slot);
  // One reference is the test's and the other has moved from the caller to the new value. A
  // creator that added its own would make this 3.
  EXPECT_EQ(storage->refCount.load(), 2);
  // The returning form hands its single reference to the caller. With null storage the owner field
  // at offset 32 stays null, and the memory must be kept alive by someone else.
  AsyncValue *returned = XEL_RT_CreateBufferRefAsyncValue(nullptr, data, 2);
  EXPECT_EQ(returned->refCount.load(), 1);
  EXPECT_TRUE(returned->isAvailable());
  EXPECT_EQ(returned->cpuDeviceIndex, index);
  EXPECT_EQ(payloadAt<AsyncValue *>(returned, 32), nullptr);
  uint64_t size = 0;
  EXPECT_EQ(XEL_RT_GetDataFromBuffer(&returned, &size), data);
  EXPECT_EQ(size, 2u);

  // Destroying the buffer reference releases the storage it took over, which brings the count from
  // 2 back to 1.
  destruct({&slot, &returned});
  EXPECT_EQ(storage->refCount.load(), 1);
  storage->release();
}

// Checks the storing and the returning creator with the same shapes, both through the printed form
// and through the call that copies the dimensions out.
TEST_F(CInterfaceTest, TensorsCarryTheirShape) {
  struct Case {
    std::vector<int64_t> dims;
    int64_t rank;
    int elementType;
    const char *shape;
  };
  // The rank, not the dimension list, separates a scalar (0) from an unranked tensor (-1), since
  // both pass an empty list. A dimension of -1 prints as "?". In the last case 0x187 keeps its low
  // byte 0x87.
  const Case cases[] = {
      {{2, 3}, 2, 81, "2x3xf32"},
      {{}, 0, 0x8D, "si64"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8, 79, "1x2x3x4x5x6x7x8xf16"}, // heap dimensions
      {{}, -1, 81, "*xf32"},
      {{-1, 4}, 2, 0x187, "?x4xsi8"}, // only the low byte is the element type
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shape);
    AsyncValue *storage = nullptr;
    XEL_RT_CreateAsync_chain(&storage);
    char data[8];
    AsyncValue *slot = nullptr;
    XEL_RT_CreateAsyncTensorRefFromStorage(storage, data, 8, c.rank, c.dims.data(), c.elementType, &slot);
    AsyncValue *returned = XEL_RT_CreateTensorRefAsyncValue(nullptr, data, 8, c.rank, c.dims.data(), c.elementType);

    for (AsyncValue *value : {slot, returned}) {
      EXPECT_EQ(typeNameOf(value), "Q::TAVRIK::Tensor");
      // The shape sits at offset 48 of the 64-byte value.
      const auto *shape = reinterpret_cast<const TensorShape *>(reinterpret_cast<const char *>(value) + 48);
      std::string text;
      llvm::raw_string_ostream os(text);
      shape->print(os);
      EXPECT_EQ(text, c.shape);

      // The sentinel -7 fills more room than any case needs, so a write past the rank shows up.
      // For {2, 3} the expected result is 2, 3 and then eight times -7.
      std::vector<int64_t> out(10, -7);
      EXPECT_EQ(XEL_RT_GetShapeAndDataFromTensor(out.data(), &value), data);
      std::vector<int64_t> expected = c.dims;
      expected.resize(10, -7); // nothing beyond the rank is written
      EXPECT_EQ(out, expected);
    }
    // The storage reference moved into the stored tensor, so destructing that tensor releases the
    // chain as well.
    EXPECT_EQ(payloadAt<AsyncValue *>(slot, 32), storage);
    destruct({&slot, &returned});
  }
}

// The number of dimensions written is the requested count limited to the range from 0 to the rank.
// With rank 3, asking for 5 writes three entries, and asking for -4 writes none.
TEST_F(CInterfaceTest, TensorShapeValuesClampTheRequestedCount) {
  int64_t dims[3] = {4, 5, 6};
  AsyncValue *slot = nullptr;
  XEL_RT_CreateAsyncTensorShape(dims, 3, &slot);
  EXPECT_EQ(typeNameOf(slot), "Q::TensorShape");
  // The shape begins at offset 16, and its byte 15 holds the element type, which a bare shape
  // leaves at 0.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(slot)[16 + 15], 0) << "element type 0";

  struct Case {
    int64_t count;
    std::vector<int64_t> written;
  };
  const Case cases[] = {{2, {4, 5, -1, -1, -1}},
                        {3, {4, 5, 6, -1, -1}},
                        {5, {4, 5, 6, -1, -1}},
                        {0, {-1, -1, -1, -1, -1}},
                        {-4, {-1, -1, -1, -1, -1}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<int64_t> out(5, -1);
    XEL_RT_GetTensorShapeFromAsync(out.data(), c.count, &slot);
    EXPECT_EQ(out, c.written);
  }

  // The slot still holds the ranked shape, so this call also releases it. A null dimension pointer
  // is accepted with rank -1 because there is nothing to read.
  XEL_RT_CreateAsyncTensorShape(nullptr, -1, &slot);
  std::vector<int64_t> out(3, -1);
  XEL_RT_GetTensorShapeFromAsync(out.data(), 3, &slot);
  EXPECT_EQ(out, std::vector<int64_t>(3, -1)) << "an unranked shape has no dimensions";
  destruct({&slot});
}

// Covers values below and above the accepted range, including 255, the first rank past the upper
// end. The returning creator is tried as well as the storing ones.
TEST_F(CInterfaceTest, TensorCreatorsRefuseRanksThatDoNotFitAByte) {
  // The fixture has worker threads running, and forking a multithreaded process without a fresh
  // exec can deadlock in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int64_t dims[1] = {1};
  AsyncValue *slot = nullptr;
  EXPECT_DEATH(XEL_RT_CreateAsyncTensorShape(dims, 300, &slot), "rank 300 is outside -1\\.\\.254");
  EXPECT_DEATH(XEL_RT_CreateAsyncTensorRefFromStorage(nullptr, nullptr, 0, -5, dims, 81, &slot),
               "rank -5 is outside -1\\.\\.254");
  EXPECT_DEATH(XEL_RT_CreateTensorRefAsyncValue(nullptr, nullptr, 0, 255, dims, 81), "rank 255 is outside");
}

// Global because the destroy callback is a plain function that gets nothing but the data pointer.
// Tests that use these reset them first.
int destroyCalls = 0;
void *destroyedData = nullptr;
// Records the call and leaves the buffer alone, because the language value frees the buffer itself
// and a second free here would corrupt the heap.
void countingDestroy(void *data) {
  ++destroyCalls;
  destroyedData = data;
}

// Runs both creators with and without a destroy function. They differ in the from-Python byte at
// offset 34, while ownership of the buffer is the same.
TEST_F(CInterfaceTest, LanguageValuesOwnTheirData) {
  struct Case {
    bool python;
    XEL_RT_VexaDestroyFn destroy;
    int calls;
  };
  // A null destroy function is skipped; the buffer is freed either way (the
  // sanitizer build reports a leak otherwise).
  const Case cases[] = {
      {false, &countingDestroy, 1}, {true, &countingDestroy, 1}, {false, nullptr, 0}, {true, nullptr, 0}};
  for (const Case &c : cases) {
    destroyCalls = 0;
    destroyedData = nullptr;
    void *data = XEL_RT_VexaValueAllocateBuffer(24, 64);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
    AsyncValue *slot = nullptr;
    if (c.python)
      XEL_RT_CreateOwnedAsyncPythonVexaValue(data, c.destroy, &slot);
    else
      XEL_RT_CreateOwnedAsyncVexaValue(data, c.destroy, &slot);
    EXPECT_EQ(typeNameOf(slot), "Q::VexaValue");
    // {data 16, destroy 24, engaged 32, owns-buffer 33, from-Python 34}
    EXPECT_EQ(payloadAt<void *>(slot, 16), data);
    EXPECT_EQ(payloadAt<XEL_RT_VexaDestroyFn>(slot, 24), c.destroy);
    EXPECT_EQ(payloadAt<uint8_t>(slot, 32), 1);
    EXPECT_EQ(payloadAt<uint8_t>(slot, 33), 1);
    EXPECT_EQ(payloadAt<uint8_t>(slot, 34), c.python ? 1 : 0);
    destruct({&slot});
    // Destroying the value calls the function once with the original data pointer, or not at all
    // when it is null.
    EXPECT_EQ(destroyCalls, c.calls);
    if (c.calls)
      EXPECT_EQ(destroyedData, data);
  }
}

// Compiled code asks for buffers with whatever alignment its type has, 0 and
// odd small ones included: every alignment of 8 or less is a plain malloc
// block; above 8 only powers of two are served, and a size whose rounding
// overflows is refused.
TEST_F(CInterfaceTest, LanguageValueBuffersForEveryAlignment) {
  struct Case {
    uint64_t alignment;
    uint64_t size;
    bool served;
  };
  // Alignments 12, 48 and 100 exceed 8 and are not powers of two, so they are refused. In the last
  // case, rounding UINT64_MAX - 10 up to a multiple of 4096 would pass the 64-bit limit.
  const Case cases[] = {{0, 16, true},   {1, 16, true},   {2, 16, true},   {3, 16, true},
                        {4, 3, true},    {5, 16, true},   {6, 16, true},   {7, 16, true},
                        {8, 3, true},    {16, 1, true},   {64, 24, true},  {4096, 1, true},
                        {12, 16, false}, {48, 16, false}, {100, 1, false}, {4096, UINT64_MAX - 10, false}};
  for (const Case &c : cases) {
    void *data = XEL_RT_VexaValueAllocateBuffer(c.size, c.alignment);
    if (!c.served) {
      EXPECT_EQ(data, nullptr) << "alignment " << c.alignment << ", size " << c.size;
      continue;
    }
    ASSERT_NE(data, nullptr) << "alignment " << c.alignment << ", size " << c.size;
    // Small alignments are held to 8, which also avoids a division by zero when the requested
    // alignment is 0.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % std::max<uint64_t>(c.alignment, 8), 0u) << c.alignment;
    std::memset(data, 0x5a, size_t(c.size)); // the whole block is usable (ASan checks)
    // Ownership passes to a language value, which frees the block with free().
    AsyncValue *slot = nullptr;
    // The bytes are not a real object, so there is no destroy function to call, but the value
    // still owns the block and frees it.
    XEL_RT_CreateOwnedAsyncVexaValue(data, nullptr, &slot);
    destruct({&slot});
  }
}

// The graph takes over the only reference to its context, so destroying the graph must also
// destroy the context. Both counters reaching 1 shows that the full destructor ran.
TEST_F(CInterfaceTest, DeviceGraphValuesDeleteTheGraphThroughItsDestructor) {
  std::atomic<int> contextDestroyed{0};
  std::atomic<int> graphDestroyed{0};
  auto *graph =
      new CountingGraph(RCRef<Driver::DeviceContext>::adopt(new CountingContext(contextDestroyed)), graphDestroyed);
  AsyncValue *slot = nullptr;
  XEL_RT_CreateAsyncDeviceGraphRefByTakingHandle(graph, &slot);
  EXPECT_EQ(typeNameOf(slot), "Q::RCRef<Q::Driver::DeviceGraph>");
  // The payload is the graph pointer itself, so the generic accessor returns the address of that
  // pointer and one more dereference is needed.
  EXPECT_EQ(*static_cast<Driver::DeviceGraph **>(XEL_RT_GetValueFromAsync(&slot)), graph);
  EXPECT_EQ(graph->refCount(), 1);
  destruct({&slot});
  EXPECT_EQ(graphDestroyed.load(), 1);
  EXPECT_EQ(contextDestroyed.load(), 1);
}

// Unpacking returns pointers owned by the value, valid while the value lives. The checks cover a
// direct value, a null reference and a value reached through a placeholder.
TEST_F(CInterfaceTest, UnpackingLendsTheHeldObjects) {
  std::atomic<int> contextDestroyed{0};
  auto *context = new CountingContext(contextDestroyed);
  AsyncValue *contextValue =
      makeAvailableAsyncValue(index, TAVRIK::getValueTypeIndex(TAVRIK::ValueType::DeviceContextRef),
                              RCRef<Driver::DeviceContext>::adopt(context));
  EXPECT_EQ(typeNameOf(contextValue), "Q::RCRef<Q::Driver::DeviceContext>");
  EXPECT_EQ(XEL_RT_UnpackDeviceContext(&contextValue), context);
  EXPECT_EQ(context->refCount(), 1) << "borrowed: no reference for the caller";

  // A value may be available and still hold a null context reference. Unpacking then gives null.
  AsyncValue *nullContext = makeAvailableAsyncValue(
      index, TAVRIK::getValueTypeIndex(TAVRIK::ValueType::DeviceContextRef), RCRef<Driver::DeviceContext>());
  EXPECT_EQ(XEL_RT_UnpackDeviceContext(&nullContext), nullptr);

  // Through a placeholder that forwards to the value.
  AsyncValue *placeholder = makeUnresolvedPlaceholder(index);
  // resolveIndirect uses up a reference to the target and one to the placeholder. The two addRef
  // calls supply them, so the slots keep their own references for the destruct call at the end.
  contextValue->addRef();
  placeholder->addRef();
  placeholder->resolveIndirect(contextValue);
  EXPECT_EQ(XEL_RT_UnpackDeviceContext(&placeholder), context);

  AsyncValue *stateValue = makeAvailableAsyncValue(index, TAVRIK::getValueTypeIndex(TAVRIK::ValueType::StateContext),
                                                   TAVRIK::StateContext{std::vector<TypedValueHolder>(2)});
  EXPECT_EQ(typeNameOf(stateValue), "Q::TAVRIK::StateContext");
  // The state context is stored inside the value, so the unpacked pointer is the payload's
  // address.
  EXPECT_EQ(XEL_RT_UnpackStateContext(&stateValue), stateValue->payloadAs<TAVRIK::StateContext>());

  destruct({&contextValue, &nullContext, &placeholder, &stateValue});
  // The context was reachable through two slots, yet it is destroyed once, after both of them have
  // let go.
  EXPECT_EQ(contextDestroyed.load(), 1);
}

TEST_F(CInterfaceTest, DestructAsyncRefsSkipsMissingSlotsAndClearsTheRest) {
  AsyncValue *first = nullptr;
  AsyncValue *empty = nullptr;
  AsyncValue *last = nullptr;
  XEL_RT_CreateAsync_int64t(1, &first);
  XEL_RT_CreateAsync_int64t(2, &last);
  // The null slot address and the empty slot sit between two real values, so stopping at either of
  // them would leave the last slot uncleared.
  AsyncValue **refs[] = {&first, nullptr, &empty, &last};
  XEL_RT_DestructAsyncRefs(4, refs);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(last, nullptr);
  // With a count of zero the array pointer is not read, so it may be null.
  XEL_RT_DestructAsyncRefs(0, nullptr);
}

// A single slot, the common call, in each state it can be in: no slot
// address, an empty slot, a value still shared and its last reference.
TEST_F(CInterfaceTest, DestructAsyncRefsOfOneSlot) {
  AsyncValue **noSlot[] = {nullptr};
  XEL_RT_DestructAsyncRefs(1, noSlot);

  AsyncValue *empty = nullptr;
  destruct({&empty});
  EXPECT_EQ(empty, nullptr);

  destroyCalls = 0;
  void *data = XEL_RT_VexaValueAllocateBuffer(16, 8);
  AsyncValue *slot = nullptr;
  XEL_RT_CreateOwnedAsyncVexaValue(data, &countingDestroy, &slot);
  AsyncValue *shared = slot;
  // Two slots now share the value. The first destruct lowers the count from 2 to 1 and clears its
  // own slot alone, and the second drops the last reference and runs the destroy function.
  shared->addRef();
  destruct({&slot});
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(shared->refCount.load(), 1);
  EXPECT_EQ(destroyCalls, 0);
  destruct({&shared});
  EXPECT_EQ(shared, nullptr);
  EXPECT_EQ(destroyCalls, 1);
}

// The given length decides how much is copied, so "abcdef" with length 3 is stored as "abc", and a
// null message of length 0 becomes an empty string.
TEST_F(CInterfaceTest, ErrorValuesCopyExactlyTheGivenBytes) {
  struct Case {
    const char *message;
    uint64_t length;
    std::string stored;
  };
  const Case cases[] = {{"model step failed", 17, "model step failed"}, {"abcdef", 3, "abc"}, {nullptr, 0, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    AsyncValue *slot = nullptr;
    // Fills the slot first, so the error has to replace an ordinary value and release it, as the
    // other creators do.
    XEL_RT_CreateAsync_int64t(5, &slot);
    AsyncValue *old = slot;
    old->addRef();
    XEL_RT_Corvel_CreateAsync_Error(&slot, c.message, c.length);
    EXPECT_EQ(old->refCount.load(), 1) << "the old value was released";
    old->release();
    ASSERT_TRUE(slot->isError());
    EXPECT_EQ(slot->cpuDeviceIndex, index);
    ErrorPayload &error = slot->errorPayload();
    // The message is the value's own copy, so the caller's buffer need not outlive the call.
    // Building a string from it below also depends on the copy being null-terminated.
    EXPECT_TRUE(error.ownsMessage());
    EXPECT_EQ(std::string(error.message), c.stored);
    ASSERT_NE(error.info, nullptr);
    EXPECT_EQ(error.info->refCount.load(), 1);
    // The C interface passes no error code or category, so the information record answers with its
    // defaults.
    ErrorInfo::Description description = error.info->describe();
    EXPECT_EQ(description.text, "<unknown>");
    EXPECT_EQ(description.code, -1);
    destruct({&slot});
  }
}

// An error resolves a placeholder in the same way as a value: the address stays, the waiters run
// on the workers, and the message lives in the value the placeholder forwards to.
TEST_F(CInterfaceTest, ErrorsResolvePlaceholdersAndWakeTheirWaiters) {
  AsyncValue *placeholder = makeUnresolvedPlaceholder(index);
  AsyncValue *slot = placeholder;
  addWaiters(placeholder, 2);
  XEL_RT_Corvel_CreateAsync_Error(&slot, "out of memory", 13);
  EXPECT_EQ(slot, placeholder);
  device->executor->await(&slot, 1);
  waitUntil([&] { return ran.load() == 2; });
  EXPECT_EQ(onWorker.load(), 2);
  EXPECT_TRUE(slot->isError());
  EXPECT_STREQ(slot->resolve()->errorPayload().message, "out of memory");
  EXPECT_EQ(slot->refCount.load(), 1);
  destruct({&slot});
}

// Registering a name again gives back its existing index, so this checks the mapping both from
// type to name and from name to type. Other libraries find these payloads by the same strings.
TEST_F(CInterfaceTest, PayloadTypesAreRegisteredUnderTheirNames) {
  using TAVRIK::ValueType;
  const std::pair<ValueType, const char *> names[] = {
      {ValueType::Long, "long"},
      {ValueType::Bool, "bool"},
      {ValueType::Chain, "Q::Corvel::Chain"},
      {ValueType::TensorBufferRef, "Q::TAVRIK::TensorBufferRef"},
      {ValueType::Tensor, "Q::TAVRIK::Tensor"},
      {ValueType::TensorShape, "Q::TensorShape"},
      {ValueType::DeviceBufferRef, "Q::RCRef<Q::Driver::DeviceBuffer>"},
      {ValueType::DeviceGraphRef, "Q::RCRef<Q::Driver::DeviceGraph>"},
      {ValueType::DeviceContextRef, "Q::RCRef<Q::Driver::DeviceContext>"},
      {ValueType::VexaValue, "Q::VexaValue"},
      {ValueType::StateContext, "Q::TAVRIK::StateContext"},
      {ValueType::IntStateSlot, "Q::TAVRIK::IntStateSlot"},
      {ValueType::TensorStateSlot, "Q::TAVRIK::TensorStateSlot"},
  };
  for (const auto &[type, name] : names) {
    uint16_t typeIndex = TAVRIK::getValueTypeIndex(type);
    EXPECT_EQ(Q::Detail::getOrRegisterTypeIndex(name, nullptr), typeIndex) << name;
    const Q::Detail::TypeRecord *record = Q::Detail::lookupTypeRecord(typeIndex);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getName(), name);
  }
}

// Device selection depends on the calling thread. The test covers a worker of another device, a
// thread whose current device was set by hand, and the fallback once that device is gone.
TEST_F(CInterfaceTest, ValuesTakeTheCallingThreadsCurrentDevice) {
  CPUDeviceOptions options;
  options.numWorkers = 1;
  CPUDevice *dedicated = getOrCreateCPUDevice(CPUDeviceSource::Dedicated, options, true);
  ASSERT_NE(dedicated->index, index);

  // On a worker of the dedicated device.
  AsyncValue *fromWorker = nullptr;
  std::atomic<bool> done{false};
  dedicated->executor->enqueue(AsyncTask([&] {
    XEL_RT_CreateAsync_int64t(1, &fromWorker);
    // Set after the slot is written, so the test thread sees the finished pointer once it observes
    // the flag.
    done = true;
  }));
  waitUntil([&] { return done.load(); });
  EXPECT_EQ(fromWorker->cpuDeviceIndex, dedicated->index);

  // On this thread, made current here, then torn down: values fall back to
  // the process default.
  uint8_t &threadIndex = *Globals::getCurrentCPUDeviceInTLS();
  threadIndex = dedicated->index;
  AsyncValue *onDedicated = nullptr;
  XEL_RT_CreateAsync_int64t(2, &onDedicated);
  EXPECT_EQ(onDedicated->cpuDeviceIndex, dedicated->index);
  // Tears down the dedicated device while the thread entry still names it. The next creation must
  // notice this, use the process default and store that index back in the entry.
  dedicated->release();
  AsyncValue *afterTeardown = nullptr;
  XEL_RT_CreateAsync_int64t(3, &afterTeardown);
  EXPECT_EQ(afterTeardown->cpuDeviceIndex, index);
  EXPECT_EQ(threadIndex, index);
  destruct({&fromWorker, &onDedicated, &afterTeardown});
}

// Uses no fixture, so no CPU device exists. Values and errors can still be created and destroyed,
// and they carry NoCPUDevice as their index.
TEST(CInterfaceWithoutDeviceTest, ValuesCarryNoDeviceWhenThereIsNone) {
  AsyncValue *slot = nullptr;
  XEL_RT_CreateAsync_int64t(1, &slot);
  EXPECT_EQ(slot->cpuDeviceIndex, NoCPUDevice);
  XEL_RT_Corvel_CreateAsync_Error(&slot, "x", 1);
  EXPECT_EQ(slot->cpuDeviceIndex, NoCPUDevice);
  destruct({&slot});
}

TEST(CInterfaceTestEntry, WritesToStandardOutput) {
  testing::internal::CaptureStdout();
  XEL_RT_TEST();
  // llvm::outs() is buffered, so the text has to be flushed before the capture ends or it would be
  // missing from the result.
  llvm::outs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "XEL_RT_TEST\n");
}

} // namespace

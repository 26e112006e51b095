//===- test/runtime/cinterface/StateSlotTest.cpp - State slots and typed holders ---===//
#include "runtime/CInterface.h"
#include "runtime/StateSlots.h"
#include "runtime/TypedValueHolder.h"
#include "runtime/ValueTypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace Q;
using namespace Q::TAVRIK;
using Q::Corvel::AsyncValue;

namespace {

/// A deleter that appends its tag to a log, so tests see what was destroyed
/// and when.
struct LoggingDeleter {
  // Borrowed, not owned: the vector has to outlive every holder that carries this deleter, since
  // destruction writes to it.
  std::vector<int> *log;
  int tag;
  void operator()(int *object) {
    log->push_back(tag);
    delete object;
  }
};

/// A deleter with state that must be moved, not copied as bytes.
struct MovingDeleter {
  std::vector<int> *log;
  // Owning the tag through a unique_ptr makes the deleter move-only. A moved-from copy holds a
  // null tag, so running the deleter of an emptied holder would dereference null rather than pass
  // unnoticed.
  std::unique_ptr<int> tag;
  MovingDeleter(std::vector<int> *log, int tag) : log(log), tag(std::make_unique<int>(tag)) {}
  MovingDeleter(MovingDeleter &&) noexcept = default;
  void operator()(int *object) {
    log->push_back(*tag);
    delete object;
  }
};

TEST(TypedValueHolderTest, LayoutIsSharedWithCompiledCode) {
  TypedValueHolder empty;
  // Fields are read with memcpy at fixed offsets, which pins the layout itself: the object pointer
  // at 0, two function pointers at 32 to 47, and the 16-bit type index at 48. Moving a member
  // would break these reads even if the accessors still worked.
  const auto *bytes = reinterpret_cast<const unsigned char *>(&empty);
  void *object;
  std::memcpy(&object, bytes, 8);
  EXPECT_EQ(object, nullptr);
  int16_t type;
  // An empty holder stores -1 as its type index, so no type index from 0 up can match it.
  std::memcpy(&type, bytes + 48, 2);
  EXPECT_EQ(type, -1);
  void *functions[2];
  std::memcpy(functions, bytes + 32, 16);
  EXPECT_EQ(functions[0], nullptr);
  EXPECT_EQ(functions[1], nullptr);

  std::vector<int> log;
  TypedValueHolder holder(new int(5), 77, LoggingDeleter{&log, 1});
  std::memcpy(&type, reinterpret_cast<const unsigned char *>(&holder) + 48, 2);
  EXPECT_EQ(type, 77);
  EXPECT_EQ(*static_cast<int *>(holder.get()), 5);
}

TEST(TypedValueHolderTest, MovingTransfersOwnership) {
  std::vector<int> log;
  // Both kinds of deleter go through the same checks: LoggingDeleter is trivially copyable,
  // MovingDeleter has to be moved through its constructor.
  for (bool movingDeleter : {false, true}) {
    log.clear();
    TypedValueHolder source = movingDeleter ? TypedValueHolder(new int(1), 7, MovingDeleter(&log, 1))
                                            : TypedValueHolder(new int(1), 7, LoggingDeleter{&log, 1});
    TypedValueHolder moved(std::move(source));
    // Reading source after the move is deliberate: a moved-from holder must be truly empty,
    // otherwise its destructor would delete the object a second time.
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.getTypeIndex(), -1);
    EXPECT_EQ(moved.getTypeIndex(), 7);
    // getIf yields the object only when the index asked for equals the stored one, so 7 finds it
    // and 8 gives null.
    EXPECT_EQ(moved.getIf<int>(7), moved.get());
    EXPECT_EQ(moved.getIf<int>(8), nullptr);
    // The move itself must not run the deleter; the tag may appear only once reset() destroys the
    // object.
    EXPECT_TRUE(log.empty());
    moved.reset();
    EXPECT_EQ(log, std::vector<int>{1});
    EXPECT_EQ(moved.getTypeIndex(), -1);
  }
}

TEST(TypedValueHolderTest, AssignmentDestroysThePreviousContentBeforeReturning) {
  std::vector<int> log;
  TypedValueHolder slot(new int(1), 7, MovingDeleter(&log, 1));
  // The right-hand temporary is already gone when the log is checked. A lone 1 therefore shows
  // both that the old object was destroyed and that the emptied temporary did not destroy object
  // 2.
  slot = TypedValueHolder(new int(2), 8, LoggingDeleter{&log, 2});
  EXPECT_EQ(log, std::vector<int>{1});
  EXPECT_EQ(slot.getTypeIndex(), 8);
  // Assigning an empty holder works like a reset: object 2 is destroyed and nothing takes its
  // place.
  slot = TypedValueHolder();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_TRUE(slot.empty());
}

/// A state context value with \p slots empty slots, as the host makes one.
class StateSlotTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The value is created already available and tied to no CPU device, so it can be unpacked
    // straight away and no executor is needed. Its three slots, 0 to 2, are what the range checks
    // below count on.
    value = Corvel::makeAvailableAsyncValue(Corvel::NoCPUDevice, getValueTypeIndex(ValueType::StateContext),
                                            StateContext{std::vector<TypedValueHolder>(3)});
    // A borrowed pointer, used only while value still holds its reference.
    context = XEL_RT_UnpackStateContext(&value);
  }
  // The initializer list's array lives until the end of the full expression, long enough for the
  // call. This also runs after ReleasingTheContextDestroysEverySlot, which has already passed
  // &value once, so the call must cope with whatever the first one left there.
  void TearDown() override { XEL_RT_DestructAsyncRefs(1, std::initializer_list<AsyncValue **>{&value}.begin()); }

  /// Caches {data, size, owner} in slot \p index as compiled code does.
  TensorStateSlot *cacheBuffer(uint64_t index, void *data, uint64_t size, AsyncValue *owner) {
    // The slot object starts with a count of 1, which belongs to the holder. The owner is stored
    // without addRef, so the caller's reference passes to the slot; owner may be null.
    auto *slot = new TensorStateSlot{{1}, {data, size, owner}};
    context->slots[index] =
        TypedValueHolder(slot, getValueTypeIndex(ValueType::TensorStateSlot), [](TensorStateSlot *s) {
          // fetch_sub returns the count before the decrement, so 1 means this was the last
          // reference. Only then are the buffer's owner and the slot object given up.
          if (s->refCount.fetch_sub(1) == 1) {
            s->buffer.releaseOwner();
            delete s;
          }
        });
    // The returned pointer is borrowed and dangles once the slot is overwritten, removed or
    // destroyed with its context.
    return slot;
  }

  AsyncValue *value = nullptr;
  StateContext *context = nullptr;
};

TEST_F(StateSlotTest, CachedIntegersReadBack) {
  XEL_RT_SetCachedInt(0, context, 41);
  XEL_RT_SetCachedInt(2, context, -3);
  EXPECT_EQ(XEL_RT_GetCachedInt(0, context), 41);
  EXPECT_EQ(XEL_RT_GetCachedInt(2, context), -3);
  // The holder keeps its type index in 16 bits, hence the cast before comparing.
  EXPECT_EQ(context->slots[0].getTypeIndex(), int16_t(getValueTypeIndex(ValueType::IntStateSlot)));
  auto *cached = static_cast<IntStateSlot *>(context->slots[0].get());
  EXPECT_EQ(cached->refCount.load(), 1);
  EXPECT_EQ(cached->value, 41);
}

TEST_F(StateSlotTest, SettingTwiceDestroysTheFirstSlotObjectAtOnce) {
  XEL_RT_SetCachedInt(1, context, 1);
  auto *first = static_cast<IntStateSlot *>(context->slots[1].get());
  // A second holder of the first object sees its count drop when the slot is
  // overwritten (without the extra count it would be freed).
  first->refCount.fetch_add(1);
  // The count was raised from 1 to 2 above, so the overwrite must bring it back to exactly 1
  // before the call returns.
  XEL_RT_SetCachedInt(1, context, 2);
  EXPECT_EQ(first->refCount.load(), 1);
  EXPECT_NE(context->slots[1].get(), first);
  EXPECT_EQ(XEL_RT_GetCachedInt(1, context), 2);
  // The test now holds the last reference and has to free the object itself. It uses free rather
  // than delete, so the library must allocate integer slots with malloc.
  std::free(first);
}

TEST_F(StateSlotTest, CachedBuffersAreReadWithoutTakingThem) {
  char data[8];
  AsyncValue *owner = nullptr;
  XEL_RT_CreateAsync_int64t(0, &owner);
  // The reference made by XEL_RT_CreateAsync_int64t moves into the slot, which is why the test
  // never releases owner.
  TensorStateSlot *slot = cacheBuffer(0, data, 8, owner);
  cacheBuffer(1, data + 4, 4, nullptr);

  uint64_t size = 0;
  void *out = nullptr;
  // The result is the address of the owner field inside the slot object, not a new reference, so
  // the caller has nothing to release and may use it only while the slot stays filled.
  EXPECT_EQ(XEL_RT_GetCachedBuffer(0, context, &size, &out), &slot->buffer.owner);
  EXPECT_EQ(out, data);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(owner->refCount.load(), 1) << "the slot keeps the only reference";

  // A null result alone does not mean a miss: this buffer has no owner, yet its data and size are
  // still written.
  EXPECT_EQ(XEL_RT_GetCachedBuffer(1, context, &size, &out), nullptr) << "data but no owner";
  EXPECT_EQ(out, data + 4);
  EXPECT_EQ(size, 4u);
}

TEST_F(StateSlotTest, BufferLookupsThatFindNothingLeaveTheOutputsAlone) {
  XEL_RT_SetCachedInt(1, context, 9);  // another type
  cacheBuffer(2, nullptr, 0, nullptr); // an empty reference
  // Slot 0 is still empty, slot 1 holds an integer and slot 2 a buffer with neither data nor
  // owner; all three count as misses.
  for (uint64_t index : {0, 1, 2}) {
    SCOPED_TRACE(index);
    uint64_t size = 77;
    void *out = &size;
    EXPECT_EQ(XEL_RT_GetCachedBuffer(index, context, &size, &out), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(out, &size);
  }
}

TEST_F(StateSlotTest, RemovingEmptiesTheSlot) {
  AsyncValue *owner = nullptr;
  XEL_RT_CreateAsync_int64t(0, &owner);
  // Raises the count to 2, so the owner survives the removal and its count can still be read
  // afterwards.
  owner->addRef(); // watch it
  cacheBuffer(0, &owner, 8, owner);
  XEL_RT_RemoveCachedBuffer(0, context);
  EXPECT_TRUE(context->slots[0].empty());
  EXPECT_EQ(context->slots[0].getTypeIndex(), -1);
  EXPECT_EQ(owner->refCount.load(), 1) << "the cached reference was released";
  owner->release();

  XEL_RT_RemoveCachedBuffer(0, context); // already empty: nothing happens
  EXPECT_TRUE(context->slots[0].empty());
  XEL_RT_SetCachedInt(1, context, 5);
  // Removal does not look at the stored type: a slot with a cached integer is emptied as well.
  XEL_RT_RemoveCachedBuffer(1, context);
  EXPECT_TRUE(context->slots[1].empty());
}

TEST_F(StateSlotTest, ReleasingTheContextDestroysEverySlot) {
  AsyncValue *owner = nullptr;
  XEL_RT_CreateAsync_int64t(0, &owner);
  owner->addRef();
  // The data pointer is null but the owner is real, so this checks that the owner is released
  // whatever the data is.
  cacheBuffer(2, nullptr, 0, owner);
  XEL_RT_SetCachedInt(0, context, 1);
  // Drops the only reference to the state context, after which context must not be used. The
  // owner's count falls from 2 to 1 as slot 2 is destroyed.
  XEL_RT_DestructAsyncRefs(1, std::initializer_list<AsyncValue **>{&value}.begin());
  EXPECT_EQ(owner->refCount.load(), 1);
  owner->release();
}

TEST_F(StateSlotTest, MisuseEndsTheProcessNamingTheSlot) {
  // In this style each death test runs in a fresh process that repeats the test up to that
  // statement, so the parent's context is left as it was.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint64_t size;
  void *data;
  // With three slots, 3 is the first index past the end.
  EXPECT_DEATH(XEL_RT_SetCachedInt(3, context, 1),
               "XEL_RT_SetCachedInt: state slot 3 is out of range \\(the state context has 3 slots\\)");
  EXPECT_DEATH(XEL_RT_GetCachedInt(7, context), "XEL_RT_GetCachedInt: state slot 7 is out of range");
  EXPECT_DEATH(XEL_RT_GetCachedBuffer(3, context, &size, &data), "XEL_RT_GetCachedBuffer: state slot 3 is out");
  // The largest index would wrap to 0 if a range check added 1 to it.
  EXPECT_DEATH(XEL_RT_RemoveCachedBuffer(~uint64_t(0), context),
               "XEL_RT_RemoveCachedBuffer: state slot 18446744073709551615 is out of range");
  EXPECT_DEATH(XEL_RT_SetCachedInt(0, nullptr, 1), "XEL_RT_SetCachedInt: the state context is null");

  // A buffer lookup reports a miss by returning null, but any integer could be a cached value, so
  // reading one from an empty or wrongly typed slot ends the process.
  EXPECT_DEATH(XEL_RT_GetCachedInt(0, context), "XEL_RT_GetCachedInt: state slot 0 is empty");
  cacheBuffer(1, nullptr, 0, nullptr);
  EXPECT_DEATH(XEL_RT_GetCachedInt(1, context), "XEL_RT_GetCachedInt: state slot 1 holds no cached integer");
}

} // namespace

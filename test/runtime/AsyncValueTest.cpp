//===- test/runtime/AsyncValueTest.cpp - Asynchronous values --------------===//
#include "TestDevices.h"

#include "llvm/Support/Regex.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Q;
using namespace Q::Corvel;
using Q::TestSupport::eventually;
using Q::TestSupport::makePendingLong;
using Q::TestSupport::ScopedDevice;
using Q::TestSupport::storeLong;

namespace {

// Drives the life of an AsyncValue from pending to available or error and checks who runs its
// waiters, who owns its references and how it prints. One state word carries both a small tag and
// the address of the newest waiter node, and the two helpers here split it so that tests can
// follow each step. Tests typically create a value, queue tasks on it, publish a result through a
// store, an error or a resolve, and then poll, because waiters of a pending value may run on a
// device's worker. Publishing gives back one reference, so tests that publish directly add one
// first and still release their own at the end.
uint64_t tagOf(const AsyncValue *v) { return v->loadState() & StateTagMask; }
// Clearing the tag bits leaves the node address, which is null as long as no node has been
// allocated. This only works while nodes are aligned well enough to keep the tag bits of their
// address zero.
WaiterNode *nodeOf(const AsyncValue *v) { return reinterpret_cast<WaiterNode *>(v->loadState() & ~StateTagMask); }

/// Records the order in which tasks ran and whether they ran on a worker.
struct RunLog {
  // Guards order, which workers append to while the test thread polls its size.
  std::mutex mutex;
  std::vector<int> order;
  // Atomic because it is updated before the mutex is taken.
  std::atomic<int> offWorker{0};

  // The task captures this log and the executor by pointer, so both must outlive each queued task.
  // It counts a wrong thread before it appends the id. Once size() shows the entry, the matching
  // offWorker update is therefore visible too.
  AsyncTask task(int id, CPUExecutor *executor) {
    return AsyncTask([this, id, executor] {
      if (!executor->isWorkerThread())
        offWorker.fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(id);
    });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size();
  }
};

// The first waiter needs no node: it sits in the payload area, which is unused until the value is
// stored. Later waiters go into nodes of four, and the newest node is linked in front of the older
// ones.
TEST(AsyncValueTest, WaitersFillThePayloadAreaThenNodes) {
  ScopedDevice device(1); // one worker: tasks run in the order they are queued
  AsyncValue *value = makePendingLong(device.index());
  RunLog log;

  // Waiter 0 goes to the payload area and the tag becomes 5. Waiter 1 allocates a node and sets it
  // to 2, then waiters 2, 3 and 4 fill that node, giving 3, 4 and 5. At tag 5 the next waiter
  // needs a new node.
  const uint64_t expectedTags[] = {5, 2, 3, 4, 5};
  for (int i = 0; i < 5; ++i) {
    value->addWaiter(log.task(i, device->executor));
    EXPECT_EQ(tagOf(value), expectedTags[i]) << "after waiter " << i;
  }
  WaiterNode *first = nodeOf(value);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->next, nullptr);

  value->addWaiter(log.task(5, device->executor));
  // Waiter 5 finds the node full, so a second node starts again at tag 2 and points to the first
  // one.
  EXPECT_EQ(tagOf(value), 2u);
  EXPECT_EQ(nodeOf(value)->next, first);

  storeLong(value, 11);
  // With all six ids recorded, no task is left that writes to the log, so order can be read below
  // without the lock.
  ASSERT_TRUE(eventually([&] { return log.size() == 6; }));
  // The payload-area waiter first, then the newest node, then older ones.
  EXPECT_EQ(log.order, (std::vector<int>{0, 5, 1, 2, 3, 4}));
  EXPECT_EQ(log.offWorker.load(), 0);
  EXPECT_EQ(*value->payloadAs<int64_t>(), 11);
  value->release();
}

TEST(AsyncValueTest, StoreWithoutWaitersWalksNothing) {
  ScopedDevice device(1);
  AsyncValue *value = makePendingLong(device.index());
  // Publishing consumes this reference. The count goes up here and is back at 1 after
  // publishState, which leaves the test's own reference for the final release.
  value->addRef();
  AsyncTask first;
  // A store has two halves. beginEmplace moves a waiter out of the payload area into first, so
  // that the payload can be written over it, and publishState then makes the result visible and
  // returns the previous state word.
  value->beginEmplace(&first);
  EXPECT_EQ(tagOf(value), 5u);
  EXPECT_FALSE(first);
  *value->payloadAs<int64_t>() = 3;
  // The returned word is exactly 5, a tag with no node address, so the storing side has no list to
  // walk. The payload must be written before this call, since readers may look at it as soon as
  // the state is available.
  EXPECT_EQ(value->publishState(StateAvailable, &first), 5u);
  EXPECT_EQ(tagOf(value), uint64_t(StateAvailable));
  EXPECT_EQ(value->refCount.load(), 1);
  value->release();
}

TEST(AsyncValueTest, ReadyValuesRunWaitersHereButEnqueueWhenReadyUsesTheExecutor) {
  ScopedDevice device(2);
  AsyncValue *value = makeAvailableAsyncValue(device.index(), TestSupport::longType().get(), int64_t(1));
  std::thread::id here = std::this_thread::get_id(), ranOn;
  // On a ready value addWaiter runs the task before it returns, which is why ranOn can be a plain
  // variable that is read on the next line without waiting.
  value->addWaiter(AsyncTask([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, here);

  std::atomic<bool> onWorker{false}, done{false};
  value->enqueueWhenReady(AsyncTask([&] {
    onWorker = device->executor->isWorkerThread();
    done = true;
  }));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(onWorker.load());
  value->release();
}

TEST(AsyncValueTest, EnqueueWhenReadyOnAPendingValueRunsOnTheExecutor) {
  ScopedDevice device(2);
  AsyncValue *value = makePendingLong(device.index());
  std::atomic<int> state{0};
  // The value 0 means not run yet, 1 means run on a worker and 2 means run on some other thread,
  // so one atomic reports both facts.
  value->enqueueWhenReady(AsyncTask([&] { state = device->executor->isWorkerThread() ? 1 : 2; }));
  EXPECT_EQ(state.load(), 0);
  storeLong(value, 1);
  ASSERT_TRUE(eventually([&] { return state.load() != 0; }));
  EXPECT_EQ(state.load(), 1);
  value->release();
}

TEST(AsyncValueTest, PlaceholderResolvedByAPendingValueWaitsForIt) {
  ScopedDevice device(2);
  AsyncValue *placeholder = makeUnresolvedPlaceholder(device.index());
  AsyncValue *concrete = makePendingLong(device.index());
  // Starts at -1 so that a task which ran off the workers, storing 0, differs from one that has
  // not run.
  std::atomic<int> ranOnWorker{-1};
  placeholder->addWaiter(AsyncTask([&] { ranOnWorker = device->executor->isWorkerThread(); }));

  concrete->addRef(); // the reference the placeholder takes over
  // Resolving gives back one reference on the placeholder, but here not before the concrete value
  // is published. This extra one keeps the test's own reference intact for the release at the end.
  placeholder->addRef();
  placeholder->resolveIndirect(concrete);
  EXPECT_FALSE(placeholder->isReady()) << "a placeholder follows its value, never runs ahead of it";
  // The type is taken over only when the concrete value is published, so until then the
  // placeholder still has none.
  EXPECT_EQ(placeholder->typeIndex, Q::Detail::NoTypeIndex);

  storeLong(concrete, 99);
  // Both conditions are needed: the placeholder can already be ready while its waiter is still
  // queued on the executor.
  ASSERT_TRUE(eventually([&] { return placeholder->isReady() && ranOnWorker.load() != -1; }));
  EXPECT_EQ(ranOnWorker.load(), 1);
  EXPECT_EQ(placeholder->target(), concrete);
  EXPECT_EQ(placeholder->typeIndex, concrete->typeIndex);
  EXPECT_EQ(*placeholder->resolve()->payloadAs<int64_t>(), 99);
  concrete->release();
  placeholder->release();
}

// Forwarding must not build chains. When outer is resolved with inner, which already points to
// concrete, outer takes its own reference on concrete and gives back the one it received on inner.
TEST(AsyncValueTest, ResolvingWithAResolvedIndirectValueForwardsToItsTarget) {
  ScopedDevice device(1);
  AsyncValue *inner = makeUnresolvedPlaceholder(device.index());
  AsyncValue *concrete = makeAvailableAsyncValue(device.index(), TestSupport::longType().get(), int64_t(5));
  inner->addRef();
  // Hands over the only reference to concrete. From here on it lives through inner, and later
  // through outer as well, so the test never releases it directly.
  inner->resolveIndirect(concrete);
  ASSERT_TRUE(inner->isAvailable());

  AsyncValue *outer = makeUnresolvedPlaceholder(device.index());
  outer->addRef();
  inner->addRef();
  outer->resolveIndirect(inner);
  ASSERT_TRUE(outer->isAvailable());
  EXPECT_EQ(outer->target(), concrete);
  EXPECT_EQ(concrete->refCount.load(), 2); // one for inner, one for outer
  outer->release();
  inner->release();
}

TEST(AsyncValueTest, PrintShowsKindTypeAndState) {
  ScopedDevice device(1);
  AsyncValue *placeholder = makeUnresolvedPlaceholder(device.index());
  std::string before = placeholder->toString();
  // Addresses are matched by shape only, as 16 hexadecimal digits, because they change from run to
  // run. The type prints as unk since an unresolved placeholder has none.
  llvm::Regex pending("^AsyncValue\\(0x[0-9a-f]{16}, refs=1, cpuDevice=0x[0-9a-f]{16}, kind=indirect, "
                      "vtable=no, typeID=unk, state=unconstructed\\)$");
  EXPECT_TRUE(pending.match(before)) << before;

  placeholder->addWaiter(AsyncTask([] {}));
  EXPECT_NE(placeholder->toString().find("state=unconstructed(4)"), std::string::npos);

  placeholder->addRef();
  // The new value's only reference passes to the placeholder, which is why the nested value prints
  // refs=1 below. The outer count is back at 1 because resolving consumed the reference added just
  // before.
  placeholder->resolveIndirect(makeAvailableAsyncValue(device.index(), TestSupport::longType().get(), int64_t(2)));
  std::string after = placeholder->toString();
  llvm::Regex resolved("^AsyncValue\\(0x[0-9a-f]{16}, refs=1, cpuDevice=0x[0-9a-f]{16}, kind=indirect, "
                       "vtable=no, typeID=long, state=available, value=AsyncValue\\(0x[0-9a-f]{16}, refs=1, "
                       "cpuDevice=0x[0-9a-f]{16}, kind=concrete, vtable=no, typeID=long, "
                       "state=available\\)\\)$");
  EXPECT_TRUE(resolved.match(after)) << after;
  placeholder->release();
}

TEST(AsyncValueTest, PrintNamesNoTypeForAnUnknownIndex) {
  // The index has no entry in the type table, so printing must cope with a failed lookup instead
  // of reading a name from it.
  AsyncValue *value = allocateConcreteValue(56, NoCPUDevice, 0xFFFE, StateAvailable);
  std::string text = value->toString();
  EXPECT_NE(text.find("cpuDevice=0x0000000000000000"), std::string::npos) << text;
  EXPECT_NE(text.find("typeID=unk"), std::string::npos) << text;
  std::free(value); // no such type: nothing to destroy
}

// Destroy functions are plain function pointers without a context argument, so their calls have to
// be counted in globals.
std::atomic<int> firstDestroys{0};
std::atomic<int> secondDestroys{0};
void countFirstDestroy(void *) { firstDestroys.fetch_add(1); }
void countSecondDestroy(void *) { secondDestroys.fetch_add(1); }

// Names must outlive the process: the table keeps the caller's pointer.
const char *persistentName(const std::string &name) {
  // A deque does not move its existing elements when it grows at the end, so pointers returned
  // earlier stay valid. A vector could relocate short strings together with the characters stored
  // inside them.
  static std::deque<std::string> names;
  return names.emplace_back(name).c_str();
}

/// Releases a new available value of \p typeIndex; returns how many times
/// each counting destroy ran for it.
std::pair<int, int> destroysOfRelease(uint16_t typeIndex) {
  // The counters run on across calls, so the result is the difference from these starting values.
  int first = firstDestroys.load();
  int second = secondDestroys.load();
  // The value is created as available because releasing the last reference to a pending concrete
  // value is fatal.
  allocateConcreteValue(56, NoCPUDevice, typeIndex, StateAvailable)->release();
  return {firstDestroys.load() - first, secondDestroys.load() - second};
}

TEST(AsyncValueTest, ReleasingRunsTheDestroyTheTableHoldsForTheIndex) {
  Q::Detail::TypeInfoTable &table = Q::Detail::getTypeInfoTable();

  // With a destroy function, every release runs it, not only the first.
  uint16_t counted = Q::Detail::getOrRegisterTypeIndex("test.destroy.counted", &countFirstDestroy);
  EXPECT_EQ(destroysOfRelease(counted), std::make_pair(1, 0));
  EXPECT_EQ(destroysOfRelease(counted), std::make_pair(1, 0));

  // Without one, nothing runs (and the cell is freed: the sanitizer build
  // sees a leak otherwise).
  uint16_t plain = Q::Detail::getOrRegisterTypeIndex("test.destroy.plain", nullptr);
  EXPECT_EQ(destroysOfRelease(plain), std::make_pair(0, 0));
  EXPECT_EQ(destroysOfRelease(plain), std::make_pair(0, 0));

  // A name registered first elsewhere keeps that registrant's function.
  Q::Detail::TypeIndexCache later("test.destroy.counted", &countSecondDestroy);
  // Registering a known name returns the existing index and ignores the second function, so the
  // release below counts as (1, 0) and not (0, 1).
  EXPECT_EQ(later.get(), counted);
  EXPECT_EQ(destroysOfRelease(later.get()), std::make_pair(1, 0));

  // An index released before it is handed out has nothing to destroy; once
  // registered, its values run the registered function.
  uint16_t next = uint16_t(table.size());
  // The miss must not be remembered for this index, or the function registered on the next line
  // would never run for its values.
  EXPECT_EQ(destroysOfRelease(next), std::make_pair(0, 0));
  ASSERT_EQ(Q::Detail::getOrRegisterTypeIndex("test.destroy.next", &countSecondDestroy), next);
  EXPECT_EQ(destroysOfRelease(next), std::make_pair(0, 1));
  EXPECT_EQ(destroysOfRelease(next), std::make_pair(0, 1));

  // Indexes 255 and 256: the last one kept per index and the first one
  // looked up in the table each time.
  while (table.size() < 255)
    Q::Detail::getOrRegisterTypeIndex(persistentName("test.destroy.fill." + std::to_string(table.size())), nullptr);
  // The fill loop leaves the table at 255 entries, so the two new names get exactly 255 and 256.
  // This needs a table that holds no more than 255 types when the loop is reached.
  for (uint16_t index : {uint16_t(255), uint16_t(256)}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(Q::Detail::getOrRegisterTypeIndex(persistentName("test.destroy.at." + std::to_string(index)),
                                                &countFirstDestroy),
              index);
    EXPECT_EQ(destroysOfRelease(index), std::make_pair(1, 0));
    EXPECT_EQ(destroysOfRelease(index), std::make_pair(1, 0));
  }
}

// Counts its own destruction and leaves describe() alone, so the test also sees the base class
// defaults, "<unknown>" and -1.
class CountedErrorInfo : public ErrorInfo {
public:
  explicit CountedErrorInfo(int *destroyed) : destroyed(destroyed) {}
  ~CountedErrorInfo() override { ++*destroyed; }
  // Points into the test's stack frame, so the error value must be released before the test
  // returns.
  int *destroyed;
};

TEST(AsyncValueTest, ErrorValuesOwnTheirTextAndInfo) {
  int destroyed = 0;
  ErrorPayload error;
  error.message = renderErrorText("it broke");
  error.messageTag = 1;
  error.info = new CountedErrorInfo(&destroyed);
  // The index 7 is merely recorded in the value; no device with that index is created here.
  AsyncValue *value = makeErrorAsyncValue(7, std::move(error));
  EXPECT_EQ(error.message, nullptr); // moved in: the source frees nothing
  EXPECT_EQ(error.info, nullptr);
  EXPECT_EQ(tagOf(value), uint64_t(StateError));
  EXPECT_EQ(value->cpuDeviceIndex, 7);
  // An error has no payload type of its own, so it carries the chain's type index.
  EXPECT_EQ(value->typeIndex, getChainTypeIndex());
  EXPECT_EQ(Q::Detail::lookupTypeRecord(value->typeIndex)->getName(), "Q::Corvel::Chain");
  EXPECT_STREQ(value->errorPayload().message, "it broke");
  EXPECT_EQ(value->errorPayload().info->describe().text, "<unknown>");
  EXPECT_EQ(value->errorPayload().info->describe().code, -1);
  value->release();
  EXPECT_EQ(destroyed, 1);
}

TEST(AsyncValueTest, SetErrorWakesWaitersOfAConcreteValue) {
  ScopedDevice device(1);
  AsyncValue *value = makePendingLong(device.index());
  std::atomic<bool> sawError{false};
  // The waiter reads the value itself, so the test may release its reference only after sawError
  // has been seen.
  value->addWaiter(AsyncTask([&] { sawError = value->isError(); }));
  ErrorPayload error;
  // A literal, with messageTag left at its default, unlike the rendered text in the test above.
  error.message = "static failure";
  value->addRef();
  value->setError(std::move(error));
  ASSERT_TRUE(eventually([&] { return sawError.load(); }));
  EXPECT_STREQ(value->errorPayload().message, "static failure");
  value->release();
}

TEST(AsyncValueTest, SetErrorOnAPlaceholderForwardsToANewErrorValue) {
  ScopedDevice device(1);
  AsyncValue *placeholder = makeUnresolvedPlaceholder(device.index());
  ErrorPayload error;
  error.message = "late failure";
  placeholder->addRef();
  // A placeholder has no room for an error of its own: a new concrete error value is made on the
  // same device index and becomes its target. No waiter is queued, so the result can be checked
  // without polling.
  placeholder->setError(std::move(error));
  ASSERT_TRUE(placeholder->isError());
  AsyncValue *target = placeholder->target();
  EXPECT_FALSE(target->isIndirect());
  EXPECT_EQ(target->cpuDeviceIndex, device.index());
  EXPECT_STREQ(target->errorPayload().message, "late failure");
  placeholder->release();
}

// A value whose device is gone runs its waiters on the default device, or
// inline when the process has none.
TEST(AsyncValueTest, WaitersOfAValueWhoseDeviceIsGoneStillRun) {
  ScopedDevice doomed(1);
  AsyncValue *value = makePendingLong(doomed.index());
  // take() moves the reference out of the guard, so this release tears the device down and the
  // guard does not release it again. The value keeps only the device's index, which no longer
  // leads to a device.
  doomed.take()->release();

  std::atomic<bool> ran{false};
  value->addWaiter(AsyncTask([&] { ran = true; }));
  storeLong(value, 1);
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  value->release();
}

TEST(AsyncValueDeathTest, DestroyingAPendingConcreteValueIsFatal) {
  // The threadsafe style runs the death statement in a re-executed copy of the program, so it does
  // not depend on threads that earlier tests left in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(makePendingLong(NoCPUDevice)->release(), "destroying a non-available AsyncValue isn't implemented");
}

TEST(AsyncValueDeathTest, StoringTwiceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AsyncValue *value = makeAvailableAsyncValue(NoCPUDevice, TestSupport::longType().get(), int64_t(1));
  // The failing store happens in the child process, so the parent's value is untouched and still
  // has to be released.
  EXPECT_DEATH(storeLong(value, 2), "already holds one");
  value->release();
}

} // namespace

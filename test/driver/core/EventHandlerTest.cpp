//===- test/driver/core/EventHandlerTest.cpp - Event handlers and async errors -===//
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/EventHandlers.h"
#include "test/support/FakeDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Q;
using namespace Q::Driver;
using Q::Testing::FakeContext;

namespace {

// The text of a driver error in its short form with the hint. It matches only while the test
// process runs with verbose errors and sync mode both off.
std::string driverText(const std::string &message) { return message + DeviceSyncModeHint; }

/// Four threads that poll a context's handlers until stopped.
class BackgroundPollers {
public:
  // The context is held by reference, so it must outlive this object: declare the pollers after
  // it.
  explicit BackgroundPollers(FakeContext &context) {
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([this, &context] {
        // A failed assertion returns from the lambda, which ends that one thread and leaves the
        // others polling.
        while (!done.load())
          ASSERT_TRUE(context.pollEventHandlers().ok());
      });
  }
  // Covers a test that returns early on a failed assertion. Destroying a std::thread that is still
  // joinable would terminate the process.
  ~BackgroundPollers() { stop(); }
  void stop() {
    done = true;
    for (std::thread &t : threads)
      if (t.joinable())
        t.join();
  }

private:
  // Must be declared before the threads, so that it is initialized before the first of them reads
  // it.
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
};

/// Counts its own destruction: what a handler holds.
struct Token {
  explicit Token(std::atomic<int> &destroyed) : destroyed(destroyed) {}
  // Handlers hold a token through a shared_ptr, since a std::function must be copyable. The count
  // therefore rises once per token, when the last copy of its handler is gone, however often the
  // handler was copied.
  ~Token() { destroyed.fetch_add(1); }
  std::atomic<int> &destroyed;
};

TEST(EventHandlers, RunInOrderUpToTheFirstPendingEvent) {
  FakeContext context;
  std::vector<int> ran;
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(context.enqueueEventHandler([&ran, i] { ran.push_back(i); }).ok());
  // Each queued handler records an event of its own. The numbers passed to completeUpTo follow
  // that order and start at 1.
  EXPECT_EQ(context.eventsRecorded(), 3u);

  // No event is complete yet. The poll still succeeds, since a pending handler is not an error.
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_TRUE(ran.empty());

  // The first and third events are complete, the second is not: the third
  // waits behind the second.
  context.completeUpTo(1);
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, (std::vector<int>{1}));

  context.completeUpTo(3);
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  // Handlers that ran have left the queue, so another poll finds nothing to do.
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran.size(), 3u);
}

TEST(EventHandlers, NothingRunsWhileCapturing) {
  FakeContext context;
  int ran = 0;
  ASSERT_TRUE(context.enqueueEventHandler([&ran] { ++ran; }).ok());
  context.completeUpTo(1);
  // The event is already complete, so the capture alone holds the handler back. The poll reports
  // success all the same.
  context.capturing = true;
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, 0);
  // The pending mark survived the capture.
  context.capturing = false;
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, 1);
}

TEST(EventHandlers, AHandlerQueuedByAHandlerRunsInTheSamePollWhenReady) {
  FakeContext context;
  std::vector<int> ran;
  // The handler calls back into the context that is polling it. It queues a second handler behind
  // event 2 and completes that event, so the poll in progress finds it ready and goes on to run
  // it.
  ASSERT_TRUE(context
                  .enqueueEventHandler([&] {
                    ran.push_back(1);
                    ASSERT_TRUE(context.enqueueEventHandler([&] { ran.push_back(2); }).ok());
                    context.completeUpTo(2);
                  })
                  .ok());
  context.completeUpTo(1);
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(EventHandlers, EmptyHandlerIsRefusedWhenQueued) {
  FakeContext context;
  Result<void> queued = context.enqueueEventHandler(std::function<void()>());
  // The refusal comes at queuing, where the caller can still see it. Calling an empty
  // std::function during some later poll would fail far from the mistake.
  EXPECT_STREQ(queued.errorText(), driverText("the event handler is empty").c_str());
  EXPECT_EQ(context.eventsRecorded(), 0u); // refused before any event was recorded
  EXPECT_TRUE(context.pollEventHandlers().ok());
}

TEST(EventHandlers, FailingEventRecordingWrapsTheErrorAndQueuesNothing) {
  FakeContext context;
  context.eventsFail = true;
  std::atomic<int> destroyed{0};
  auto token = std::make_shared<Token>(destroyed);
  int ran = 0;
  Result<void> queued = context.enqueueEventHandler([token, &ran] { ++ran; });
  // Drops the test's own reference. Without this the count below would stay 0 even if the handler
  // had been released.
  token.reset();
  // The failure comes back as a driver error and so carries the hint.
  EXPECT_STREQ(queued.errorText(), driverText("cannot record an event").c_str());
  EXPECT_EQ(destroyed.load(), 1); // the handler was not kept
  EXPECT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, 0);
}

TEST(EventHandlers, FailingReadinessQueryIsReturnedAndRetried) {
  FakeContext context;
  int ran = 0;
  ASSERT_TRUE(context.enqueueEventHandler([&ran] { ++ran; }).ok());
  context.completeUpTo(1);
  context.queriesFail = true;
  Result<void> polled = context.pollEventHandlers();
  // Compared without driverText: the query's error is passed on as it is, with no hint added.
  EXPECT_STREQ(polled.errorText(), "event query failed");
  EXPECT_EQ(ran, 0);
  // The handler kept its place in the queue through the failed poll, so it runs once the query
  // works again.
  context.queriesFail = false;
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, 1);
}

TEST(EventHandlers, EachHandlerRunsOnceUnderConcurrentPolls) {
  FakeContext context;
  constexpr int Handlers = 2000;
  // Any of the pollers or this thread may run a handler, hence the atomics. They cannot be moved,
  // so the vector gets its full size at construction.
  std::vector<std::atomic<int>> runs(Handlers);
  BackgroundPollers pollers(context);
  for (int i = 0; i < Handlers; ++i) {
    ASSERT_TRUE(context.enqueueEventHandler([&runs, i] { runs[i].fetch_add(1); }).ok());
    // This thread is the only one that queues, so the handler with index i waits behind event i +
    // 1.
    context.completeUpTo(i + 1);
  }
  // Polls until every handler has run at least once. This does not yet rule out a second run,
  // which the exact counts below check.
  while (true) {
    ASSERT_TRUE(context.pollEventHandlers().ok());
    bool all = true;
    for (auto &r : runs)
      all &= r.load() > 0;
    if (all)
      break;
    std::this_thread::yield();
  }
  // Joining first makes the counts final, as no poller can still be inside a handler.
  pollers.stop();
  for (int i = 0; i < Handlers; ++i)
    EXPECT_EQ(runs[i].load(), 1) << i;
}

// The last release of a context (here a plug-in's, which leaves its handlers
// to the base) runs every queued handler, in order, once its event is
// complete, against the whole context: a handler may queue another (as a
// host release queues a flush) and take and drop references of its own.
TEST(EventHandlers, AReleasedContextRunsEveryHandlerWhileWholeAndThenEnds) {
  std::atomic<int> destroyed{0};
  std::atomic<int> contexts{0};
  class Counted final : public FakeContext {
  public:
    explicit Counted(std::atomic<int> &contexts) : contexts(contexts) {}
    ~Counted() override { contexts.fetch_add(1); }
    std::atomic<int> &contexts;
  };
  std::vector<int> ran;
  auto *context = new Counted(contexts);
  // Adopting takes over the reference the object is created with and adds none, which is why the
  // count below is 1. From here the raw pointer is valid only until that reference goes.
  RCRef<DeviceContext> ref = RCRef<DeviceContext>::adopt(context);
  for (int i = 1; i <= 3; ++i) {
    // The local reference ends with each pass, so the queued handler is then the sole owner of its
    // token.
    auto token = std::make_shared<Token>(destroyed);
    ASSERT_TRUE(context->enqueueEventHandler([token, &ran, i] { ran.push_back(i); }).ok());
  }
  ASSERT_TRUE(context
                  ->enqueueEventHandler([context, &ran] {
                    // Takes and drops a reference while the last release is under way. Dropping it
                    // must not start a second destruction, which the count of ended contexts would
                    // show as 2.
                    RCRef<DeviceContext> held = RCRef<DeviceContext>::share(context);
                    ran.push_back(4);
                    EXPECT_TRUE(context->enqueueEventHandler([&ran] { ran.push_back(5); }).ok());
                  })
                  .ok());
  // The handlers capture the raw pointer. A counted reference held in the queue would keep the
  // context alive through itself.
  EXPECT_EQ(context->refCount(), 1); // no reference through its own queue
  context->completeUpTo(1);          // the others are still pending
  // Only event 1 is complete here and nothing else in the test completes the rest, so the release
  // itself has to see handlers 2 to 4 through, and then handler 5, which is queued along the way.
  ref.reset();
  EXPECT_EQ(contexts.load(), 1) << "ended exactly once";
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(destroyed.load(), 3);
}

// A node its owner keeps and queues again after each run, as a free list
// queues its flush.
TEST(ReusableEventHandlers, RunOnceForEachQueuingBehindTheEventRecordedAgain) {
  FakeContext context;
  int ran = 0;
  EventHandlerNode node;
  node.handler = [&ran] { ++ran; };
  ASSERT_TRUE(context.enqueueReusableEventHandler(node).ok());
  // Kept to check below that the second queuing uses the same event object.
  DeviceEvent *event = node.event.get();
  context.completeUpTo(1);
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, 1);

  ASSERT_TRUE(context.enqueueReusableEventHandler(node).ok());
  EXPECT_EQ(node.event.get(), event) << "the event is kept and recorded again";
  EXPECT_EQ(context.eventsRecorded(), 2u);
  // The event now stands for the second recording, so its earlier completion no longer counts:
  // completion has reached 1 and the node waits for 2.
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, 1) << "the work before the second queuing is not done";
  context.completeUpTo(2);
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, 2);
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, 2);
}

TEST(ReusableEventHandlers, KeepTheirPlaceAmongOtherHandlers) {
  FakeContext context;
  std::vector<int> ran;
  EventHandlerNode node;
  node.handler = [&ran] { ran.push_back(2); };
  // The node sits between two ordinary handlers in both rounds. Each round completes and runs
  // everything, so the node is out of the queue before it is queued again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(context.enqueueEventHandler([&ran] { ran.push_back(1); }).ok());
    ASSERT_TRUE(context.enqueueReusableEventHandler(node).ok());
    ASSERT_TRUE(context.enqueueEventHandler([&ran] { ran.push_back(3); }).ok());
    context.completeAll();
    ASSERT_TRUE(context.pollEventHandlers().ok());
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST(ReusableEventHandlers, AFailedRecordingQueuesNothing) {
  FakeContext context;
  int ran = 0;
  EventHandlerNode node;
  // The node has no handler yet, and the refusal matches the one for ordinary handlers.
  Result<void> empty = context.enqueueReusableEventHandler(node);
  EXPECT_STREQ(empty.errorText(), driverText("the event handler is empty").c_str());
  node.handler = [&ran] { ++ran; };
  // The first pass fails on a node that has not been queued successfully, the second on one whose
  // event was recorded before. The expected 0 and 1 runs come from the single good queuing between
  // them.
  for (bool recordedBefore : {false, true}) {
    context.eventsFail = true;
    Result<void> queued = context.enqueueReusableEventHandler(node);
    EXPECT_STREQ(queued.errorText(), driverText("cannot record an event").c_str()) << recordedBefore;
    context.eventsFail = false;
    // Completes everything, so a node queued by mistake would run in the next poll and show up in
    // the count.
    context.completeAll();
    ASSERT_TRUE(context.pollEventHandlers().ok());
    EXPECT_EQ(ran, recordedBefore ? 1 : 0);
    if (!recordedBefore) { // queue it once, so the next failure is a recording again
      ASSERT_TRUE(context.enqueueReusableEventHandler(node).ok());
      context.completeAll();
      ASSERT_TRUE(context.pollEventHandlers().ok());
      EXPECT_EQ(ran, 1);
    }
  }
}

TEST(ReusableEventHandlers, AnEventRecordedWhileCapturingIsNotRecordedAgain) {
  FakeContext context;
  int ran = 0;
  EventHandlerNode node;
  node.handler = [&ran] { ++ran; };
  context.capturing = true;
  ASSERT_TRUE(context.enqueueReusableEventHandler(node).ok());
  DeviceEvent *captured = node.event.get();
  // A poll runs nothing during a capture, so it must end before the handler can be seen to run.
  context.capturing = false;
  context.completeAll();
  ASSERT_TRUE(context.pollEventHandlers().ok());
  ASSERT_EQ(ran, 1);
  ASSERT_TRUE(context.enqueueReusableEventHandler(node).ok());
  EXPECT_NE(node.event.get(), captured) << "a new event outside the capture";
  DeviceEvent *plain = node.event.get();
  context.completeAll();
  ASSERT_TRUE(context.pollEventHandlers().ok());
  // The same change in the other direction: the node's event was recorded outside a capture and is
  // now needed inside one.
  context.capturing = true;
  ASSERT_TRUE(context.enqueueReusableEventHandler(node).ok());
  EXPECT_NE(node.event.get(), plain) << "a new event inside a capture";
  context.capturing = false;
  context.completeAll();
  ASSERT_TRUE(context.pollEventHandlers().ok());
  EXPECT_EQ(ran, 3);
}

// The queue drops a pending node without deleting it (it lives on the
// stack here) and runs a ready one.
TEST(ReusableEventHandlers, AContextDeletedWithTheNodeQueuedLeavesItToItsOwner) {
  // The node is declared before the context is made and outlives it in both passes. A pending node
  // is dropped without a run, a ready one runs once during the delete.
  for (bool ready : {false, true}) {
    int ran = 0;
    EventHandlerNode node;
    node.handler = [&ran] { ++ran; };
    auto *context = new FakeContext;
    ASSERT_TRUE(context->enqueueReusableEventHandler(node).ok());
    if (ready)
      context->completeAll();
    // Deletes the context directly, not through its last reference, so pending handlers are not
    // waited for as they are on a release.
    delete context;
    EXPECT_EQ(ran, ready ? 1 : 0);
  }
}

// While a context deleted directly drops its queue, a handler it runs can no
// longer queue anything on it (that would outlive it), but still can on
// another context.
TEST(EventHandlers, ADyingQueueRefusesHandlersOnItsOwnContextOnly) {
  FakeContext other;
  EventHandlerNode node;
  // Given a handler so that the refusal below is due to the dying context and not to an empty
  // handler.
  node.handler = [] {};
  std::vector<std::string> refusals;
  std::vector<bool> queuedElsewhere;
  auto *context = new FakeContext;
  ASSERT_TRUE(context
                  ->enqueueEventHandler([&, context] {
                    // The text is copied into the vector's string before the temporary result that
                    // holds it is destroyed.
                    refusals.push_back(context->enqueueEventHandler([] {}).errorText());
                    refusals.push_back(context->enqueueReusableEventHandler(node).errorText());
                    queuedElsewhere.push_back(other.enqueueEventHandler([] {}).ok());
                  })
                  .ok());
  // The event must be complete, or the delete would drop the handler without running it and
  // nothing would be recorded.
  context->completeAll();
  delete context;
  std::string refused = driverText("the context is being destroyed");
  EXPECT_EQ(refusals, (std::vector<std::string>{refused, refused}));
  EXPECT_EQ(queuedElsewhere, std::vector<bool>{true});
  other.completeAll();
  ASSERT_TRUE(other.pollEventHandlers().ok());
  // A context made afterwards queues as usual.
  FakeContext later;
  // The refusal left the node unqueued, so it can still be used on another context.
  EXPECT_TRUE(later.enqueueReusableEventHandler(node).ok());
  later.completeAll();
  ASSERT_TRUE(later.pollEventHandlers().ok());
}

TEST(ReusableEventHandlers, EachQueuingRunsOnceUnderConcurrentPolls) {
  FakeContext context;
  constexpr int Queuings = 2000;
  std::atomic<int> runs{0};
  EventHandlerNode node;
  node.handler = [&runs] { runs.fetch_add(1); };
  BackgroundPollers pollers(context);
  // The node can be in the queue once at a time, so each pass first waits until the handler has
  // run i times, once for each earlier queuing.
  for (int i = 0; i < Queuings; ++i) {
    // Queued again as soon as its handler has run, as a free list does.
    while (runs.load() < i)
      std::this_thread::yield();
    // The poller that ran the handler may still be inside its poll at this point, so the node must
    // be free for queuing as soon as its handler has run.
    ASSERT_TRUE(context.enqueueReusableEventHandler(node).ok());
    context.completeUpTo(i + 1);
  }
  while (runs.load() < Queuings)
    ASSERT_TRUE(context.pollEventHandlers().ok());
  // The loop above ends at 2000 runs. Joining the pollers before the exact comparison lets a
  // surplus run show as a larger count.
  pollers.stop();
  EXPECT_EQ(runs.load(), Queuings);
}

TEST(AsyncError, FirstErrorWinsAndIsReturnedOnce) {
  FakeContext context;
  EXPECT_TRUE(context.takeAsyncError().ok());
  context.setAsyncError(makeErrorMessage("first failure"));
  // Borrowed text is not owned by the error, so it has to outlive it; a string literal does.
  context.setAsyncError(ErrorText::borrowed("second failure"));
  Result<void> taken = context.takeAsyncError();
  EXPECT_STREQ(taken.errorText(), "first failure");
  // The second failure was dropped when it arrived, not kept behind the first, so nothing is left
  // to take.
  EXPECT_TRUE(context.takeAsyncError().ok());
  // Once taken, the next error is kept again.
  context.setAsyncError(ErrorText::borrowed("third failure"));
  EXPECT_STREQ(context.takeAsyncError().errorText(), "third failure");
  EXPECT_TRUE(context.takeAsyncError().ok());
}

TEST(AsyncError, OneOfManyConcurrentErrorsIsKeptAndTakenOnce) {
  FakeContext context;
  std::vector<std::thread> threads;
  // Which thread comes first is not determined, so the check below looks only at the common start
  // of the eight messages.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&context, t] { context.setAsyncError(makeErrorMessage("failure " + llvm::Twine(t))); });
  for (std::thread &t : threads)
    t.join();
  Result<void> taken = context.takeAsyncError();
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(llvm::StringRef(taken.errorText()).starts_with("failure "));
  // The other seven errors were dropped, so a second take reports success.
  EXPECT_TRUE(context.takeAsyncError().ok());
}

} // namespace

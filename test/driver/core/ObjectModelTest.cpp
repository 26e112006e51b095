//===- test/driver/core/ObjectModelTest.cpp - Base bodies of the driver families -===//
//
// A device and context that implement only the abstract operations reach
// every base body. This program runs with the default configuration: driver
// errors are the message followed by the sync-mode hint.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CompletionFlag.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceGraphBuilder.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/LaunchAttribute.h"
#include "TAVRIK/lib/Driver/DeviceContext/ScopedDriverContext.h"
#include "test/support/FakeDriver.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

using namespace Q;
using namespace Q::Driver;
using Q::Testing::FakeContext;
using Q::Testing::FakeDevice;

namespace {

// Calls the base-class bodies of devices, contexts, streams, events and graphs through fakes, and
// checks their default answers, refusal texts and reference counts. Refusals come in two forms:
// static texts, recognised by isStaticError, and driver errors, whose expected text driverText
// builds by appending the sync-mode hint. Objects are handed over with adopt, which takes the
// initial count of 1, so the counts checked here are exact. The binding and scope tests steer a
// fake device's current handle and watch when it is queried, switched or restored.
std::string driverText(const std::string &message) { return message + DeviceSyncModeHint; }

/// A kernel that no test launches.
class IdleFunction final : public DeviceFunction {
public:
  explicit IdleFunction(RCRef<DeviceContext> context) : DeviceFunction(std::move(context)) {}
  llvm::StringRef functionName() const override { return "idle"; }
  Result<void> copyToNamedConstant(const char *, const void *, size_t) override { return Result<void>::success(); }
  Result<int32_t> getAttribute(int) override { return 0; }
};

// Looks at the result's tag rather than its text: a borrowed error points at text the result does
// not own. Success is ruled out first, so only a failure can match.
template <typename T> bool isStaticError(const Result<T> &result) {
  return !result.ok() && (result.tag() & ResultTagMask) == ResultBorrowedError;
}

TEST(DeviceBase, CountFollowsTheVtablePointer) {
  auto *device = new FakeDevice();
  // Reads the count straight from memory, 8 bytes in, just past a 64-bit vtable pointer. A field
  // placed ahead of the count, or a base class that moves it, breaks this.
  EXPECT_EQ(*reinterpret_cast<int32_t *>(reinterpret_cast<char *>(device) + 8), 1);
  // adopt takes over the count of 1 that the object was born with, without adding to it.
  RCRef<Device> ref = RCRef<Device>::adopt(device);
  EXPECT_EQ(device->name(), "fake");
  EXPECT_EQ(device->id(), 0);
  EXPECT_EQ(device->api(), "fake");
}

TEST(DeviceBase, DefaultAnswers) {
  RCRef<Device> device = RCRef<Device>::adopt(new FakeDevice("unit-7"));
  Result<const char *> arch = device->archName();
  ASSERT_FALSE(arch.ok());
  EXPECT_STREQ(arch.errorText(), "Not implemented for device: unit-7");
  EXPECT_FALSE(isStaticError(arch)); // a plain owned text, without the hint

  EXPECT_FALSE(device->supportsMulticast());
  EXPECT_FALSE(device->supportsVmm());
  EXPECT_FALSE(device->prefersVmm());
  // The base body simply adds: 0x1000 + 0x24 = 0x1024.
  Result<uint64_t> offset = device->offsetPointer(0x1000, 0x24);
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(*offset, 0x1024u);
  Result<MemoryInfo> graph = device->getGraphMemoryInfo();
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(graph->total, 0u);
  EXPECT_EQ(graph->free, 0u);

  // The device is offered as its own peer; the base body refuses even then.
  Result<void> peer = device->enablePeerAccessImpl(*device);
  EXPECT_STREQ(peer.errorText(), driverText("Peer access not implemented").c_str());
}

TEST(DeviceBase, EveryVmmOperationIsRefusedWithOneStaticText) {
  RCRef<Device> device = RCRef<Device>::adopt(new FakeDevice());
  const char *text = "Virtual Memory Management (VMM) is not supported on this device";
  // The results are kept in named variables because the loop below reads their error texts through
  // plain pointers.
  Result<uint64_t> granularity = device->vmmGranularity();
  Result<uint64_t> reserved = device->vmmAddressReserve(1 << 20);
  Result<void> freed = device->vmmAddressFree(0x1000, 1 << 20);
  Result<uint64_t> created = device->vmmCreate(1 << 20);
  Result<void> released = device->vmmRelease(5);
  Result<void> mapped = device->vmmMapAndSetAccess(0x1000, 1 << 20, 5);
  Result<void> unmapped = device->vmmUnmap(0x1000, 1 << 20);
  for (const char *error : {granularity.errorText(), reserved.errorText(), freed.errorText(), created.errorText(),
                            released.errorText(), mapped.errorText(), unmapped.errorText()})
    EXPECT_STREQ(error, text);
  // The first and last results stand for the group: one carries a value type, the other void.
  EXPECT_TRUE(isStaticError(granularity));
  EXPECT_TRUE(isStaticError(unmapped));
}

TEST(DeviceBase, MaxSingleAllocationIsTheTotalOrTheWrappedError) {
  // The raw pointer is kept to reach memoryInfoFails, which the base type does not have; the
  // handle on the next line owns the object.
  auto *fake = new FakeDevice();
  RCRef<Device> device = RCRef<Device>::adopt(fake);
  Result<uint64_t> size = device->maxSingleAllocationSize();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 1024u);
  fake->memoryInfoFails = true;
  // The same call now fails, and the memory query's message must come back as a driver error, with
  // the hint added.
  size = device->maxSingleAllocationSize();
  EXPECT_STREQ(size.errorText(), driverText("memory query failed").c_str());
}

// Missing parts read as 0, and reading stops at the first part that is not a number: "1.x.3" gives
// 1, 0, 0 and never reaches the 3.
TEST(DriverVersionTest, NumbersReadFromTheText) {
  struct Case {
    const char *text;
    int32_t major, minor, patch;
  } cases[] = {
      {"535.104.05", 535, 104, 5}, {"12.8", 12, 8, 0}, {"7", 7, 0, 0}, {"", 0, 0, 0},
      {"beta", 0, 0, 0},           {"1.x.3", 1, 0, 0},
  };
  for (const Case &c : cases) {
    DriverVersion version(c.text);
    // The original text is kept, not rebuilt from the numbers: "535.104.05" keeps the zero that
    // the patch number 5 has lost.
    EXPECT_EQ(version.toString(), c.text);
    EXPECT_EQ(version.major, c.major) << c.text;
    EXPECT_EQ(version.minor, c.minor) << c.text;
    EXPECT_EQ(version.patch, c.patch) << c.text;
  }
}

TEST(ContextBase, HoldsItsDevice) {
  auto *device = new FakeDevice();
  RCRef<Device> deviceRef = RCRef<Device>::adopt(device);
  {
    RCRef<DeviceContext> context = *device->createContext();
    EXPECT_EQ(&context->device(), device);
    // One reference is deviceRef's and the other is the context's, which it drops when the inner
    // scope ends.
    EXPECT_EQ(device->refCount(), 2);
    // Contexts keep their count at the same offset as devices, right after the vtable pointer.
    EXPECT_EQ(*reinterpret_cast<int32_t *>(reinterpret_cast<char *>(context.get()) + 8), 1);
  }
  EXPECT_EQ(device->refCount(), 1);
}

TEST(ContextBase, RefusalsWithStaticTexts) {
  // This context lives on the stack and starts with a count of 1 that nobody releases, so
  // references shared from it must be gone before the test returns.
  FakeContext context;
  struct Case {
    const char *text;
    const char *expected;
    bool isStatic;
  };
  Result<RCRef<CompletionFlag>> flag = context.allocateCompletionFlag();
  // Null arguments are enough here, since these bodies refuse without using them.
  Result<void> freeFlag = context.freeCompletionFlag(nullptr);
  Result<void> reg = context.registerHostMemory(nullptr, 8);
  Result<void> unreg = context.unregisterHostMemory(nullptr);
  Result<void> host = context.enqueueHostFunction(nullptr, nullptr, nullptr);
  Result<void> tasks = context.enqueueParallelTasks(nullptr, nullptr, nullptr, 0);
  // The texts are borrowed from the results above, which must stay alive until the loop has run.
  Case cases[] = {
      {flag.errorText(), "allocateCompletionFlag is not supported on this device", isStaticError(flag)},
      {freeFlag.errorText(), "freeCompletionFlag is not supported on this device", isStaticError(freeFlag)},
      {reg.errorText(), "registerHostMemory is not supported on this device", isStaticError(reg)},
      {unreg.errorText(), "unregisterHostMemory is not supported on this device", isStaticError(unreg)},
      {host.errorText(), "Not implemented;", isStaticError(host)},
      {tasks.errorText(), "Not implemented;", isStaticError(tasks)},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(c.text, c.expected);
    EXPECT_TRUE(c.isStatic) << c.expected;
  }
}

TEST(ContextBase, RefusalsWithDriverErrors) {
  FakeContext context;
  // share adds a reference to the stack context. The function is declared after the context, so it
  // is destroyed first and gives that reference back in time.
  IdleFunction function(RCRef<DeviceContext>::share(&context));
  int blocks = 0;
  Result<RCRef<DeviceStream>> stream = context.createStream(0);
  Result<RCRef<DeviceStream>> external = context.createExternalStream(9);
  Result<RCRef<DeviceGraphBuilder>> builder = context.createGraphBuilder();
  Result<RCRef<DeviceEvent>> event = context.eventCreate();
  Result<int32_t> attribute = context.getAttribute(DeviceAttribute::WARP_SIZE);
  // The output pointer is valid, so the refusal cannot be put down to a bad argument.
  Result<void> occupancy = context.occupancyMaxActiveBlocksPerMultiprocessor(&blocks, function, 32, 0);
  std::pair<const char *, const char *> cases[] = {
      {stream.errorText(), "createStream is not supported on this device"},
      {external.errorText(), "createExternalStream is not supported on this device"},
      {builder.errorText(), "createGraphBuilder() not supported on this device context"},
      {event.errorText(), "eventCreate is not supported on this device"},
      {attribute.errorText(), "Unsupported DeviceContext attribute"},
      {occupancy.errorText(), "occupancyMaxActiveBlocksPerMultiprocessor is not supported on this device"},
  };
  for (const auto &[text, message] : cases)
    EXPECT_STREQ(text, driverText(message).c_str());
}

TEST(ContextBase, DefaultAnswers) {
  FakeContext context;
  EXPECT_FALSE(context.isDevicePointer(0x1000));
  // No handle at all is the default answer, as distinct from a handle whose value is zero.
  EXPECT_FALSE(context.defaultStreamNativeHandle().has_value());
  EXPECT_EQ(context.numStreams(), 1);
  EXPECT_FALSE(context.isSyncMode());
  Result<MemoryInfo> info = context.getMemoryInfo();
  ASSERT_TRUE(info.ok());
  // The total is the same 1024 that the fake device gives as its largest single allocation.
  EXPECT_EQ(info->total, 1024u);
  EXPECT_EQ(info->free, 512u);
}

// The starting values 5 and 6 are nonzero so that a stored zero shows. A null pointer is skipped,
// not treated as an error.
TEST(ContextBase, StreamPriorityRangeStoresZeroThroughGivenPointers) {
  FakeContext context;
  int least = 5, greatest = 6;
  EXPECT_TRUE(context.streamPriorityRange(nullptr, &greatest).ok());
  EXPECT_EQ(greatest, 0);
  // Set back to a nonzero value, or the zero left by the first call would satisfy the next check.
  greatest = 6;
  EXPECT_TRUE(context.streamPriorityRange(&least, &greatest).ok());
  EXPECT_EQ(least, 0);
  EXPECT_EQ(greatest, 0);
  EXPECT_TRUE(context.streamPriorityRange(nullptr, nullptr).ok());
}

TEST(ContextBase, GetStreamZeroIsThisContext) {
  RCRef<DeviceContext> context = RCRef<DeviceContext>::adopt(new FakeContext());
  Result<RCRef<DeviceContext>> same = context->getStream(0);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), context.get());
  // The returned handle counts as a second reference to the same object; no new context is made.
  EXPECT_EQ(context->refCount(), 2);
  // One id just past the single stream and one negative id are refused alike, with the id in the
  // message and no hint.
  for (int32_t id : {1, -3}) {
    Result<RCRef<DeviceContext>> other = context->getStream(id);
    EXPECT_EQ(std::string(other.errorText()), "invalid stream id: " + std::to_string(id));
  }
}

TEST(ContextBase, BatchCopyStopsAtTheFirstError) {
  // Lets two copies through and fails the next. The base class notes the size of each copy it
  // performs in copies, so a size of 2 marks the third call.
  class FailingThird final : public FakeContext {
  public:
    Result<void> enqueueCopyToDevice(uint64_t dst, const void *src, uint64_t n) override {
      if (copies.size() == 2)
        return Result<void>::error("third copy failed");
      return FakeContext::enqueueCopyToDevice(dst, src, n);
    }
  };
  FailingThird context;
  // Zero-filled, so that a short copy still ends in a terminator and an untouched row reads as "".
  char dst[4][4] = {};
  const char src[4][4] = {"ab", "cd", "ef", "gh"};
  uint64_t addresses[4];
  const void *sources[4];
  // The first count is shorter than its text: one byte of "ab" arrives as "a". The third and
  // fourth include the terminator but are never copied.
  uint64_t counts[4] = {1, 2, 3, 3};
  for (int i = 0; i < 4; ++i) {
    // The fake takes host addresses as device addresses, so the copied bytes can be read back
    // directly.
    addresses[i] = reinterpret_cast<uint64_t>(dst[i]);
    sources[i] = src[i];
  }
  Result<void> result = context.enqueueBatchCopyToDevice(addresses, sources, counts);
  EXPECT_STREQ(result.errorText(), "third copy failed");
  // Copies made before the failure stay in place, and neither the third nor the fourth is
  // recorded.
  EXPECT_EQ(context.copies, (std::vector<uint64_t>{1, 2}));
  EXPECT_STREQ(dst[0], "a");
  EXPECT_STREQ(dst[1], "cd");
  EXPECT_STREQ(dst[2], "");
}

TEST(ContextBase, SecondLoadFunctionForwardsItsArguments) {
  FakeContext context;
  // The zero byte in the middle shows that the binary travels by length; treated as a C string it
  // would stop after two bytes.
  const char binary[] = {'\x7f', 'E', 0, 'F'};
  Result<RCRef<DeviceFunction>> loaded =
      context.loadFunction("mod", "kernel", binary, sizeof binary, 48, "line-tables", 3);
  // The fake refuses to load anything; what matters is the set of arguments it recorded in
  // lastLoad.
  EXPECT_FALSE(loaded.ok());
  EXPECT_EQ(context.lastLoad.moduleName, "mod");
  EXPECT_EQ(context.lastLoad.functionName, "kernel");
  EXPECT_EQ(context.lastLoad.binary, std::string(binary, sizeof binary));
  EXPECT_EQ(context.lastLoad.maxShared, 48);
  EXPECT_EQ(context.lastLoad.debugLevel, "line-tables");
  EXPECT_EQ(context.lastLoad.optLevel, 3);
  (void)context.loadFunction(nullptr, "k", nullptr, 10, -1, nullptr, 0);
  // A null module name arrives as empty text.
  EXPECT_EQ(context.lastLoad.moduleName, "");
  // A null binary arrives empty even though the call gave a size of 10, so the null pointer is
  // never read.
  EXPECT_EQ(context.lastLoad.binary, "");
}

// Two distinct contexts are equal when the native handles of their default streams are equal. If
// either stream cannot be had they are unequal, whichever side the failure is on.
TEST(ContextBase, EqualityComparesDefaultStreamHandles) {
  FakeContext a, b, c;
  b.streamHandle = a.streamHandle;
  c.streamHandle = a.streamHandle + 1;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a == c);
  // The handles of a and b still match, so only the failure can make the next two comparisons
  // false.
  b.streamFails = true;
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(b == a);
  // The streams made for the comparison are released again.
  EXPECT_EQ(a.refCount(), 1);
}

TEST(ContextBase, BindingAsksTheDeviceOnceAndSwitchesWhenNeeded) {
  auto *device = new FakeDevice();
  RCRef<Device> deviceRef = RCRef<Device>::adopt(device);
  FakeContext first(deviceRef), second(deviceRef);
  second.nativeContext = 0x2000;
  device->current = 0x1000;

  // The device's current handle already equals first's native context, yet the answer is false:
  // being bound means that this thread has recorded a bind, not that the driver happens to agree.
  EXPECT_FALSE(first.isBoundToCurrentThread());
  ASSERT_TRUE(first.bindToCurrentThread().ok());
  ASSERT_TRUE(first.bindToCurrentThread().ok());
  // The first bind asks the device for its current handle; the second finds the thread's record
  // and asks nothing.
  EXPECT_EQ(device->currentQueries.load(), 1);
  EXPECT_TRUE(first.isBoundToCurrentThread());
  EXPECT_EQ(device->current, 0x1000u);

  // The handles differ, so this bind switches the device to 0x2000. A thread records one bound
  // context at a time, so first stops being bound.
  ASSERT_TRUE(second.bindToCurrentThread().ok());
  EXPECT_EQ(device->current, 0x2000u);
  EXPECT_FALSE(first.isBoundToCurrentThread());
  EXPECT_TRUE(second.isBoundToCurrentThread());
  // Binding is per thread.
  bool boundElsewhere = true;
  // The flag starts as true, so the false checked below can only come from the other thread; join
  // makes reading it safe.
  std::thread([&] { boundElsewhere = second.isBoundToCurrentThread(); }).join();
  EXPECT_FALSE(boundElsewhere);
  // Clears this thread's record while the stack contexts are still alive, so it does not outlast
  // them.
  second.unbindFromCurrentThread();
  EXPECT_FALSE(second.isBoundToCurrentThread());
}

TEST(ScopedDriverContextTest, SwitchesAndRestores) {
  auto *device = new FakeDevice();
  RCRef<Device> deviceRef = RCRef<Device>::adopt(device);
  FakeContext context(deviceRef);
  // Any value other than the context's 0x1000 will do: the scope then has something to switch from
  // and to restore.
  device->current = 0x77;
  {
    ScopedDriverContext scope(context);
    EXPECT_TRUE(scope.status().ok());
    EXPECT_EQ(device->current, 0x1000u);
    EXPECT_EQ(device->refCount(), 3); // the scope holds the device
  }
  EXPECT_EQ(device->current, 0x77u);
  // Back to deviceRef and the context; the scope released its reference after restoring.
  EXPECT_EQ(device->refCount(), 2);
  device->current = 0x1000;
  {
    ScopedDriverContext scope(context); // already current: nothing to undo
    // The count stays at 2 because a scope with nothing to undo takes no reference to the device.
    EXPECT_EQ(device->refCount(), 2);
  }
  EXPECT_EQ(device->current, 0x1000u);
}

TEST(ScopedDriverContextTest, KeepsTheFailureAsACopy) {
  // Fails the query that a scope makes first, so there is no previous handle to save and the
  // constructor must store the error.
  class NoCurrent final : public FakeDevice {
  public:
    Result<uint64_t> getCurrentDriverContext() override { return makeErrorMessage("no current context"); }
  };
  RCRef<Device> device = RCRef<Device>::adopt(new NoCurrent());
  FakeContext context(device);
  ScopedDriverContext scope(context);
  // Asking twice must work: the scope keeps its error and hands out copies rather than giving it
  // away on the first call.
  Result<void> first = scope.status();
  Result<void> second = scope.status();
  EXPECT_STREQ(first.errorText(), "no current context");
  EXPECT_STREQ(second.errorText(), "no current context");
  EXPECT_NE(first.errorText(), second.errorText()); // each caller owns its copy
}

TEST(StreamEventBase, DefaultBodies) {
  RCRef<DeviceContext> context = RCRef<DeviceContext>::adopt(new FakeContext());
  RCRef<DeviceStream> stream = *context->defaultStream();
  // A stream leads back to the context that made it, and through that context to the same device.
  EXPECT_EQ(&stream->context(), context.get());
  EXPECT_EQ(&stream->device(), &context->device());
  Result<void> host = stream->enqueueHostFunc(nullptr, nullptr);
  EXPECT_STREQ(host.errorText(), "enqueueHostFunc is not supported on this device");
  EXPECT_TRUE(isStaticError(host));
  alignas(16) unsigned char flagStorage[64] = {}; // the base body never looks at the flag
  Result<void> wait = stream->enqueueWaitOnHostValue(*reinterpret_cast<CompletionFlag *>(flagStorage), 1);
  EXPECT_STREQ(wait.errorText(), "enqueueWaitOnHostValue is not supported on this device");
  // The temporary result lives until the comparison is finished, so its text can be read without
  // naming it.
  EXPECT_STREQ(stream->beginCapture().errorText(), driverText("graph capture not supported on this device").c_str());
  EXPECT_STREQ(stream->endCapture().errorText(), driverText("graph capture not supported on this device").c_str());
  stream->startRecording();
  // Nothing was enqueued after recording began, so the list taken is empty.
  EXPECT_TRUE(stream->takeRecording().empty());

  RCRef<DeviceEvent> event = *context->enqueueEvent();
  EXPECT_EQ(&event->device(), &context->device());
  EXPECT_STREQ(event->elapsedTime(*event).errorText(),
               driverText("event elapsed time is not supported on this device").c_str());
}

TEST(GraphBase, ReleasesWhatItHolds) {
  RCRef<DeviceContext> context = RCRef<DeviceContext>::adopt(new FakeContext());
  // Supplies the two abstract operations with bodies that do nothing, so the base class alone
  // accounts for the reference counts below.
  class Graph final : public DeviceGraph {
  public:
    Graph(RCRef<DeviceContext> context, RCRef<DeviceStream> stream)
        : DeviceGraph(std::move(context), std::move(stream)) {}
    Result<void> replay() override { return Result<void>::success(); }
    Result<void> instantiate() override { return Result<void>::success(); }
  };
  RCRef<DeviceStream> stream = *context->defaultStream();
  {
    RCRef<DeviceGraph> graph = RCRef<DeviceGraph>::adopt(new Graph(context, stream));
    // The buffer is null and of zero length, yet it still holds a reference to its context.
    graph->keptBuffers.push_back(context->createBufferOwning(nullptr, 0, Ownership::Borrowed));
    graph->recordedOps.push_back(RecordedOp{});
    EXPECT_EQ(graph->capturedStream.get(), stream.get());
    EXPECT_EQ(stream->refCount(), 2);
    // The fourth reference is the test's own handle.
    EXPECT_EQ(context->refCount(), 4); // the graph, its buffer and the stream
  }
  EXPECT_EQ(stream->refCount(), 1);
  // What remains is the test's handle and the stream, which is still alive; the graph's reference
  // and its buffer's went with the graph.
  EXPECT_EQ(context->refCount(), 2);
}

TEST(LayoutTest, RecordsCallersLayOutThemselves) {
  // Adding, removing or resizing a field fails here first, before code that lays the record out by
  // hand reads the wrong bytes.
  EXPECT_EQ(sizeof(LaunchAttribute), 72u);
  EXPECT_EQ(offsetof(KernelLaunchParams, sharedMemBytes), 24u);
  EXPECT_EQ(offsetof(KernelLaunchParams, args), 48u);
  // The numbers are part of the interface too: 75 is also CUDA's own value for this attribute, so
  // the enumerators cannot be renumbered freely.
  EXPECT_EQ(int32_t(DeviceAttribute::COMPUTE_CAPABILITY_MAJOR), 75);
  EXPECT_EQ(int32_t(DeviceAttribute::CPU_NUM_WORKER_THREADS), 1000);
}

} // namespace

//===- test/profile/ProfileWriterTest.cpp - Trace-event profiles ----------===//
#include "init/ProfileWriter.h"
#include "platform/corvel/CorvelRuntime.h"
#include "platform/corvel/Profiler.h"
#include "platform/globals/NexoGlobals.h"
#include "platform/globals/ProfilerContext.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace Q;
using namespace Q::Init;
using namespace Q::ProfilingDetail;

namespace {

/// A profiler context filled by hand, installed as the process context.
class HandMadeProfile {
public:
  // Fixed values make the output predictable. Times are in nanoseconds and the base is 1000000, so
  // an event at 1002000 appears at 2 microseconds. Thread 5, "worker", receives the records that
  // name no other buffer.
  HandMadeProfile() {
    context = new GlobalProfilerContext();
    pthread_mutex_init(&context->mutex, nullptr);
    context->processName = strdup("model");
    context->processNameLength = 5;
    context->processId = 77;
    context->baseTime = 1000000;
    context->beginningOfTime = 1700000000123456789;
    Globals::exchangeGlobalProfilerContext(context);
    buffer = addThread(5, "worker");
  }
  // Releases through the process-wide pointer, so the context installed by the constructor must
  // still be the current one here.
  ~HandMadeProfile() { releaseGlobalProfilerContext(); }

  // The returned buffer belongs to the context; pass it as the last argument of begin or end to
  // record on that thread.
  ThreadBuffer *addThread(int64_t tid, const char *name) {
    auto *b = new ThreadBuffer();
    b->threadId = tid;
    b->name = strdup(name);
    b->nameLength = std::strlen(name);
    context->threadBuffers.push_back(b);
    return b;
  }
  // Ids, parents and times are stored unchecked, so a test can build inconsistent records on
  // purpose. Parent 0 marks an event without a parent, and a null name or detail gets length 0.
  void begin(uint64_t id, uint64_t parent, int64_t start, const char *name, const char *detail = nullptr,
             uint64_t tag = NoNameTag, ThreadBuffer *in = nullptr) {
    BeginRecord &r = (in ? in : buffer)->begins.append<BeginRecord>();
    r.id = id;
    r.parentId = parent;
    r.startTime = start;
    r.name = {name, name ? std::strlen(name) : 0, tag};
    r.detail = {detail, detail ? std::strlen(detail) : 0, NoNameTag};
  }
  // Refers to its begin by id alone; pairing the two is left to collectTraceEntries.
  void end(uint64_t id, int64_t time, ThreadBuffer *in = nullptr) {
    EndRecord &r = (in ? in : buffer)->ends.append<EndRecord>();
    r.beginId = id;
    r.endTime = time;
  }
  void sample(int64_t time, const char *name, uint64_t value) {
    SampleRecord &r = buffer->samples.append<SampleRecord>();
    r.time = time;
    r.value = value;
    r.name = {name, std::strlen(name), NoNameTag};
  }

  GlobalProfilerContext *context;
  ThreadBuffer *buffer;
};

// Returns null when no begin has this id. The pointer refers into the vector and is valid only
// while the vector is unchanged.
const TraceEntry *findBegin(const std::vector<TraceEntry> &entries, uint64_t id) {
  for (const TraceEntry &e : entries)
    if (e.kind == TraceEntry::Begin && e.id == id)
      return &e;
  return nullptr;
}

TEST(ProfileWriterTest, DisplayNames) {
  // The number shown is a quarter of the tag: 8 gives 2, and 12 below gives 3. It follows the name
  // after a colon, or stands alone when the name is empty or null.
  EXPECT_EQ(formatTraceName("conv", 4, 8), "conv:2");
  EXPECT_EQ(formatTraceName("", 0, 8), "2");
  EXPECT_EQ(formatTraceName(nullptr, 0, 12), "3");
  EXPECT_EQ(formatTraceName("conv", 4, NoNameTag), "conv");
  // The all-ones value, written out as a literal, also adds no suffix.
  EXPECT_EQ(formatTraceName("conv", 4, 0xffffffffffffffffull), "conv");
}

// Names carry their ancestors' own names whatever order entries are visited
// in, and a chain deeper than two ancestors is reported.
TEST(ProfileWriterTest, NestedNamesArePrefixedOnce) {
  HandMadeProfile p;
  // Recorded innermost first, so no ancestor is visited before its child.
  p.begin(4, 3, 4000, "deepest");
  // The parent links run 4, 3, 2, 1. None of these events has an end, and each still gets an
  // entry.
  p.begin(3, 2, 3000, "inner", "d3");
  p.begin(2, 1, 2000, "mid");
  p.begin(1, 0, 1000, "outer", "d1");
  testing::internal::CaptureStderr();
  std::vector<TraceEntry> entries = collectTraceEntries(*p.context);
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(findBegin(entries, 1)->name, "outer");
  EXPECT_EQ(findBegin(entries, 2)->name, "outer/mid");
  // Built from the ancestors' own names. Using the already prefixed "outer/mid" as well as "outer"
  // would give "outer/outer/mid/inner".
  EXPECT_EQ(findBegin(entries, 3)->name, "outer/mid/inner");
  // "mid" has no detail and is skipped, leaving no empty part between the slashes.
  EXPECT_EQ(findBegin(entries, 3)->detail, "d1/d3");
  // Only the two nearest ancestors are kept, so "outer" drops out here, and the warning below
  // reports it.
  EXPECT_EQ(findBegin(entries, 4)->name, "mid/inner/deepest");
  EXPECT_NE(warnings.find("PROFILING: WARNING: BeginEvent 4 'deepest' has more than 2 parents\n"), std::string::npos)
      << warnings;
}

TEST(ProfileWriterTest, InconsistentRecordsWarnAndStillWrite) {
  HandMadeProfile p;
  // No event has id 99, and the end below names a begin that does not exist.
  p.begin(1, 99, 5000, "orphan");
  p.end(42, 6000);
  testing::internal::CaptureStderr();
  std::vector<TraceEntry> entries = collectTraceEntries(*p.context);
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("PROFILING: WARNING: BeginEvent 1 'orphan' has invalid parent id 99\n"), std::string::npos);
  EXPECT_NE(warnings.find("PROFILING: WARNING: EndEvent 42 has no matching BeginEvent\n"), std::string::npos);
  const TraceEntry *orphan = findBegin(entries, 1);
  ASSERT_NE(orphan, nullptr);
  // The begin was recorded on thread 5, but without a matching end its thread, end and duration
  // stay zero.
  EXPECT_EQ(orphan->threadId, 0);
  EXPECT_EQ(orphan->end, 0);
  EXPECT_EQ(orphan->duration, 0);

  std::string json;
  llvm::raw_string_ostream os(json);
  writeTraceJSON(*p.context, os, entries);
  // Subtracting the start from the missing end would give 0 - 5000, a negative duration.
  EXPECT_EQ(json.find("\"dur\":-"), std::string::npos) << "an unmatched begin is never negative: " << json;
}

TEST(ProfileWriterTest, EntriesAreSortedByStartThenThread) {
  HandMadeProfile p;
  // Thread 3 is added after thread 5, so the order of registration and the order of thread ids
  // disagree and the test can tell which one decides.
  ThreadBuffer *other = p.addThread(3, "other");
  p.begin(1, 0, 2000, "b");
  p.end(1, 2500);
  p.begin(2, 0, 2000, "a", nullptr, NoNameTag, other);
  p.end(2, 2100, other);
  p.sample(1500, "queue", 4);
  std::vector<TraceEntry> entries = collectTraceEntries(*p.context);
  // Two begins, two ends and one sample. Ends are entries of their own, placed by their end time,
  // so the expected times are 1500, 2000, 2000, 2100 and 2500.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].kind, TraceEntry::Sample);
  EXPECT_EQ(entries[1].id, 2u); // same start, lower thread id first
  EXPECT_EQ(entries[2].id, 1u);
  EXPECT_EQ(entries[3].kind, TraceEntry::End);
  EXPECT_EQ(entries[3].threadId, 3);
  // The end entry carries the duration too: 2100 - 2000.
  EXPECT_EQ(entries[3].duration, 100);
  EXPECT_EQ(entries[4].kind, TraceEntry::End);
}

// Entries with the same start on the same thread keep the order they were
// collected in (begins, then ends, then samples, each as recorded), so the
// files are the same on every run.
TEST(ProfileWriterTest, TiesKeepTheirCollectionOrder) {
  HandMadeProfile p;
  static const char *const names[] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"};
  // The samples are recorded first but expected last, which separates the order of collection from
  // the order of recording.
  for (const char *name : names)
    p.sample(3000, name, 1);
  p.begin(1, 0, 3000, "b1");
  p.begin(2, 0, 3000, "b2");
  // A zero-length event: its end ties with everything else and must still follow both begins.
  p.end(2, 3000);
  std::vector<TraceEntry> entries = collectTraceEntries(*p.context);
  std::vector<std::string> order;
  for (const TraceEntry &e : entries)
    order.push_back(e.name);
  EXPECT_EQ(order,
            (std::vector<std::string>{"b1", "b2", "b2", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}));
  // "b2" stands twice in the list, first as the begin and then as the end; "b1" has no end and
  // appears once.
  EXPECT_EQ(entries[2].kind, TraceEntry::End);
}

// The JSON is what trace viewers load: parse it back and check every field.
TEST(ProfileWriterTest, JSONHasEventsMetadataAndVersion) {
  HandMadeProfile p;
  // In nanoseconds: "long" lasts 3000 and is written, "short" lasts 100 and is left out of the
  // JSON.
  p.context->minimumDuration = 500;
  p.begin(1, 0, 1002000, "long", "the detail");
  p.end(1, 1005000);
  p.begin(2, 0, 1003000, "short");
  p.end(2, 1003100);
  p.sample(1004000, "memory", 123);
  std::vector<TraceEntry> entries = collectTraceEntries(*p.context);
  std::string text;
  llvm::raw_string_ostream os(text);
  writeTraceJSON(*p.context, os, entries);

  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(text);
  ASSERT_TRUE(bool(parsed)) << llvm::toString(parsed.takeError());
  const llvm::json::Object &root = *parsed->getAsObject();
  const llvm::json::Array &events = *root.getArray("traceEvents");
  ASSERT_EQ(events.size(), 4u) << text; // long, the sample, process and thread metadata
  const llvm::json::Object &longEvent = *events[0].getAsObject();
  EXPECT_EQ(*longEvent.getString("ph"), "X");
  EXPECT_EQ(*longEvent.getString("name"), "long");
  EXPECT_EQ(*longEvent.getInteger("pid"), 77);
  EXPECT_EQ(*longEvent.getInteger("tid"), 5);
  // Microseconds since the base time: (1002000 - 1000000) / 1000 = 2, and the duration is 3000 /
  // 1000 = 3.
  EXPECT_DOUBLE_EQ(*longEvent.getNumber("ts"), 2.0);
  EXPECT_DOUBLE_EQ(*longEvent.getNumber("dur"), 3.0);
  EXPECT_EQ(*longEvent.getObject("args")->getString("detail"), "the detail");
  const llvm::json::Object &sample = *events[1].getAsObject();
  EXPECT_EQ(*sample.getString("ph"), "C");
  EXPECT_EQ(*sample.getObject("args")->getInteger("value"), 123);
  const llvm::json::Object &process = *events[2].getAsObject();
  EXPECT_EQ(*process.getString("ph"), "M");
  EXPECT_EQ(*process.getString("name"), "process_name");
  // The process metadata has no thread of its own and carries the process id in this field.
  EXPECT_EQ(*process.getInteger("tid"), 77);
  EXPECT_EQ(*process.getObject("args")->getString("name"), "model");
  const llvm::json::Object &thread = *events[3].getAsObject();
  EXPECT_EQ(*thread.getString("name"), "thread_name");
  EXPECT_EQ(*thread.getObject("args")->getString("name"), "worker");
  // Nanoseconds cut down to whole microseconds, so the last three digits, 789, are dropped.
  EXPECT_EQ(*root.getInteger("beginningOfTime"), 1700000000123456);
  // The array is present even though no shape was recorded, so a reader need not check for it.
  EXPECT_TRUE(root.getObject("tensorInfo")->getArray("inputShapes")->empty());
  EXPECT_EQ(*root.getObject("versionInfo")->getString("vorlant-profiling-level"), "00");
  EXPECT_EQ(*root.getObject("versionInfo")->getString("vorlant-build-type"), "production");
}

TEST(ProfileWriterTest, TextTableShowsEveryEntry) {
  HandMadeProfile p;
  p.context->minimumDuration = 1000000; // hidden from the JSON, not from the table
  p.begin(1, 0, 1002000, "step", "detail");
  p.end(1, 1005000);
  p.sample(1004000, "mem", 9);
  std::vector<TraceEntry> entries = collectTraceEntries(*p.context);
  std::string text;
  llvm::raw_string_ostream os(text);
  writeTraceText(*p.context, os, entries);
  // Times are whole microseconds since the base, so 1004000 shows as 4. A detail follows its name
  // after a slash, a sample's value directly follows its name, and the END row repeats the
  // duration beside its own time.
  EXPECT_EQ(text, "Thread   Start(us)  B/E     Dur(us)  Name/Detail\n"
                  "------  ----------  ---  ----------  ------------------------------\n"
                  "     5           2  BEG           3  step/detail\n"
                  "     5           4  SAM           0  mem9\n"
                  "     5           5  END           3  step/detail\n");
}

// Gives each test a new working directory, so that relative output names land there and leave
// nothing behind. The working directory belongs to the whole process, so these tests cannot share
// it with others running at the same time.
class ProfileFilesTest : public testing::Test {
protected:
  void SetUp() override {
    // Both calls return an error code that converts to true on failure, hence ASSERT_FALSE. The
    // directory is made under the system's temporary directory and its absolute path is stored for
    // TearDown.
    ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("profile", directory));
    ASSERT_FALSE(llvm::sys::fs::set_current_path(directory));
  }
  void TearDown() override {
    // Leaves the directory before it is removed, so the process does not stay in a deleted one.
    llvm::sys::fs::set_current_path("/");
    llvm::sys::fs::remove_directories(directory);
  }
  llvm::SmallString<128> directory;
};

TEST_F(ProfileFilesTest, AnEmptyNameWritesOutFiles) {
  HandMadeProfile p;
  p.begin(1, 0, 1001000, "x");
  p.end(1, 1002000);
  testing::internal::CaptureStderr();
  Result<void> written = writeTraceFiles("", "-");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written.ok()) << written.errorText();
  EXPECT_TRUE(llvm::sys::fs::exists("out.time-trace"));
  EXPECT_TRUE(llvm::sys::fs::exists("out.time-events.txt"));
  // The count is of entries, a begin and an end, although the JSON joins them into one event.
  EXPECT_NE(log.find("PROFILE: INFO: Writing 2 entries to JSON out.time-trace\n"), std::string::npos) << log;
  EXPECT_NE(log.find("PROFILE: INFO: Writing 2 entries to text out.time-events.txt\n"), std::string::npos);
}

// The name "-" sends both outputs to standard output, which the host still
// owns afterwards: it stays open and takes further writes.
TEST_F(ProfileFilesTest, TheNameDashWritesBothToStandardOutputAndLeavesItOpen) {
  HandMadeProfile p;
  p.begin(1, 0, 1001000, "x");
  p.end(1, 1002000);
  // Text still buffered from earlier must reach the real standard output before the descriptor is
  // redirected, or it would end up in the captured file.
  llvm::outs().flush();
  // Keeps the original standard output reachable so that it can be put back afterwards.
  int savedStdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedStdout, 0);
  int captured = ::open("stdout.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(captured, 0);
  ASSERT_EQ(::dup2(captured, STDOUT_FILENO), STDOUT_FILENO);
  ::close(captured);

  testing::internal::CaptureStderr();
  Result<void> written = writeTraceFiles("-", "-");
  std::string log = testing::internal::GetCapturedStderr();
  // These results are stored and asserted only after standard output is restored; a failing ASSERT
  // here would return with it still pointing at the file. F_GETFD returns -1 on a closed
  // descriptor.
  bool stillOpen = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
  bool laterWrite = ::write(STDOUT_FILENO, "after\n", 6) == 6;
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);

  ASSERT_TRUE(written.ok()) << written.errorText();
  EXPECT_TRUE(stillOpen);
  EXPECT_TRUE(laterWrite);
  EXPECT_NE(log.find("PROFILE: INFO: Writing 2 entries to JSON -\n"), std::string::npos) << log;
  EXPECT_NE(log.find("PROFILE: INFO: Writing 2 entries to text -\n"), std::string::npos) << log;
  EXPECT_FALSE(llvm::sys::fs::exists("-"));

  // The JSON document, then the table, then what the host wrote later.
  std::string out;
  {
    auto file = llvm::MemoryBuffer::getFile("stdout.txt");
    ASSERT_TRUE(bool(file));
    out = (*file)->getBuffer().str();
  }
  // The table's header marks where the JSON ends. The parser rejects trailing text, so only the
  // part before it is parsed.
  size_t tableAt = out.find("Thread   Start(us)");
  ASSERT_NE(tableAt, std::string::npos) << out;
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(llvm::StringRef(out).take_front(tableAt));
  ASSERT_TRUE(bool(parsed)) << llvm::toString(parsed.takeError());
  EXPECT_EQ(parsed->getAsObject()->getArray("traceEvents")->size(), 3u); // x, process and thread names
  EXPECT_NE(out.find("END           1  x\n", tableAt), std::string::npos) << out;
  // The host's write comes last, so both outputs had been flushed by the time writeTraceFiles
  // returned.
  EXPECT_EQ(llvm::StringRef(out).ends_with("after\n"), true) << out;
}

TEST_F(ProfileFilesTest, AnUnopenableFileIsAnError) {
  HandMadeProfile p;
  testing::internal::CaptureStderr();
  Result<void> written = writeTraceFiles("missing-dir/trace", "-");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(written.ok());
  // Only the start of the message is compared, up to the opening bracket, so the wording after it
  // may differ.
  EXPECT_EQ(llvm::StringRef(written.errorText()).find("could not open missing-dir/trace.time-trace("), 0u)
      << written.errorText();
  // This also shows that the writer did not create the missing directory.
  EXPECT_FALSE(llvm::sys::fs::exists("missing-dir/trace.time-events.txt"));
}

// A profiling CPU device records its tasks and writes a loadable profile
// when it is torn down.
TEST_F(ProfileFilesTest, AProfilingDeviceLeavesAProfile) {
  Corvel::CPUDeviceOptions options;
  options.numWorkers = 2;
  // Profiling is requested through the device's options here, without a context or an environment
  // variable; the name becomes the stem of both files.
  options.profileFileName = "device";
  Corvel::CPUDevice *device = Corvel::getOrCreateCPUDevice(Corvel::CPUDeviceSource::Dedicated, options, true);
  ASSERT_NE(Globals::getGlobalProfilerContext(), nullptr);
  Corvel::Profiling::recordInputShape("2x3xf32");
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i)
    device->executor->enqueue(Corvel::AsyncTask([&] {
      Corvel::Profiling::ScopedEvent inner("work");
      ran.fetch_add(1);
    }));
  // The tasks refer to the local ran, so all ten must have counted before the test moves on.
  while (ran.load() < 10)
    std::this_thread::yield();
  testing::internal::CaptureStderr();
  // Writes the files and clears the process's profiler context; the device must not be used
  // afterwards.
  device->release();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Globals::getGlobalProfilerContext(), nullptr);

  auto file = llvm::MemoryBuffer::getFile("device.time-trace");
  ASSERT_TRUE(bool(file));
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse((*file)->getBuffer());
  ASSERT_TRUE(bool(parsed)) << llvm::toString(parsed.takeError());
  int tasks = 0, nested = 0, threads = 0;
  for (const llvm::json::Value &event : *parsed->getAsObject()->getArray("traceEvents")) {
    const llvm::json::Object &e = *event.getAsObject();
    llvm::StringRef name = *e.getString("name");
    // The comparison is with the whole name, so "task/work" does not count as "task".
    tasks += name == "task";
    nested += name == "task/work";
    threads += name == "thread_name";
  }
  EXPECT_EQ(tasks, 10);
  EXPECT_EQ(nested, 10);
  EXPECT_GE(threads, 1);
  EXPECT_EQ((*parsed->getAsObject()->getObject("tensorInfo")->getArray("inputShapes"))[0], "2x3xf32");
  EXPECT_TRUE(llvm::sys::fs::exists("device.time-events.txt"));
}

} // namespace

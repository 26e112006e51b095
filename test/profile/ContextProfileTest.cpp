//===- test/profile/ContextProfileTest.cpp - A host's profile end to end --===//
//
// A host creates the context with CPU-device options while
// VORLANT_PROFILE_FILENAME is set; the device records its tasks, and
// releasing the context writes the profile. Each run is a forked child (the
// context and the device are process state); the parent parses the JSON.
//
//===----------------------------------------------------------------------===//
#include "init/Context.h"
#include "init/ContextStartup.h"
#include "init/ProfileWriter.h"
#include "platform/corvel/Profiler.h"
#include "platform/globals/NexoGlobals.h"
#include "platform/globals/ProfilerContext.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/JSON.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <unistd.h>

using namespace Q;

namespace {

// Profiles a host in a child process and checks from the parent what it left behind: its exit
// code, its stderr and the files in a temporary directory. One test drives the full path from
// context creation through the CPU device's tasks to release, one starts the profiler directly to
// look at its thread bookkeeping, and one checks that an empty file name turns nothing on. A child
// reports a failed step through its own non-zero exit code, since the parent cannot see its
// memory.
constexpr int Tasks = 12;
// Each task sleeps this many microseconds inside its step event, which gives the parent a lower
// bound for the recorded durations.
constexpr int StepMicros = 2000;

/// End events recorded so far, read as the writer reads them.
uint64_t endRecords() {
  // The pointer is used unchecked, so call this only between the creation of the profiler context
  // and its release.
  ProfilingDetail::GlobalProfilerContext *profile = Globals::getGlobalProfilerContext();
  pthread_mutex_lock(&profile->mutex);
  uint64_t ends = 0;
  for (ProfilingDetail::ThreadBuffer *buffer : profile->threadBuffers)
    ends += buffer->ends.total;
  pthread_mutex_unlock(&profile->mutex);
  return ends;
}

/// Creates the context, runs the tasks on its CPU device and releases it.
int runProfiledHost() {
  // The exit code tells which stage failed: 2 for creating the context, 3 for a context without a
  // CPU device, 4 for a profiler context that outlives the release.
  Init::Options options;
  options.cpuDeviceOptions.emplace();
  options.cpuDeviceOptions->numWorkers = 3;
  options.cpuDeviceOptions->threadNamePrefix = "Qvoz Thread";
  Result<Context *> context = Init::createContext("profile-test", options, "");
  if (!context.ok())
    return 2;
  Corvel::CPUDevice *device = context.value()->getValue<Corvel::CPUDevice>();
  if (!device)
    return 3;
  Corvel::Profiling::recordInputShape("2x3xf32");
  std::atomic<int> done{0};
  for (int i = 0; i < Tasks; ++i)
    device->executor->enqueue(Corvel::AsyncTask([&] {
      // Opened while the device's own "task" event is running, so the profile lists it as
      // "task/step".
      Corvel::Profiling::ScopedEvent step("step", "layer");
      ::usleep(StepMicros);
      done.fetch_add(1);
    }));
  // The tasks hold a reference to done, so this function must not return before they have run. The
  // count rises inside the step's scope, so reaching 12 does not yet mean the events have ended;
  // the next loop waits for 24 end records, giving up after about ten seconds.
  while (done.load() < Tasks)
    std::this_thread::yield();
  // Every task and step event is closed before the device stops.
  for (int waited = 0; endRecords() < 2 * Tasks && waited < 10000; ++waited)
    ::usleep(1000);
  context.value()->release();
  return Globals::getGlobalProfilerContext() == nullptr ? 0 : 4;
}

TEST(ContextProfile, ReleasingTheContextWritesALoadableProfile) {
  TestSupport::TempDir dir;
  std::string base = dir / "run";
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    ::setenv("VORLANT_PROFILE_FILENAME", base.c_str(), 1);
    return runProfiledHost();
  });
  // Fatal, because without a successful child there are no files worth parsing.
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("PROFILE: INFO: Writing "), std::string::npos) << outcome.err;

  std::string text = TestSupport::readWholeFile(base + ".time-trace");
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(text);
  ASSERT_TRUE(bool(parsed)) << llvm::toString(parsed.takeError()) << "\n" << text;
  const llvm::json::Object &root = *parsed->getAsObject();
  int tasks = 0, steps = 0, counters = 0, threadNames = 0, processNames = 0;
  // Starts above any real duration, so the first event seen replaces it.
  double shortestTask = 1e18, shortestStep = 1e18;
  std::set<int64_t> pids;
  for (const llvm::json::Value &value : *root.getArray("traceEvents")) {
    const llvm::json::Object &event = *value.getAsObject();
    llvm::StringRef name = *event.getString("name");
    llvm::StringRef phase = *event.getString("ph");
    pids.insert(*event.getInteger("pid"));
    // In the trace-event format "X" is a complete event with start and duration, "C" a counter
    // sample and "M" metadata. A begin and its end therefore become one "X" event.
    if (phase == "X") {
      double duration = *event.getNumber("dur");
      EXPECT_GE(duration, 0.0) << name.str();
      EXPECT_GE(*event.getNumber("ts"), 0.0);
      if (name == "task") {
        ++tasks;
        shortestTask = std::min(shortestTask, duration);
      } else if (name == "task/step") {
        ++steps;
        shortestStep = std::min(shortestStep, duration);
        EXPECT_EQ(*event.getObject("args")->getString("detail"), "layer");
      }
    } else if (phase == "C") {
      EXPECT_EQ(name, "queued tasks");
      EXPECT_TRUE(event.getObject("args")->getInteger("value").has_value());
      ++counters;
    } else if (phase == "M") {
      threadNames += name == "thread_name";
      processNames += name == "process_name";
    }
  }
  EXPECT_EQ(tasks, Tasks);
  EXPECT_EQ(steps, Tasks);
  EXPECT_EQ(counters, Tasks) << "one queue sample per task";
  EXPECT_EQ(processNames, 1);
  EXPECT_EQ(pids.size(), 1u) << "one process";
  // Which of the three workers pick up tasks depends on scheduling, so only a lower bound holds on
  // every run.
  EXPECT_GE(threadNames, 1);
  EXPECT_GE(shortestStep, StepMicros * 1.0);
  // Each task encloses its step and lasts at least as long, so the shortest task cannot be shorter
  // than the shortest step.
  EXPECT_GE(shortestTask, shortestStep);
  EXPECT_EQ(*(*root.getObject("tensorInfo")->getArray("inputShapes"))[0].getAsString(), "2x3xf32");
  EXPECT_TRUE(root.getInteger("beginningOfTime").has_value());

  std::string table = TestSupport::readWholeFile(base + ".time-events.txt");
  // Searching backwards from position 0 can match only at the start, so this checks that the table
  // begins with its header.
  EXPECT_EQ(table.rfind("Thread   Start(us)  B/E     Dur(us)  Name/Detail\n", 0), 0u) << table;
  size_t begins = 0;
  for (size_t at = table.find("BEG  "); at != std::string::npos; at = table.find("BEG  ", at + 1))
    ++begins;
  // The table has one BEG row per task and one per step, 12 + 12 = 24.
  EXPECT_EQ(begins, size_t(2 * Tasks));
}

// A recording thread that ends before the profile is written takes its word
// out of the context, so releasing the context never writes into the ended
// thread's storage; its events stay in the profile.
TEST(ContextProfile, AnEndedThreadLeavesItsEventsButNotItsWord) {
  TestSupport::TempDir dir;
  std::string base = dir / "threads";
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    Corvel::Profiling::startProfiling();
    ProfilingDetail::GlobalProfilerContext *profile = Globals::getGlobalProfilerContext();
    {
      Corvel::Profiling::ScopedEvent event("main");
    }
    // Taken after the main thread has recorded an event, so its own word is already part of the
    // baseline.
    uint32_t words = profile->registeredWords.count;
    for (int i = 0; i < 4; ++i)
      std::thread([] { Corvel::Profiling::ScopedEvent event("short-lived"); }).join();
    // Each thread was joined before the next began, so all four have ended here. Their words are
    // gone, but their buffers remain: one for the main thread and four others make 5.
    if (profile->registeredWords.count != words || profile->threadBuffers.size() != 5)
      return 1;
    testing::internal::CaptureStderr();
    Result<void> written = Init::writeTraceFiles(base, "-");
    testing::internal::GetCapturedStderr();
    // Comes after the writing, which still needs the ended threads' buffers.
    Init::releaseGlobalProfilerContext();
    return written.ok() ? 0 : 2;
  });
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  std::string text = TestSupport::readWholeFile(base + ".time-trace");
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(text);
  ASSERT_TRUE(bool(parsed)) << llvm::toString(parsed.takeError());
  int shortLived = 0;
  for (const llvm::json::Value &value : *parsed->getAsObject()->getArray("traceEvents"))
    shortLived += *value.getAsObject()->getString("name") == "short-lived";
  EXPECT_EQ(shortLived, 4);
}

// An empty VORLANT_PROFILE_FILENAME leaves the options as they are: no
// profiling, no files.
TEST(ContextProfile, AnEmptyProfileNameProfilesNothing) {
  TestSupport::TempDir dir;
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    ::setenv("VORLANT_PROFILE_FILENAME", "", 1);
    // A file written under a relative name would land in the temporary directory, where the
    // parent's check for an empty directory finds it.
    if (::chdir(dir.path.c_str()) != 0)
      return 5;
    Init::Options options;
    options.cpuDeviceOptions.emplace();
    Result<Context *> context = Init::createContext("profile-test", options, "");
    if (!context.ok())
      return 2;
    // Must be read before the release, which could clear the context and hide that profiling had
    // been on.
    bool profiling = Globals::getGlobalProfilerContext() != nullptr;
    context.value()->release();
    return profiling ? 1 : 0;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.err.find("PROFILE:"), std::string::npos);
  std::error_code error;
  // A default-constructed directory_iterator is the end iterator, so equality means there is no
  // entry.
  EXPECT_EQ(llvm::sys::fs::directory_iterator(dir.path, error), llvm::sys::fs::directory_iterator());
}

} // namespace

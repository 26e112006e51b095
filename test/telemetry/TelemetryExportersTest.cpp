//===- test/telemetry/TelemetryExportersTest.cpp - The asynchronous and file exporters -===//
#include "init/TelemetryExporters.h"
#include "init/Config.h"
#include "init/TelemetryContext.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/TestSupport.h"

#include "platform/otel/OtlpHttpExporters.h"

#include "llvm/ADT/StringExtras.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace Q;
using namespace Q::Telemetry;
using otel::sdk::ExportResult;
#ifndef __has_feature
// Compilers without Clang's __has_feature would fail to parse the sanitizer check further down,
// since an undefined name followed by parentheses is an error in #if; answering 0 means no such
// feature.
#define __has_feature(x) 0
#endif

using Records = otel::Span<std::unique_ptr<otel::sdk::Recordable>>;

namespace {

/// A network exporter whose exports wait until the test opens the gate.
class GatedExporter final : public otel::sdk::LogRecordExporter {
public:
  // Shared by the test and the exporter through a shared_ptr, so it stays valid for an export
  // thread that is still blocked after the exporter is gone. The mutex guards both open and
  // exports.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int exports = 0;
    // Opening is one-way: exports already waiting wake up, and later ones find the predicate true
    // and pass straight through.
    void release() {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      opened.notify_all();
    }
  };
  explicit GatedExporter(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
  std::unique_ptr<otel::sdk::Recordable> MakeRecordable() noexcept override {
    return std::make_unique<otel::sdk::ReadWriteLogRecord>();
  }
  // Waits with no timeout and counts only after the gate has opened, so exports is the number of
  // finished exports, not of started ones. A test that never releases the gate leaves these calls
  // blocked.
  ExportResult Export(Records) noexcept override {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
    ++gate->exports;
    return ExportResult::Success;
  }
  // Returns at once even while exports are blocked, so any waiting a test measures comes from the
  // asynchronous exporter around this one.
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }

private:
  std::shared_ptr<Gate> gate;
};

// The exporter under test makes the record itself, so the record has the type its Export expects.
// The batch is a span over this one local pointer, which ends with the call.
ExportResult exportOne(otel::sdk::LogRecordExporter &exporter, llvm::StringRef marker = "") {
  std::unique_ptr<otel::sdk::Recordable> record = exporter.MakeRecordable();
  record->SetSeverity(otel::Severity::Info);
  if (!marker.empty())
    record->SetAttribute("marker", std::string_view(marker));
  return exporter.Export(Records(&record, 1));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(AsyncLogRecordExporter, FlushAndDestructionWaitOnlyAsLongAsAsked) {
  auto gate = std::make_shared<GatedExporter::Gate>();
  // Taken before the exporter is destroyed, so the test can still look at the pending exports
  // afterwards.
  std::shared_ptr<AsyncLogRecordExporter::SharedState> state;
  auto exporter = std::make_unique<AsyncLogRecordExporter>(std::make_unique<GatedExporter>(gate));
  state = exporter->sharedState();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(exportOne(*exporter), ExportResult::Success);
  auto start = std::chrono::steady_clock::now();
  // The gate is closed, so none of the three exports can finish and the flush has to give up after
  // 200000 microseconds, which is 0.2 s. The bounds below accept 0.19 s to 1 s: it really waited,
  // but not much longer than asked.
  EXPECT_FALSE(exporter->ForceFlush(std::chrono::microseconds(200000)));
  double flushed = secondsSince(start);
  EXPECT_GE(flushed, 0.19);
  EXPECT_LT(flushed, 1.0);
  // The destructor waits the flush's timeout again, not the initial 5 s.
  start = std::chrono::steady_clock::now();
  exporter.reset();
  double destroyed = secondsSince(start);
  EXPECT_GE(destroyed, 0.19);
  EXPECT_LT(destroyed, 1.0);
  // The export threads still hold the state of the destroyed exporter.
  {
    // Export threads share this state, so the count is read under its mutex. The lock's scope ends
    // before the gate opens and the test waits for those threads.
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_EQ(state->pendingCount, 3u);
  }
  gate->release();
  EXPECT_TRUE(state->waitForPendingExports(10000000));
  // The wait above covers the three threads left behind by the destroyed exporter; their batches
  // were delayed, not lost.
  std::lock_guard<std::mutex> lock(gate->mutex);
  EXPECT_EQ(gate->exports, 3);
}

TEST(AsyncLogRecordExporter, ABurstBeyondTheThreadLimitIsDroppedWithoutWaiting) {
  auto gate = std::make_shared<GatedExporter::Gate>();
  AsyncLogRecordExporter exporter(std::make_unique<GatedExporter>(gate));
  // With the gate closed no export finishes, so each accepted batch keeps its slot. The first
  // limit calls succeed and the remaining five find no slot, which gives exactly five drops.
  const uint64_t limit = AsyncLogRecordExporter::MaxExportThreads;
  auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (uint64_t i = 0; i < limit + 5; ++i)
    accepted += exportOne(exporter) == ExportResult::Success;
  EXPECT_LT(secondsSince(start), 2.0); // nobody waited for the gate
  EXPECT_EQ(accepted, int(limit));
  EXPECT_EQ(exporter.droppedBatches(), 5u);

  // The accepted batches can now finish. The flush must come before the next export, or that one
  // could still find every slot taken.
  gate->release();
  EXPECT_TRUE(exporter.ForceFlush(std::chrono::seconds(10)));
  // Slots are free again.
  EXPECT_EQ(exportOne(exporter), ExportResult::Success);
  EXPECT_TRUE(exporter.ForceFlush(std::chrono::seconds(10)));
  EXPECT_EQ(exporter.droppedBatches(), 5u);
  std::lock_guard<std::mutex> lock(gate->mutex);
  // The limit batches of the burst plus the one sent after it. The five dropped batches were not
  // queued for later, or they would be counted here too.
  EXPECT_EQ(gate->exports, int(limit) + 1);
}

TEST(AsyncLogRecordExporter, ManyEmittersAccountForEveryBatch) {
  auto gate = std::make_shared<GatedExporter::Gate>();
  // Opened before any export, so batches finish quickly. Drops are still possible when four
  // emitters outrun the export threads, so the test checks the sum and not a fixed number of
  // successes.
  gate->release();
  AsyncLogRecordExporter exporter(std::make_unique<GatedExporter>(gate));
  std::vector<std::thread> emitters;
  // Four threads add to it at once; a plain int would be a data race.
  std::atomic<int> accepted{0};
  for (int t = 0; t < 4; ++t)
    emitters.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        accepted += exportOne(exporter) == ExportResult::Success;
    });
  for (std::thread &emitter : emitters)
    emitter.join();
  EXPECT_TRUE(exporter.ForceFlush(std::chrono::seconds(20)));
  std::lock_guard<std::mutex> lock(gate->mutex);
  // The emitters are joined and the flush has succeeded, so both counts are final. Each batch is
  // either exported or counted as dropped: 4 emitters times 200 batches make 800.
  EXPECT_EQ(gate->exports, accepted.load());
  EXPECT_EQ(uint64_t(accepted.load()) + exporter.droppedBatches(), 800u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !__has_feature(address_sanitizer) &&            \
    !__has_feature(thread_sanitizer)
// Runs in a child because the address space limit applies to the whole process. Sanitizer builds
// are left out, as their runtimes reserve very large address ranges. The return codes 10 to 14
// tell which step failed.
TEST(AsyncLogRecordExporter, ABatchWhoseThreadCannotStartIsDropped) {
  // A child whose address space cannot hold another thread's stack.
  TestSupport::Outcome outcome = TestSupport::runInChild([] {
    auto gate = std::make_shared<GatedExporter::Gate>();
    gate->release();
    AsyncLogRecordExporter exporter(std::make_unique<GatedExporter>(gate));
    // Made before the limit is lowered, so that only the export itself runs short of address
    // space.
    std::unique_ptr<otel::sdk::Recordable> record = exporter.MakeRecordable();
    long pages = 0;
    // The first number in statm is the process's total virtual size in pages, the same quantity
    // that RLIMIT_AS limits.
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1)
        pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0)
      return 10;
    rlimit original;
    getrlimit(RLIMIT_AS, &original);
    rlimit tight = original;
    // The present size plus 2 MiB. With 50000 pages of 4096 bytes that is 204800000 + 2097152 =
    // 206897152 bytes: enough for small allocations, but not for a thread stack of the usual 8
    // MiB. Only the soft limit changes, so it can be raised again without privileges.
    tight.rlim_cur = rlim_t(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(2) << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0)
      return 11;
    ExportResult result = exporter.Export(Records(&record, 1));
    // Restored before anything is checked, so the export below can start its thread.
    setrlimit(RLIMIT_AS, &original);
    if (result != ExportResult::Failure || exporter.droppedBatches() != 1)
      return 12;
    // A failed start must not use up a slot or leave a pending export behind; otherwise this flush
    // would time out.
    if (exportOne(exporter) != ExportResult::Success || !exporter.ForceFlush(std::chrono::seconds(10)))
      return 13;
    return exporter.droppedBatches() == 1 ? 0 : 14;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
}
#endif

/// The "{ ... }" blocks of a rendered log file.
std::vector<std::string> blocks(const std::string &text) {
  std::vector<std::string> found;
  llvm::SmallVector<llvm::StringRef> parts;
  // Splits at each closing brace that stands on its own line, without a limit, and drops the empty
  // piece after the last one. "{\na\n}\n{\nb\n}\n" gives "{\na" and "{\nb": a whole record starts
  // with "{\n" and has lost its closing brace.
  llvm::StringRef(text).split(parts, "\n}\n", -1, false);
  for (llvm::StringRef part : parts)
    found.push_back(part.str());
  return found;
}

TEST(FileExporters, EachAppendWritesExactlyTheNewText) {
  TestSupport::TempDir dir;
  std::string path = dir / "logs.txt";
  FileLogRecordExporter exporter(path);
  // The long record goes first, so that any of its text left over in a reused buffer would show up
  // in the short one.
  EXPECT_EQ(exportOne(exporter, std::string(2000, 'L')), ExportResult::Success);
  EXPECT_EQ(exportOne(exporter, "short"), ExportResult::Success);
  std::vector<std::string> written = blocks(TestSupport::readWholeFile(path));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find(std::string(2000, 'L')), std::string::npos);
  // Searching backwards from position 0 can only match at the start, so this is a starts-with
  // test.
  EXPECT_EQ(written[1].rfind("{\n", 0), 0u);
  EXPECT_NE(written[1].find("marker: short"), std::string::npos);
  EXPECT_EQ(written[1].find('L'), std::string::npos) << written[1];
}

TEST(FileExporters, NothingToRenderLeavesTheFileAndItsLockAlone) {
  TestSupport::TempDir dir;
  std::string path = dir / "logs.txt";
  FileLogRecordExporter exporter(path);
  // An empty batch succeeds without creating the log file or the lock file beside it.
  EXPECT_EQ(exporter.Export(Records()), ExportResult::Success);
  EXPECT_FALSE(llvm::sys::fs::exists(path));
  EXPECT_FALSE(llvm::sys::fs::exists(path + ".lock"));

  FileLogRecordExporter unnamed("");
  EXPECT_EQ(exportOne(unnamed, "x"), ExportResult::Success);
  FileMetricExporter unnamedMetrics("");
  EXPECT_EQ(unnamedMetrics.Export(otel::sdk::ResourceMetrics()), ExportResult::Success);
}

TEST(FileExporters, FailingAppendsKeepABoundedTailAndDeliverItLater) {
  TestSupport::TempDir dir;
  std::string path = dir / "not-yet/logs.txt"; // the folder is missing: appends fail
  FileLogRecordExporter exporter(path);
  const std::string filler(100000, 'f');
  const int records = 60; // about 6 MB of text
  for (int i = 0; i < records; ++i)
    EXPECT_EQ(exportOne(exporter, "record-" + std::to_string(i) + "-" + filler), ExportResult::Failure);
  EXPECT_LE(exporter.retainedBytes(), PendingFileText::MaxRetainedBytes);
  // The tail must also be nearly full. Whole records of a little over 100000 bytes are dropped, so
  // the space left under the budget should stay below two of them.
  EXPECT_GT(exporter.retainedBytes(), PendingFileText::MaxRetainedBytes - 200000);

  llvm::sys::fs::create_directories(dir / "not-yet");
  // One working append is enough: it writes the retained tail first and then this record, and
  // leaves nothing retained.
  EXPECT_EQ(exportOne(exporter, "record-last"), ExportResult::Success);
  EXPECT_EQ(exporter.retainedBytes(), 0u);
  std::vector<std::string> written = blocks(TestSupport::readWholeFile(path));
  // Some records were dropped, so fewer than 60 arrive, yet a good part of the 6 MB must have
  // survived.
  ASSERT_GE(written.size(), 30u);
  EXPECT_LT(written.size(), size_t(records));
  // Whole records, the newest ones, in order.
  EXPECT_NE(written.back().find("marker: record-last"), std::string::npos);
  EXPECT_NE(written[written.size() - 2].find("marker: record-" + std::to_string(records - 1) + "-"), std::string::npos);
  EXPECT_EQ(written.front().find("marker: record-0-"), std::string::npos);
  for (const std::string &block : written)
    EXPECT_EQ(block.rfind("{\n", 0), 0u);
}

TEST(FileExporters, TwoProcessesNeverInterleaveRecords) {
  TestSupport::TempDir dir;
  std::string path = dir / "shared.txt";
  const int perProcess = 150;
  auto writer = [&](int process) {
    // The process number is copied because the parameter is gone once writer returns. The path is
    // captured by reference and outlives both children.
    return [&, process] {
      FileLogRecordExporter exporter(path);
      for (int i = 0; i < perProcess; ++i)
        if (exportOne(exporter, "p" + std::to_string(process) + "-" + std::to_string(i) + "-" +
                                    std::string(3000, char('a' + process))) != ExportResult::Success)
          return 1;
      return 0;
    };
  };
  // Both children are created before either is waited for, so their appends can overlap.
  TestSupport::Child first(writer(0)), second(writer(1));
  EXPECT_EQ(first.wait().exitCode, 0);
  EXPECT_EQ(second.wait().exitCode, 0);
  std::vector<std::string> written = blocks(TestSupport::readWholeFile(path));
  ASSERT_EQ(written.size(), size_t(2 * perProcess));
  // The next record number expected from each process. The two sequences may mix in any order, but
  // each must count up without gaps.
  int next[2] = {0, 0};
  for (const std::string &block : written) {
    ASSERT_EQ(block.rfind("{\n", 0), 0u);
    size_t at = block.find("marker: p");
    ASSERT_NE(at, std::string::npos);
    // "marker: p" is nine characters long, so the digit after it is the process number. It is
    // checked before it is used as an index into next.
    int process = block[at + 9] - '0';
    ASSERT_TRUE(process == 0 || process == 1);
    // Each process's records arrive whole and in its own order.
    EXPECT_NE(block.find("marker: p" + std::to_string(process) + "-" + std::to_string(next[process]) + "-" +
                         std::string(3000, char('a' + process))),
              std::string::npos);
    ++next[process];
  }
}

TEST(FileExporters, MetricsReachTheFileThroughAReader) {
  TestSupport::TempDir dir;
  std::string path = dir / "metrics.txt";
  otel::sdk::MeterProvider provider;
  otel::sdk::PeriodicExportingMetricReaderOptions options;
  // Ten minutes, so the periodic export does not fire during the test and the file is written by
  // the ForceFlush below.
  options.exportInterval = std::chrono::milliseconds(600000);
  options.exportTimeout = std::chrono::milliseconds(1000);
  provider.AddMetricReader(
      std::make_shared<otel::sdk::PeriodicExportingMetricReader>(std::make_unique<FileMetricExporter>(path), options));
  provider.GetMeter("vorlant")->CreateUInt64Counter("files.written")->Add(3);
  EXPECT_TRUE(provider.ForceFlush(std::chrono::seconds(5)));
  std::string text = TestSupport::readWholeFile(path);
  EXPECT_NE(text.find("instrument name\t: files.written"), std::string::npos) << text;
  EXPECT_NE(text.find("value\t\t: 3"), std::string::npos) << text;
}

// One export larger than the retained-bytes budget is still the newest:
// it is written whole, or kept whole while appends fail (what is older goes).
TEST(FileExporters, AnExportAboveTheBudgetIsKeptWhole) {
  TestSupport::TempDir dir;
  const std::string huge = "huge-" + std::string(PendingFileText::MaxRetainedBytes + 1000, 'h');
  std::string path = dir / "logs.txt";
  FileLogRecordExporter writable(path);
  EXPECT_EQ(exportOne(writable, huge), ExportResult::Success);
  EXPECT_EQ(writable.retainedBytes(), 0u);
  // The newline right after the marker shows that the value was not cut short.
  EXPECT_NE(TestSupport::readWholeFile(path).find("marker: " + huge + "\n"), std::string::npos);

  FileLogRecordExporter failing(dir / "missing/logs.txt");
  EXPECT_EQ(exportOne(failing, "small"), ExportResult::Failure);
  size_t small = failing.retainedBytes();
  EXPECT_GT(small, 0u);
  EXPECT_EQ(exportOne(failing, huge), ExportResult::Failure);
  // Say the fields around a marker take e bytes. The small record is then e + 5 bytes and the huge
  // one e + H. Keeping only the huge one gives e + H, above H and below H + e + 5; keeping both
  // would give H + 2e + 5 and fail the second check.
  EXPECT_GT(failing.retainedBytes(), huge.size());
  EXPECT_LT(failing.retainedBytes(), huge.size() + small);
}

// The files carry the machine's and the user's identifiers: a new one is
// readable by its owner only, whatever the umask.
TEST(FileExporters, NewFilesAreReadableByTheirOwnerOnly) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    TestSupport::TempDir dir;
    // The umask belongs to the whole process, so the old one is put back, but only after both
    // files exist: the logs file is created by the export, the metrics file by the flush.
    mode_t previous = ::umask(mask);
    FileLogRecordExporter logs(dir / "logs.txt");
    EXPECT_EQ(exportOne(logs, "x"), ExportResult::Success);
    otel::sdk::MeterProvider provider;
    provider.AddMetricReader(std::make_shared<otel::sdk::PeriodicExportingMetricReader>(
        std::make_unique<FileMetricExporter>(dir / "metrics.txt"), otel::sdk::PeriodicExportingMetricReaderOptions()));
    provider.GetMeter("vorlant")->CreateUInt64Counter("files.written")->Add(1);
    EXPECT_TRUE(provider.ForceFlush(std::chrono::seconds(5)));
    ::umask(previous);
    for (const char *name : {"logs.txt", "metrics.txt"}) {
      struct stat status;
      ASSERT_EQ(::stat((dir / name).c_str(), &status), 0) << name;
      // A umask can only remove permission bits. With umask 0 nothing is removed, so 0600 must
      // come from the mode the exporter asks for; 022 and 077 take nothing away from 0600.
      EXPECT_EQ(status.st_mode & 0777, 0600u) << name << " with umask " << mask;
    }
  }
}

// A path that is not a regular file is refused at once, with one warning
// naming it; nothing waits for a FIFO's reader.
TEST(FileExporters, APathThatIsNotARegularFileIsRefusedWithOneWarning) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
  };
  // The device case is a symbolic link to /dev/null, so the check has to look at what the path
  // leads to and not at the link itself.
  const Case cases[] = {
      {"fifo", [](const std::string &path) { ::mkfifo(path.c_str(), 0600); }},
      {"directory", [](const std::string &path) { llvm::sys::fs::create_directories(path); }},
      {"device", [](const std::string &path) { llvm::sys::fs::create_link("/dev/null", path); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    std::string logs = dir / "logs", metrics = dir / "metrics";
    c.make(logs);
    c.make(metrics);
    // A child, so that its error output can be compared as a whole and the alarm cannot end the
    // test program.
    TestSupport::Outcome outcome = TestSupport::runInChild([&] {
      ::alarm(20); // a blocked export ends the child here
      FileLogRecordExporter exporter(logs);
      for (int i = 0; i < 3; ++i)
        if (exportOne(exporter, "refused") != ExportResult::Failure)
          return 1;
      // The same through a telemetry context: its start-up event goes to
      // the logs file, its release flushes a metric to the metrics file.
      ::unsetenv("VORLANT_TELEMETRY_ENABLED");
      Config config;
      config.set("telemetry.enabled", "1");
      config.set("telemetry.exporters.logs.file_path", logs);
      config.set("telemetry.exporters.metrics.file_path", metrics);
      {
        // The inner scope destroys the context, and with it flushes the metric, before the child
        // returns.
        Telemetry::TelemetryContext context(config, "file-test", "");
        context.meter->CreateUInt64Counter("refused.records")->Add(1);
      }
      return 0;
    });
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    auto warning = [](const std::string &path) {
      return "Warning: telemetry file " + path + " is not a regular file; nothing is written to it.\n";
    };
    // One warning per exporter, not per path or per export: the logs path is named once by the
    // exporter that failed three times and once by the context's own exporter, then the metrics
    // path once. Comparing the whole text also rules out any other output.
    EXPECT_EQ(outcome.err, warning(logs) + warning(logs) + warning(metrics));
  }
}

// What the OTLP/HTTP exporters send: a binary protobuf POST to the path of
// their signal, holding the records, their attributes and the resource. A
// 2xx answer is a success, anything else a failure.
TEST(OtlpHttpExporters, SendProtobufToTheirPathAndTakeOnly2xxAsSuccess) {
  struct Case {
    int status;
    ExportResult expected;
  };
  // 299 and 300 sit on either side of the upper edge of the 2xx range.
  const Case cases[] = {{200, ExportResult::Success},
                        {299, ExportResult::Success},
                        {300, ExportResult::Failure},
                        {404, ExportResult::Failure},
                        {500, ExportResult::Failure}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    // A new server for each status, declared before the provider so that it is still there while
    // the provider is destroyed.
    TestSupport::LoopbackHttpServer server(c.status);
    otel::otlp::OtlpHttpLogRecordExporter logs({server.url() + "/v1/logs", std::chrono::seconds(5)});
    EXPECT_EQ(exportOne(logs, "value-42"), c.expected);

    otel::sdk::MeterProvider provider(std::make_unique<otel::sdk::ViewRegistry>(),
                                      otel::Resource::Create({{"host.kind", std::string("loopback")}}));
    provider.AddMetricReader(std::make_shared<otel::sdk::PeriodicExportingMetricReader>(
        std::make_unique<otel::otlp::OtlpHttpMetricExporter>(
            otel::otlp::OtlpHttpExporterOptions{server.url() + "/v1/metrics", std::chrono::seconds(5)}),
        otel::sdk::PeriodicExportingMetricReaderOptions()));
    provider.GetMeter("vorlant")->CreateUInt64Counter("exports.sent")->Add(7);
    // The collector's answer reaches the caller of the flush: a rejected metric export makes
    // ForceFlush return false.
    EXPECT_EQ(provider.ForceFlush(std::chrono::seconds(5)), c.expected == ExportResult::Success);

    std::vector<TestSupport::HttpRequest> requests = server.waitForRequests(2, std::chrono::seconds(10));
    // The log export has returned before the metric flush starts, so the first request is the logs
    // one and the second the metrics one.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestLine, "POST /v1/logs HTTP/1.1");
    EXPECT_EQ(requests[1].requestLine, "POST /v1/metrics HTTP/1.1");
    for (const TestSupport::HttpRequest &request : requests)
      EXPECT_NE(request.headers.find("Content-Type: application/x-protobuf\r\n"), std::string::npos) << request.headers;
    // Protobuf stores strings as their plain bytes, so a substring search finds them without
    // decoding the body.
    for (const char *text : {"marker", "value-42"})
      EXPECT_NE(requests[0].body.find(text), std::string::npos) << text;
    for (const char *text : {"exports.sent", "vorlant", "host.kind", "loopback"})
      EXPECT_NE(requests[1].body.find(text), std::string::npos) << text;
  }
}

// An endpoint under ".invalid" names no collector: nothing is sent, no
// resolver is asked, and the export is no failure to warn about.
TEST(OtlpHttpExporters, AnEndpointUnderInvalidSendsNothing) {
  // The second address has capitals, a trailing root dot and no port, so the host must be
  // recognised whatever its case and with or without that dot.
  for (const char *url : {"https://collector.telemetry.invalid:443/v1/logs", "http://INVALID./v1/logs"}) {
    otel::otlp::OtlpHttpLogRecordExporter logs({url, std::chrono::seconds(5)});
    EXPECT_EQ(exportOne(logs, "nowhere"), ExportResult::Success) << url;
  }
  // Any other address is sent to: nothing listens on this one.
  otel::otlp::OtlpHttpLogRecordExporter near({"http://127.0.0.1:9/v1/logs", std::chrono::seconds(5)});
  // The failed connection is reported as a failure, so the successes above come from the address
  // and not from errors being ignored.
  EXPECT_EQ(exportOne(near, "somewhere"), ExportResult::Failure);
}

} // namespace

//===- test/telemetry/TelemetryExportersTest.cpp - The asynchronous and file exporters -===//
#include "init/TelemetryExporters.h"
#include "test/support/TestSupport.h"

#include "llvm/ADT/StringExtras.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace Q;
using namespace Q::Telemetry;
using otel::sdk::ExportResult;
#ifndef __has_feature
#define __has_feature(x) 0
#endif

using Records = otel::Span<std::unique_ptr<otel::sdk::Recordable>>;

namespace {

/// A network exporter whose exports wait until the test opens the gate.
class GatedExporter final : public otel::sdk::LogRecordExporter {
public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int exports = 0;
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
  ExportResult Export(Records) noexcept override {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
    ++gate->exports;
    return ExportResult::Success;
  }
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }

private:
  std::shared_ptr<Gate> gate;
};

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
  std::shared_ptr<AsyncLogRecordExporter::SharedState> state;
  auto exporter = std::make_unique<AsyncLogRecordExporter>(std::make_unique<GatedExporter>(gate));
  state = exporter->sharedState();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(exportOne(*exporter), ExportResult::Success);
  auto start = std::chrono::steady_clock::now();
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
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_EQ(state->pendingCount, 3u);
  }
  gate->release();
  EXPECT_TRUE(state->waitForPendingExports(10000000));
  std::lock_guard<std::mutex> lock(gate->mutex);
  EXPECT_EQ(gate->exports, 3);
}

TEST(AsyncLogRecordExporter, ABurstBeyondTheThreadLimitIsDroppedWithoutWaiting) {
  auto gate = std::make_shared<GatedExporter::Gate>();
  AsyncLogRecordExporter exporter(std::make_unique<GatedExporter>(gate));
  const uint64_t limit = AsyncLogRecordExporter::MaxExportThreads;
  auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (uint64_t i = 0; i < limit + 5; ++i)
    accepted += exportOne(exporter) == ExportResult::Success;
  EXPECT_LT(secondsSince(start), 2.0); // nobody waited for the gate
  EXPECT_EQ(accepted, int(limit));
  EXPECT_EQ(exporter.droppedBatches(), 5u);

  gate->release();
  EXPECT_TRUE(exporter.ForceFlush(std::chrono::seconds(10)));
  // Slots are free again.
  EXPECT_EQ(exportOne(exporter), ExportResult::Success);
  EXPECT_TRUE(exporter.ForceFlush(std::chrono::seconds(10)));
  EXPECT_EQ(exporter.droppedBatches(), 5u);
  std::lock_guard<std::mutex> lock(gate->mutex);
  EXPECT_EQ(gate->exports, int(limit) + 1);
}

TEST(AsyncLogRecordExporter, ManyEmittersAccountForEveryBatch) {
  auto gate = std::make_shared<GatedExporter::Gate>();
  gate->release();
  AsyncLogRecordExporter exporter(std::make_unique<GatedExporter>(gate));
  std::vector<std::thread> emitters;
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
  EXPECT_EQ(gate->exports, accepted.load());
  EXPECT_EQ(uint64_t(accepted.load()) + exporter.droppedBatches(), 800u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !__has_feature(address_sanitizer) &&            \
    !__has_feature(thread_sanitizer)
TEST(AsyncLogRecordExporter, ABatchWhoseThreadCannotStartIsDropped) {
  // A child whose address space cannot hold another thread's stack.
  TestSupport::Outcome outcome = TestSupport::runInChild([] {
    auto gate = std::make_shared<GatedExporter::Gate>();
    gate->release();
    AsyncLogRecordExporter exporter(std::make_unique<GatedExporter>(gate));
    std::unique_ptr<otel::sdk::Recordable> record = exporter.MakeRecordable();
    long pages = 0;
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
    tight.rlim_cur = rlim_t(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(2) << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0)
      return 11;
    ExportResult result = exporter.Export(Records(&record, 1));
    setrlimit(RLIMIT_AS, &original);
    if (result != ExportResult::Failure || exporter.droppedBatches() != 1)
      return 12;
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
  llvm::StringRef(text).split(parts, "\n}\n", -1, false);
  for (llvm::StringRef part : parts)
    found.push_back(part.str());
  return found;
}

TEST(FileExporters, EachAppendWritesExactlyTheNewText) {
  TestSupport::TempDir dir;
  std::string path = dir / "logs.txt";
  FileLogRecordExporter exporter(path);
  EXPECT_EQ(exportOne(exporter, std::string(2000, 'L')), ExportResult::Success);
  EXPECT_EQ(exportOne(exporter, "short"), ExportResult::Success);
  std::vector<std::string> written = blocks(TestSupport::readWholeFile(path));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find(std::string(2000, 'L')), std::string::npos);
  EXPECT_EQ(written[1].rfind("{\n", 0), 0u);
  EXPECT_NE(written[1].find("marker: short"), std::string::npos);
  EXPECT_EQ(written[1].find('L'), std::string::npos) << written[1];
}

TEST(FileExporters, NothingToRenderLeavesTheFileAndItsLockAlone) {
  TestSupport::TempDir dir;
  std::string path = dir / "logs.txt";
  FileLogRecordExporter exporter(path);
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
  EXPECT_GT(exporter.retainedBytes(), PendingFileText::MaxRetainedBytes - 200000);

  llvm::sys::fs::create_directories(dir / "not-yet");
  EXPECT_EQ(exportOne(exporter, "record-last"), ExportResult::Success);
  EXPECT_EQ(exporter.retainedBytes(), 0u);
  std::vector<std::string> written = blocks(TestSupport::readWholeFile(path));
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
    return [&, process] {
      FileLogRecordExporter exporter(path);
      for (int i = 0; i < perProcess; ++i)
        if (exportOne(exporter, "p" + std::to_string(process) + "-" + std::to_string(i) + "-" +
                                    std::string(3000, char('a' + process))) != ExportResult::Success)
          return 1;
      return 0;
    };
  };
  TestSupport::Child first(writer(0)), second(writer(1));
  EXPECT_EQ(first.wait().exitCode, 0);
  EXPECT_EQ(second.wait().exitCode, 0);
  std::vector<std::string> written = blocks(TestSupport::readWholeFile(path));
  ASSERT_EQ(written.size(), size_t(2 * perProcess));
  int next[2] = {0, 0};
  for (const std::string &block : written) {
    ASSERT_EQ(block.rfind("{\n", 0), 0u);
    size_t at = block.find("marker: p");
    ASSERT_NE(at, std::string::npos);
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

} // namespace

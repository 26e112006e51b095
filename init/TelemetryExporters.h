//===- init/TelemetryExporters.h - The telemetry context's exporters -*- C++ -*-===//
//
// Five exporters plugged into the OpenTelemetry pipelines of the telemetry
// context (init/TelemetryContext.h):
//   metrics to the collector: periodic reader, ExportWarningMetricExporter,
//     OTLP/HTTP metric exporter;
//   metrics to a file: periodic reader, FileMetricExporter;
//   logs to the collector: simple processor, AsyncLogRecordExporter,
//     ExportWarningLogRecordExporter, OTLP/HTTP log-record exporter;
//   logs to a file: simple processor, FileLogRecordExporter.
// The warning decorators print one line per telemetry context when an export
// to the collector fails; the asynchronous exporter keeps network exports off
// the emitting thread; the file exporters append text to files that several
// processes share, each append under the file's lock.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_TELEMETRYEXPORTERS_H
#define XELRT_INIT_TELEMETRYEXPORTERS_H

#include "runtime/Export.h"

#include "platform/otel/LoggerProvider.h"
#include "platform/otel/MeterProvider.h"
#include "platform/otel/OStreamExporters.h"

#include "llvm/ADT/StringRef.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace Q::Telemetry {

/// Sets \p warnedFlag; the first caller writes "Warning: telemetry export to
/// <endpoint> failed (...)" to standard error, later callers nothing.
XELRT_API void warnTelemetryExportFailure(const std::shared_ptr<std::atomic<bool>> &warnedFlag,
                                          llvm::StringRef endpoint);

class XELRT_API ExportWarningMetricExporter final : public otel::sdk::PushMetricExporter {
public:
  ExportWarningMetricExporter(std::unique_ptr<otel::sdk::PushMetricExporter> wrapped, std::string endpoint,
                              std::shared_ptr<std::atomic<bool>> warnedFlag);
  otel::sdk::ExportResult Export(const otel::sdk::ResourceMetrics &data) noexcept override;
  otel::sdk::AggregationTemporality GetAggregationTemporality(otel::sdk::InstrumentType type) const noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

private:
  std::unique_ptr<otel::sdk::PushMetricExporter> wrapped;
  std::string endpoint;
  std::shared_ptr<std::atomic<bool>> warnedFlag;
};

class XELRT_API ExportWarningLogRecordExporter final : public otel::sdk::LogRecordExporter {
public:
  ExportWarningLogRecordExporter(std::unique_ptr<otel::sdk::LogRecordExporter> wrapped, std::string endpoint,
                                 std::shared_ptr<std::atomic<bool>> warnedFlag);
  std::unique_ptr<otel::sdk::Recordable> MakeRecordable() noexcept override;
  otel::sdk::ExportResult Export(otel::Span<std::unique_ptr<otel::sdk::Recordable>> records) noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

private:
  std::unique_ptr<otel::sdk::LogRecordExporter> wrapped;
  std::string endpoint;
  std::shared_ptr<std::atomic<bool>> warnedFlag;
};

/// Exports every batch on a detached thread of its own and returns at once.
/// At most MaxExportThreads batches are in flight: a batch that finds no
/// free slot, or whose thread cannot start, is dropped and counted, and the
/// emitting thread never waits. The threads share the state with the
/// exporter, so it outlives the exporter while any of them runs.
class XELRT_API AsyncLogRecordExporter final : public otel::sdk::LogRecordExporter {
public:
  static constexpr uint64_t MaxExportThreads = 16;

  struct SharedState {
    std::shared_ptr<otel::sdk::LogRecordExporter> exporter;
    std::mutex mutex;
    std::condition_variable condition;
    /// Export batches started and not yet finished.
    uint64_t pendingCount = 0;
    /// Microseconds; replaced by the timeout of every ForceFlush.
    int64_t waitTimeout = 5000000;
    /// Batches dropped: no free slot, or no thread.
    uint64_t droppedCount = 0;

    /// Waits up to \p timeoutMicros (capped at one day) for the pending
    /// batches; whether none is left.
    bool waitForPendingExports(int64_t timeoutMicros);
  };

  explicit AsyncLogRecordExporter(std::unique_ptr<otel::sdk::LogRecordExporter> wrapped);
  /// Waits up to waitTimeout for the pending batches, then shuts the
  /// wrapped exporter down so that those still running end soon.
  ~AsyncLogRecordExporter() override;

  std::unique_ptr<otel::sdk::Recordable> MakeRecordable() noexcept override;
  otel::sdk::ExportResult Export(otel::Span<std::unique_ptr<otel::sdk::Recordable>> records) noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  /// Returns at once: neither waits nor forwards.
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

  const std::shared_ptr<SharedState> &sharedState() const { return state; }
  uint64_t droppedBatches() const;

private:
  std::shared_ptr<SharedState> state;
};

/// Rendered text waiting to be appended to a file: whole exports, oldest
/// first, at most MaxRetainedBytes (the oldest are dropped beyond it, the
/// newest is always kept), so appends that keep failing cannot hoard memory.
class XELRT_API PendingFileText {
public:
  static constexpr size_t MaxRetainedBytes = size_t(4) << 20;

  void add(std::string text);
  /// Appends everything under the file's lock; emptied on success. The first
  /// time the path turns out not to be a regular file (nothing is written
  /// to it), one warning naming it goes to standard error.
  bool appendTo(const std::filesystem::path &path);
  size_t size() const { return bytes; }
  uint64_t droppedRecords() const { return dropped; }

private:
  std::deque<std::string> pieces;
  size_t bytes = 0;
  uint64_t dropped = 0;
  bool warnedNotRegular = false;
};

class XELRT_API FileMetricExporter final : public otel::sdk::PushMetricExporter {
public:
  explicit FileMetricExporter(std::filesystem::path path);
  otel::sdk::ExportResult Export(const otel::sdk::ResourceMetrics &data) noexcept override;
  otel::sdk::AggregationTemporality GetAggregationTemporality(otel::sdk::InstrumentType type) const noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

  size_t retainedBytes() const;

private:
  std::filesystem::path path;
  std::stringstream buffer;
  otel::sdk::OStreamMetricExporter textExporter;
  mutable std::mutex mutex;
  PendingFileText pending;
};

class XELRT_API FileLogRecordExporter final : public otel::sdk::LogRecordExporter {
public:
  explicit FileLogRecordExporter(std::filesystem::path path);
  std::unique_ptr<otel::sdk::Recordable> MakeRecordable() noexcept override;
  otel::sdk::ExportResult Export(otel::Span<std::unique_ptr<otel::sdk::Recordable>> records) noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

  size_t retainedBytes() const;

private:
  std::filesystem::path path;
  std::stringstream buffer;
  otel::sdk::OStreamLogRecordExporter textExporter;
  mutable std::mutex mutex;
  PendingFileText pending;
};

} // namespace Q::Telemetry

#endif

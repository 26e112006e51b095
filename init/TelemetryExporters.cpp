//===- init/TelemetryExporters.cpp - The telemetry context's exporters ----===//
#include "init/TelemetryExporters.h"

#include "init/LockFile.h"

#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <sys/stat.h>

namespace Q::Telemetry {

using otel::sdk::ExportResult;
using Records = otel::Span<std::unique_ptr<otel::sdk::Recordable>>;

// Delivers telemetry to network and file exporters without letting failures disturb the program.
// The warning decorators forward calls to a wrapped exporter and report the first failure on
// stderr. The asynchronous exporter moves each log batch to a detached thread; a reference-counted
// state holds the wrapped exporter and the count of running exports, on which flushing and
// destruction wait. The file exporters render into a string buffer under a mutex, queue the text
// and append it to the file, keeping what could not be written for a later export.
void warnTelemetryExportFailure(const std::shared_ptr<std::atomic<bool>> &warnedFlag, llvm::StringRef endpoint) {
  // exchange returns the previous value, so if two threads fail at once exactly one sees false and
  // prints. A null flag turns the warning off.
  if (!warnedFlag || warnedFlag->exchange(true))
    return;
  // One write, so that the line is not torn by other threads' output.
  std::string line = "Warning: telemetry export to " + endpoint.str() +
                     " failed (endpoint may be unreachable). Set VORLANT_TELEMETRY_ENABLED=0 to disable telemetry "
                     "if you are in a restricted network environment.\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// --- Export-warning decorators ---------------------------------------------

ExportWarningMetricExporter::ExportWarningMetricExporter(std::unique_ptr<otel::sdk::PushMetricExporter> wrapped,
                                                         std::string endpoint,
                                                         std::shared_ptr<std::atomic<bool>> warnedFlag)
    : wrapped(std::move(wrapped)), endpoint(std::move(endpoint)), warnedFlag(std::move(warnedFlag)) {}

ExportResult ExportWarningMetricExporter::Export(const otel::sdk::ResourceMetrics &data) noexcept {
  // The result goes back to the caller unchanged; the warning is only a side effect.
  ExportResult result = wrapped->Export(data);
  if (result != ExportResult::Success)
    warnTelemetryExportFailure(warnedFlag, endpoint);
  return result;
}

otel::sdk::AggregationTemporality
ExportWarningMetricExporter::GetAggregationTemporality(otel::sdk::InstrumentType type) const noexcept {
  return wrapped->GetAggregationTemporality(type);
}

bool ExportWarningMetricExporter::ForceFlush(std::chrono::microseconds timeout) noexcept {
  return wrapped->ForceFlush(timeout);
}

bool ExportWarningMetricExporter::Shutdown(std::chrono::microseconds timeout) noexcept {
  return wrapped->Shutdown(timeout);
}

ExportWarningLogRecordExporter::ExportWarningLogRecordExporter(std::unique_ptr<otel::sdk::LogRecordExporter> wrapped,
                                                               std::string endpoint,
                                                               std::shared_ptr<std::atomic<bool>> warnedFlag)
    : wrapped(std::move(wrapped)), endpoint(std::move(endpoint)), warnedFlag(std::move(warnedFlag)) {}

// Records must come from the exporter that will later receive them, so creation is forwarded
// through every wrapper.
std::unique_ptr<otel::sdk::Recordable> ExportWarningLogRecordExporter::MakeRecordable() noexcept {
  return wrapped->MakeRecordable();
}

ExportResult ExportWarningLogRecordExporter::Export(Records records) noexcept {
  // Beneath AsyncLogRecordExporter this runs on an export thread whose result is discarded, so the
  // warning is the only visible sign of a failed delivery.
  ExportResult result = wrapped->Export(records);
  if (result != ExportResult::Success)
    warnTelemetryExportFailure(warnedFlag, endpoint);
  return result;
}

bool ExportWarningLogRecordExporter::ForceFlush(std::chrono::microseconds timeout) noexcept {
  return wrapped->ForceFlush(timeout);
}

bool ExportWarningLogRecordExporter::Shutdown(std::chrono::microseconds timeout) noexcept {
  return wrapped->Shutdown(timeout);
}

// --- Asynchronous log-record exporter ---------------------------------------

bool AsyncLogRecordExporter::SharedState::waitForPendingExports(int64_t timeoutMicros) {
  // In microseconds. The clamp keeps a huge timeout, such as the largest duration, from
  // overflowing when added to the current time; a negative one becomes 0 and merely checks the
  // count.
  constexpr int64_t OneDay = 86400000000;
  std::unique_lock<std::mutex> lock(mutex);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(std::clamp<int64_t>(timeoutMicros, 0, OneDay));
  // Returns true at once when nothing is pending, even with a zero timeout, and false if exports
  // are still running at the deadline.
  return condition.wait_until(lock, deadline, [&] { return pendingCount == 0; });
}

// The state is shared because detached threads may still use it, and the wrapped exporter in it,
// after this object is gone.
AsyncLogRecordExporter::AsyncLogRecordExporter(std::unique_ptr<otel::sdk::LogRecordExporter> wrapped)
    : state(std::make_shared<SharedState>()) {
  state->exporter = std::move(wrapped);
}

AsyncLogRecordExporter::~AsyncLogRecordExporter() {
  int64_t timeout;
  {
    // The lock is confined to this block because waitForPendingExports takes the same mutex and
    // would otherwise deadlock.
    std::lock_guard<std::mutex> lock(state->mutex);
    timeout = state->waitTimeout;
  }
  // Batches still pending after the wait are cancelled, so that no export
  // thread outlives the exporter by more than the wrapped exporter takes to
  // notice its shutdown.
  if (!state->waitForPendingExports(timeout))
    state->exporter->Shutdown(std::chrono::microseconds(0));
}

std::unique_ptr<otel::sdk::Recordable> AsyncLogRecordExporter::MakeRecordable() noexcept {
  return state->exporter->MakeRecordable();
}

namespace {
/// The body of one export thread: it owns its batch and a share of the state.
void exportBatch(std::shared_ptr<AsyncLogRecordExporter::SharedState> state,
                 std::vector<std::unique_ptr<otel::sdk::Recordable>> batch) noexcept {
  // Runs without the lock, so batches export concurrently and new ones can be accepted meanwhile.
  // The wrapped exporter must therefore tolerate simultaneous Export calls.
  state->exporter->Export(Records(batch));
  // The records are destroyed before the count drops, so whoever sees zero pending exports knows
  // that no batch still holds records.
  batch.clear();
  std::lock_guard<std::mutex> lock(state->mutex);
  if (--state->pendingCount == 0)
    state->condition.notify_all();
}
} // namespace

// Success means that a thread was started, not that the batch arrived. The records are moved out
// of the caller's span before the limit is checked, so a batch refused there is lost and cannot be
// retried by the caller.
ExportResult AsyncLogRecordExporter::Export(Records records) noexcept {
  try {
    std::vector<std::unique_ptr<otel::sdk::Recordable>> batch;
    batch.reserve(records.size());
    for (auto &record : records)
      batch.push_back(std::move(record));
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // The check and the increment share one lock, so two callers cannot both take the last free
      // slot.
      if (state->pendingCount >= MaxExportThreads) {
        ++state->droppedCount;
        return ExportResult::Failure;
      }
      // Counted before the thread starts; otherwise a flush could miss the batch, or a fast thread
      // could decrement the count first.
      ++state->pendingCount;
    }
    try {
      std::thread(exportBatch, state, std::move(batch)).detach();
    } catch (...) {
      // The thread could not be started, so nobody else will give the slot back. It is returned
      // here, and waiters are woken if it was the last.
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->droppedCount;
      if (--state->pendingCount == 0)
        state->condition.notify_all();
      return ExportResult::Failure;
    }
    return ExportResult::Success;
  } catch (...) { // out of memory while taking the batch
    // A failed allocation for the batch happens before a slot is taken, so pendingCount needs no
    // correction.
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->droppedCount;
    return ExportResult::Failure;
  }
}

bool AsyncLogRecordExporter::ForceFlush(std::chrono::microseconds timeout) noexcept {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Remembered because the destructor has no timeout argument and waits as long as the latest
    // flush was allowed to.
    state->waitTimeout = timeout.count();
  }
  return state->waitForPendingExports(timeout.count());
}

// Neither waits nor stops the running exports; the destructor does both.
bool AsyncLogRecordExporter::Shutdown(std::chrono::microseconds) noexcept { return true; }

uint64_t AsyncLogRecordExporter::droppedBatches() const {
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->droppedCount;
}

// --- File exporters ----------------------------------------------------------

void PendingFileText::add(std::string text) {
  bytes += text.size();
  pieces.push_back(std::move(text));
  // The oldest pieces go first, and the newest stays even if it alone exceeds the limit. With a
  // limit of 100 bytes, pieces of 60, 30 and 40 total 130; dropping the 60 leaves 70.
  while (bytes > MaxRetainedBytes && pieces.size() > 1) {
    bytes -= pieces.front().size();
    pieces.pop_front();
    ++dropped;
  }
}

bool PendingFileText::appendTo(const std::filesystem::path &path) {
  // All retained pieces go out in one append, oldest first, so text from earlier failures keeps
  // its place before the new text.
  Result<void> appended = appendFileWithLock(path.string(), [&](llvm::raw_ostream &out) {
    for (const std::string &piece : pieces)
      out << piece;
  });
  if (!appended.ok()) {
    struct stat status;
    // Warns once per object, and only if the path exists as something other than a regular file,
    // such as a directory. Other failures stay silent and are retried.
    if (!warnedNotRegular && ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      warnedNotRegular = true;
      std::string line =
          "Warning: telemetry file " + path.string() + " is not a regular file; nothing is written to it.\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return false; // kept for the next export
  }
  pieces.clear();
  bytes = 0;
  return true;
}

namespace {
/// Renders through \p render into \p buffer, then appends the text (with
/// whatever earlier failed appends left) to \p path.
template <typename Render>
ExportResult exportToFile(const std::filesystem::path &path, std::stringstream &buffer, std::mutex &mutex,
                          PendingFileText &pending, Render render) noexcept {
  // An empty path disables the exporter: nothing is rendered and the export counts as successful.
  if (path.empty())
    return ExportResult::Success;
  try {
    // Guards the buffer as well as the pending text, so concurrent exports cannot mix their
    // output.
    std::lock_guard<std::mutex> lock(mutex);
    render();
    std::string text = buffer.str();
    // Both calls are needed: str empties the text but leaves the error flags, and a stream left in
    // a failed state would ignore later output.
    buffer.str(std::string());
    buffer.clear();
    // Text left from earlier failures is not retried here; it waits for the next export that
    // renders something.
    if (text.empty())
      return ExportResult::Success;
    pending.add(std::move(text));
    return pending.appendTo(path) ? ExportResult::Success : ExportResult::Failure;
  } catch (...) { // out of memory while rendering
    return ExportResult::Failure;
  }
}
} // namespace

FileMetricExporter::FileMetricExporter(std::filesystem::path path)
    : path(std::move(path)), textExporter(buffer, otel::sdk::AggregationTemporality::Cumulative) {}

ExportResult FileMetricExporter::Export(const otel::sdk::ResourceMetrics &data) noexcept {
  // The text exporter's own result is ignored; success depends on the append to the file.
  return exportToFile(path, buffer, mutex, pending, [&] { (void)textExporter.Export(data); });
}

otel::sdk::AggregationTemporality
FileMetricExporter::GetAggregationTemporality(otel::sdk::InstrumentType type) const noexcept {
  return textExporter.GetAggregationTemporality(type);
}

bool FileMetricExporter::ForceFlush(std::chrono::microseconds timeout) noexcept {
  // Reaches only the text exporter; retained text is not written by a flush.
  return textExporter.ForceFlush(timeout);
}

bool FileMetricExporter::Shutdown(std::chrono::microseconds timeout) noexcept { return textExporter.Shutdown(timeout); }

size_t FileMetricExporter::retainedBytes() const {
  // Export may be changing the pending text on another thread, so even reading its size needs the
  // mutex.
  std::lock_guard<std::mutex> lock(mutex);
  return pending.size();
}

FileLogRecordExporter::FileLogRecordExporter(std::filesystem::path path)
    : path(std::move(path)), textExporter(buffer) {}

std::unique_ptr<otel::sdk::Recordable> FileLogRecordExporter::MakeRecordable() noexcept {
  return textExporter.MakeRecordable();
}

ExportResult FileLogRecordExporter::Export(Records records) noexcept {
  // Unlike cumulative metrics, log records are rendered once, so a piece dropped from the pending
  // text is lost for good.
  return exportToFile(path, buffer, mutex, pending, [&] { (void)textExporter.Export(records); });
}

bool FileLogRecordExporter::ForceFlush(std::chrono::microseconds timeout) noexcept {
  return textExporter.ForceFlush(timeout);
}

bool FileLogRecordExporter::Shutdown(std::chrono::microseconds timeout) noexcept {
  return textExporter.Shutdown(timeout);
}

size_t FileLogRecordExporter::retainedBytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return pending.size();
}

} // namespace Q::Telemetry

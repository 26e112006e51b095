//===- platform/otel/OtlpHttpExporters.cpp - OTLP/HTTP exporters ----------===//
#include "platform/otel/OtlpHttpExporters.h"

#include "platform/otel/HttpClient.h"
#include "platform/otel/InternalLog.h"
#include "platform/otel/OtlpEncoding.h"
#include "platform/otel/ReservedHost.h"

namespace otel::otlp {

namespace {

// Sends each metric or log batch as one blocking HTTP POST. Export checks the shutdown flag,
// returns early when there is nowhere to send, then encodes the batch and passes it to send, which
// turns the reply into an ExportResult and logs failures. The shutdown flag doubles as the cancel
// signal of the running request, so both are one shared atomic.
constexpr std::string_view ProtobufContentType = "application/x-protobuf";

sdk::ExportResult send(const OtlpHttpExporterOptions &options, const std::string &body,
                       const std::atomic<bool> &cancelled) {
  http::PostResult result = http::post(options.url, ProtobufContentType, body, options.timeout, cancelled);
  if (result.ok())
    return sdk::ExportResult::Success;
  std::string message = "OTLP/HTTP export to " + options.url + " failed: ";
  // A zero status leaves no HTTP answer to quote, so the client's own text is used.
  message += result.status ? "HTTP status " + std::to_string(result.status) : result.message;
  internalLog(InternalLogLevel::Error, message);
  return sdk::ExportResult::Failure;
}

} // namespace

// Reads this->options because the parameter has been moved from; options must stay declared before
// sendsNowhere, as members are initialised in declaration order.
OtlpHttpMetricExporter::OtlpHttpMetricExporter(OtlpHttpExporterOptions options)
    : options(std::move(options)), sendsNowhere(http::hasReservedInvalidHost(this->options.url)) {
  if (!sendsNowhere)
    (void)http::initialise(); // a failure shows in every export
}

sdk::ExportResult OtlpHttpMetricExporter::Export(const sdk::ResourceMetrics &data) noexcept {
  if (isShutdown.load())
    return sdk::ExportResult::Failure;
  if (sendsNowhere)
    return sdk::ExportResult::Success;
  // The method is noexcept, so an exception let through would end the process; here it becomes a
  // failed export.
  try {
    return send(options, encodeMetricsRequest(data), isShutdown);
  } catch (...) { // out of memory while encoding
    return sdk::ExportResult::Failure;
  }
}

sdk::AggregationTemporality OtlpHttpMetricExporter::GetAggregationTemporality(sdk::InstrumentType) const noexcept {
  return sdk::AggregationTemporality::Cumulative;
}

// Export returns only after its request has ended, so nothing is left waiting to be sent.
bool OtlpHttpMetricExporter::ForceFlush(std::chrono::microseconds) noexcept { return true; }

bool OtlpHttpMetricExporter::Shutdown(std::chrono::microseconds) noexcept {
  isShutdown.store(true);
  return true;
}

OtlpHttpLogRecordExporter::OtlpHttpLogRecordExporter(OtlpHttpExporterOptions options)
    : options(std::move(options)), sendsNowhere(http::hasReservedInvalidHost(this->options.url)) {
  if (!sendsNowhere)
    (void)http::initialise(); // a failure shows in every export
}

std::unique_ptr<sdk::Recordable> OtlpHttpLogRecordExporter::MakeRecordable() noexcept {
  return std::make_unique<sdk::ReadWriteLogRecord>();
}

sdk::ExportResult OtlpHttpLogRecordExporter::Export(Span<std::unique_ptr<sdk::Recordable>> records) noexcept {
  if (isShutdown.load())
    return sdk::ExportResult::Failure;
  // Comes after the shutdown check, so even an empty batch fails once the exporter is shut down.
  if (records.empty() || sendsNowhere)
    return sdk::ExportResult::Success;
  try {
    return send(options, encodeLogsRequest(records), isShutdown);
  } catch (...) {
    return sdk::ExportResult::Failure;
  }
}

bool OtlpHttpLogRecordExporter::ForceFlush(std::chrono::microseconds) noexcept { return true; }

bool OtlpHttpLogRecordExporter::Shutdown(std::chrono::microseconds) noexcept {
  isShutdown.store(true);
  return true;
}

} // namespace otel::otlp

//===- platform/otel/OtlpHttpExporters.h - OTLP/HTTP exporters --*- C++ -*-===//
//
// Exporters that POST binary protobuf export requests
// ("application/x-protobuf") to an OTLP/HTTP collector. Each export is one
// synchronous request bounded by the timeout; a status other than 2xx, or no
// answer, is a failure (reported through the internal log). Shutdown cancels
// a request in flight and fails later exports at once. A URL whose host lies
// under the reserved ".invalid" domain names no collector (the built-in
// default when none is configured): its exports send nothing, ask no
// resolver, and succeed.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_OTLPHTTPEXPORTERS_H
#define XELRT_PLATFORM_OTEL_OTLPHTTPEXPORTERS_H

#include "platform/otel/LoggerProvider.h"
#include "platform/otel/MeterProvider.h"

#include <atomic>
#include <chrono>
#include <string>

namespace otel::otlp {

struct OtlpHttpExporterOptions {
  /// The full URL, for example http://localhost:4318/v1/logs.
  std::string url;
  std::chrono::milliseconds timeout{10000};
};

class OtlpHttpMetricExporter final : public sdk::PushMetricExporter {
public:
  explicit OtlpHttpMetricExporter(OtlpHttpExporterOptions options);
  sdk::ExportResult Export(const sdk::ResourceMetrics &data) noexcept override;
  sdk::AggregationTemporality GetAggregationTemporality(sdk::InstrumentType type) const noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

private:
  const OtlpHttpExporterOptions options;
  const bool sendsNowhere;
  std::atomic<bool> isShutdown{false};
};

class OtlpHttpLogRecordExporter final : public sdk::LogRecordExporter {
public:
  explicit OtlpHttpLogRecordExporter(OtlpHttpExporterOptions options);
  std::unique_ptr<sdk::Recordable> MakeRecordable() noexcept override;
  sdk::ExportResult Export(Span<std::unique_ptr<sdk::Recordable>> records) noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

private:
  const OtlpHttpExporterOptions options;
  const bool sendsNowhere;
  std::atomic<bool> isShutdown{false};
};

} // namespace otel::otlp

#endif

//===- platform/otel/OStreamExporters.h - Text exporters --------*- C++ -*-===//
//
// Exporters that render metrics and log records as readable text into a
// stream, one block in braces per metric or record.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_OSTREAMEXPORTERS_H
#define XELRT_PLATFORM_OTEL_OSTREAMEXPORTERS_H

#include "platform/otel/LoggerProvider.h"
#include "platform/otel/MeterProvider.h"

#include <atomic>
#include <ostream>

namespace otel::sdk {

// Pairs two exporters of the same design: each refers to a stream it does not own, which must
// outlive it, and keeps a flag that turns exports off for good. Export writes and flushes in the
// calling thread, so nothing is queued between calls.
class OStreamMetricExporter final : public PushMetricExporter {
public:
  explicit OStreamMetricExporter(std::ostream &out,
                                 AggregationTemporality temporality = AggregationTemporality::Cumulative);
  ExportResult Export(const ResourceMetrics &data) noexcept override;
  AggregationTemporality GetAggregationTemporality(InstrumentType type) const noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

private:
  std::ostream &out;
  // The answer GetAggregationTemporality gives for every instrument type, fixed at construction.
  AggregationTemporality temporality;
  // Atomic so that Shutdown can be called from another thread than Export; once set it is never
  // cleared.
  std::atomic<bool> isShutdown{false};
};

class OStreamLogRecordExporter final : public LogRecordExporter {
public:
  explicit OStreamLogRecordExporter(std::ostream &out);
  // Makes the one record type that Export can print; others are dropped there.
  std::unique_ptr<Recordable> MakeRecordable() noexcept override;
  ExportResult Export(Span<std::unique_ptr<Recordable>> records) noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

private:
  std::ostream &out;
  std::atomic<bool> isShutdown{false};
};

} // namespace otel::sdk

#endif

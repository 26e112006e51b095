//===- platform/otel/OtlpEncoding.h - OTLP protobuf messages ----*- C++ -*-===//
//
// The binary protobuf form of the OTLP export requests for metrics and logs,
// written directly in the wire format (field numbers of the protocol's
// opentelemetry.proto.* messages, version 1).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_OTLPENCODING_H
#define XELRT_PLATFORM_OTEL_OTLPENCODING_H

#include "platform/otel/LoggerProvider.h"
#include "platform/otel/MeterProvider.h"

#include <string>

namespace otel::otlp {

/// An ExportMetricsServiceRequest.
std::string encodeMetricsRequest(const sdk::ResourceMetrics &data);
/// An ExportLogsServiceRequest; records of another exporter are skipped.
std::string encodeLogsRequest(Span<std::unique_ptr<sdk::Recordable>> records);

} // namespace otel::otlp

#endif

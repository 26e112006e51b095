//===- platform/otel/Metrics.h - The metrics API -----------------*- C++ -*-===//
//
// What instrumented code sees: a meter provider hands out meters by name,
// a meter creates counters and histograms, and instruments record values
// with optional attributes. The SDK (MeterProvider.h) and the no-op provider
// below implement it. Instruments may be used from any thread.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_METRICS_H
#define XELRT_PLATFORM_OTEL_METRICS_H

#include "platform/otel/Attributes.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace otel {

/// One attribute handed to an instrument or a log record.
struct KeyValue {
  std::string_view key;
  AttributeValue value;
};
using Attributes = Span<const KeyValue>;

template <typename T> class Counter {
public:
  virtual ~Counter() = default;
  /// Adds \p value (never negative) to the sum of \p attributes.
  virtual void Add(T value, Attributes attributes = {}) noexcept = 0;
};

template <typename T> class Histogram {
public:
  virtual ~Histogram() = default;
  virtual void Record(T value, Attributes attributes = {}) noexcept = 0;
};

class Meter {
public:
  virtual ~Meter() = default;
  virtual std::unique_ptr<Counter<uint64_t>> CreateUInt64Counter(std::string_view name,
                                                                 std::string_view description = {},
                                                                 std::string_view unit = {}) noexcept = 0;
  virtual std::unique_ptr<Counter<double>> CreateDoubleCounter(std::string_view name, std::string_view description = {},
                                                               std::string_view unit = {}) noexcept = 0;
  virtual std::unique_ptr<Histogram<uint64_t>> CreateUInt64Histogram(std::string_view name,
                                                                     std::string_view description = {},
                                                                     std::string_view unit = {}) noexcept = 0;
  virtual std::unique_ptr<Histogram<double>> CreateDoubleHistogram(std::string_view name,
                                                                   std::string_view description = {},
                                                                   std::string_view unit = {}) noexcept = 0;
};

class MeterProvider {
public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = {},
                                          std::string_view schemaUrl = {}) noexcept = 0;
};

/// Instruments that record nothing, for code that must hold a meter while
/// telemetry is off.
class NoopMeterProvider final : public MeterProvider {
public:
  NoopMeterProvider();
  std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = {},
                                  std::string_view schemaUrl = {}) noexcept override;

private:
  std::shared_ptr<Meter> meter;
};

} // namespace otel

#endif

//===- platform/otel/MeterProvider.h - The metrics SDK ----------*- C++ -*-===//
//
// The SDK's meter provider: instruments aggregate what they record (sums for
// counters, explicit-bucket histograms with count, sum, minimum and maximum),
// views choose the aggregation per instrument, and metric readers collect
// the aggregates and push them to exporters. Temporality is cumulative: each
// collection reports everything recorded since the instrument was created.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_METERPROVIDER_H
#define XELRT_PLATFORM_OTEL_METERPROVIDER_H

#include "platform/otel/Metrics.h"
#include "platform/otel/Resource.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace otel::sdk {

enum class InstrumentType { Counter, Histogram };
enum class InstrumentValueType { Long, Double };
/// The protocol's numbering.
enum class AggregationTemporality { Unspecified = 0, Delta = 1, Cumulative = 2 };
enum class AggregationType { Default, Drop, Histogram, Sum };
/// The protocol's numbering.
enum class ExportResult { Success = 0, Failure = 1 };

struct InstrumentDescriptor {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentType type = InstrumentType::Counter;
  InstrumentValueType valueType = InstrumentValueType::Long;
};

struct HistogramAggregationConfig {
  /// Upper bounds of the buckets, ascending; values equal to a bound fall in
  /// its bucket, values above the last one in an extra bucket.
  std::vector<double> boundaries;
  bool recordMinMax = true;
};

/// 0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000.
const std::vector<double> &defaultHistogramBoundaries();

/// Selects instruments by kind, name (a regular expression over the whole
/// name) and unit (exact; empty selects every unit).
class InstrumentSelector {
public:
  InstrumentSelector(InstrumentType type, std::string namePattern, std::string unit);
  bool matches(const InstrumentDescriptor &descriptor) const;

private:
  InstrumentType type;
  std::regex namePattern;
  std::string unit;
};

/// Selects meters by exact name, version and schema; an empty field selects
/// every value.
class MeterSelector {
public:
  MeterSelector(std::string name, std::string version, std::string schemaUrl);
  bool matches(const InstrumentationScope &scope) const;

private:
  std::string name, version, schemaUrl;
};

/// How selected instruments are reported: an optional new name, description
/// and unit, and the aggregation.
struct View {
  View(std::string name, std::string description, std::string unit, AggregationType aggregation,
       std::shared_ptr<HistogramAggregationConfig> config = nullptr)
      : name(std::move(name)), description(std::move(description)), unit(std::move(unit)), aggregation(aggregation),
        histogramConfig(std::move(config)) {}
  std::string name, description, unit;
  AggregationType aggregation;
  std::shared_ptr<HistogramAggregationConfig> histogramConfig;
};

class ViewRegistry {
public:
  void AddView(std::unique_ptr<InstrumentSelector> instrument, std::unique_ptr<MeterSelector> meter,
               std::unique_ptr<View> view);
  /// The views that select the instrument, in the order they were added.
  std::vector<const View *> find(const InstrumentDescriptor &descriptor, const InstrumentationScope &scope) const;

private:
  struct Entry {
    std::unique_ptr<InstrumentSelector> instrument;
    std::unique_ptr<MeterSelector> meter;
    std::unique_ptr<View> view;
  };
  std::vector<Entry> entries;
};

// --- Collected data --------------------------------------------------------

struct SumPointData {
  std::variant<int64_t, double> value;
  bool isMonotonic = true;
};

struct HistogramPointData {
  std::vector<double> boundaries;
  /// One more than boundaries.
  std::vector<uint64_t> counts;
  double sum = 0;
  double min = 0;
  double max = 0;
  uint64_t count = 0;
  bool recordMinMax = true;
};

struct PointDataAttributes {
  AttributeMap attributes;
  std::variant<SumPointData, HistogramPointData> point;
};

struct MetricData {
  InstrumentDescriptor descriptor;
  AggregationTemporality temporality = AggregationTemporality::Cumulative;
  /// Nanoseconds since the epoch.
  uint64_t startTime = 0;
  uint64_t endTime = 0;
  std::vector<PointDataAttributes> points;
};

struct ScopeMetrics {
  const InstrumentationScope *scope = nullptr;
  std::vector<MetricData> metrics;
};

struct ResourceMetrics {
  const Resource *resource = nullptr;
  std::vector<ScopeMetrics> scopeMetrics;
};

// --- Exporters and readers -------------------------------------------------

/// Receives collected metrics from a push reader.
class PushMetricExporter {
public:
  virtual ~PushMetricExporter() = default;
  virtual ExportResult Export(const ResourceMetrics &data) noexcept = 0;
  virtual AggregationTemporality GetAggregationTemporality(InstrumentType type) const noexcept = 0;
  virtual bool ForceFlush(std::chrono::microseconds timeout) noexcept = 0;
  virtual bool Shutdown(std::chrono::microseconds timeout) noexcept = 0;
};

class MeterContext;

/// Collects from the provider it is added to.
class MetricReader {
public:
  virtual ~MetricReader() = default;
  virtual bool ForceFlush(std::chrono::microseconds timeout) noexcept = 0;
  virtual bool Shutdown(std::chrono::microseconds timeout) noexcept = 0;

protected:
  /// Collects everything the provider's instruments hold; false once the
  /// provider is gone. \p provider keeps the provider's state (which \p out
  /// points into) alive for as long as the caller holds it.
  bool collect(ResourceMetrics &out, std::shared_ptr<MeterContext> &provider) const;

private:
  friend class MeterProvider;
  std::weak_ptr<MeterContext> context;
};

struct PeriodicExportingMetricReaderOptions {
  std::chrono::milliseconds exportInterval{60000};
  std::chrono::milliseconds exportTimeout{30000};
};

/// Collects and exports on a thread of its own every interval, and when
/// flushed. Shutdown exports once more; an export still running after the
/// timeout is cancelled by shutting the exporter down.
class PeriodicExportingMetricReader final : public MetricReader {
public:
  PeriodicExportingMetricReader(std::unique_ptr<PushMetricExporter> exporter,
                                PeriodicExportingMetricReaderOptions options);
  ~PeriodicExportingMetricReader() override;

  /// Runs a collection and export now and waits for it up to \p timeout.
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

private:
  void run();
  bool collectAndExport();

  std::unique_ptr<PushMetricExporter> exporter;
  PeriodicExportingMetricReaderOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  uint64_t flushRequested = 0;
  uint64_t flushCompleted = 0;
  bool lastExportOk = true;
  bool stopping = false;
  bool finished = false;
  bool isShutdown = false;
  std::thread worker;
};

// --- The provider ----------------------------------------------------------

class MeterProvider final : public otel::MeterProvider {
public:
  MeterProvider(std::unique_ptr<ViewRegistry> views = nullptr, Resource resource = Resource::GetEmpty());
  ~MeterProvider() override;

  std::shared_ptr<otel::Meter> GetMeter(std::string_view name, std::string_view version = {},
                                        std::string_view schemaUrl = {}) noexcept override;

  /// Views apply to instruments created after they are added.
  void AddView(std::unique_ptr<InstrumentSelector> instrument, std::unique_ptr<MeterSelector> meter,
               std::unique_ptr<View> view);
  void AddMetricReader(std::shared_ptr<MetricReader> reader);

  bool ForceFlush(std::chrono::microseconds timeout = std::chrono::microseconds::max()) noexcept;
  bool Shutdown(std::chrono::microseconds timeout = std::chrono::microseconds::max()) noexcept;

  const Resource &GetResource() const;

private:
  std::shared_ptr<MeterContext> context;
};

} // namespace otel::sdk

#endif

//===- platform/otel/OStreamExporters.cpp - Text exporters ----------------===//
#include "platform/otel/OStreamExporters.h"

#include "platform/otel/InternalLog.h"

namespace otel::sdk {

namespace {

// Writes metrics and log records to a caller's stream as indented text. Both Export methods follow
// one path: refuse once the shutdown flag is set, format block after block straight into the
// stream, flush, then derive the result from the stream's state. Small helpers format times,
// attribute maps, number lists and temporality names. Log records should come from MakeRecordable,
// because Export reads them back through a cast to ReadWriteLogRecord.
uint64_t nanosSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Starts each entry with a line break, so the caller writes its heading without one, and an empty
// map adds nothing after the heading.
void printAttributes(std::ostream &out, const AttributeMap &attributes, const char *indent) {
  for (const auto &[key, value] : attributes)
    out << "\n" << indent << key << ": " << formatAttributeValue(value);
}

// Puts the separator before each element but the first: 1, 2, 3 gives [1, 2, 3], and an empty
// vector gives [].
template <typename T> void printList(std::ostream &out, const std::vector<T> &values) {
  out << '[';
  for (size_t i = 0; i < values.size(); ++i)
    out << (i ? ", " : "") << values[i];
  out << ']';
}

const char *temporalityName(AggregationTemporality temporality) {
  switch (temporality) {
  case AggregationTemporality::Delta:
    return "delta";
  case AggregationTemporality::Cumulative:
    return "cumulative";
  // Leaves the switch for the final return, which also catches values outside the enumerators.
  case AggregationTemporality::Unspecified:
    break;
  }
  return "unspecified";
}

} // namespace

OStreamMetricExporter::OStreamMetricExporter(std::ostream &out, AggregationTemporality temporality)
    : out(out), temporality(temporality) {}

ExportResult OStreamMetricExporter::Export(const ResourceMetrics &data) noexcept {
  if (isShutdown.load())
    return ExportResult::Failure;
  for (const ScopeMetrics &scope : data.scopeMetrics) {
    for (const MetricData &metric : scope.metrics) {
      out << "{"
          << "\n  scope name\t: " << scope.scope->name << "\n  schema url\t: " << scope.scope->schemaUrl
          << "\n  version\t: " << scope.scope->version << "\n  start time\t: " << metric.startTime
          << "\n  end time\t: " << metric.endTime << "\n  instrument name\t: " << metric.descriptor.name
          << "\n  description\t: " << metric.descriptor.description << "\n  unit\t\t: " << metric.descriptor.unit
          << "\n  temporality\t: " << temporalityName(metric.temporality);
      for (const PointDataAttributes &point : metric.points) {
        // Anything but a sum is taken as a histogram. A third alternative in the variant would
        // make std::get throw, and an exception leaving this noexcept method ends the process.
        if (const auto *sum = std::get_if<SumPointData>(&point.point)) {
          out << "\n  type\t\t: SumPointData\n  value\t\t: ";
          std::visit([&](auto v) { out << v; }, sum->value);
        } else {
          const auto &histogram = std::get<HistogramPointData>(point.point);
          out << "\n  type\t\t: HistogramPointData\n  count\t\t: " << histogram.count
              << "\n  sum\t\t: " << histogram.sum;
          if (histogram.recordMinMax)
            out << "\n  min\t\t: " << histogram.min << "\n  max\t\t: " << histogram.max;
          out << "\n  buckets\t: ";
          printList(out, histogram.boundaries);
          out << "\n  counts\t: ";
          printList(out, histogram.counts);
        }
        out << "\n  attributes\t\t: ";
        printAttributes(out, point.attributes, "\t");
      }
      out << "\n  resources\t:";
      if (data.resource)
        printAttributes(out, data.resource->GetAttributes(), "\t");
      out << "\n}\n";
    }
  }
  out.flush();
  // Stream error flags stick, so a failed write anywhere above shows here; a stream already in
  // error before the call also yields Failure.
  return out.good() ? ExportResult::Success : ExportResult::Failure;
}

AggregationTemporality OStreamMetricExporter::GetAggregationTemporality(InstrumentType) const noexcept {
  // Reports the constructor's choice whatever the instrument type; the label Export prints comes
  // from each metric's own field instead.
  return temporality;
}

bool OStreamMetricExporter::ForceFlush(std::chrono::microseconds) noexcept {
  out.flush();
  return true;
}

bool OStreamMetricExporter::Shutdown(std::chrono::microseconds) noexcept {
  // Stops later exports only: one already past its check runs to the end, and the stream stays
  // open because the exporter merely refers to it.
  isShutdown.store(true);
  return true;
}

OStreamLogRecordExporter::OStreamLogRecordExporter(std::ostream &out) : out(out) {}

std::unique_ptr<Recordable> OStreamLogRecordExporter::MakeRecordable() noexcept {
  return std::make_unique<ReadWriteLogRecord>();
}

ExportResult OStreamLogRecordExporter::Export(Span<std::unique_ptr<Recordable>> records) noexcept {
  if (isShutdown.load())
    return ExportResult::Failure;
  for (const auto &recordable : records) {
    // Gives null for a record of another type and for an empty pointer alike; such an entry is
    // logged and skipped, and the rest of the batch is still written.
    const auto *record = dynamic_cast<const ReadWriteLogRecord *>(recordable.get());
    if (!record) {
      internalLog(InternalLogLevel::Error, "ostream log exporter: a record of another exporter was dropped");
      continue;
    }
    out << "{"
        << "\n  timestamp          : " << nanosSinceEpoch(record->GetTimestamp())
        << "\n  observed_timestamp : " << nanosSinceEpoch(record->GetObservedTimestamp())
        << "\n  severity_num       : " << static_cast<int>(record->GetSeverity())
        << "\n  severity_text      : " << severityText(record->GetSeverity())
        << "\n  body               : " << formatAttributeValue(record->GetBody()) << "\n  resource           : ";
    // Resource and scope are optional on a record; when one is absent, its heading stays with
    // nothing after it.
    if (const Resource *resource = record->GetResource())
      printAttributes(out, resource->GetAttributes(), "    ");
    out << "\n  attributes         : ";
    printAttributes(out, record->GetAttributes(), "    ");
    out << "\n  scope              : ";
    if (const InstrumentationScope *scope = record->GetInstrumentationScope())
      out << "\n    name             : " << scope->name << "\n    version          : " << scope->version
          << "\n    schema_url       : " << scope->schemaUrl;
    out << "\n}\n";
  }
  out.flush();
  return out.good() ? ExportResult::Success : ExportResult::Failure;
}

bool OStreamLogRecordExporter::ForceFlush(std::chrono::microseconds) noexcept {
  out.flush();
  return true;
}

bool OStreamLogRecordExporter::Shutdown(std::chrono::microseconds) noexcept {
  isShutdown.store(true);
  return true;
}

} // namespace otel::sdk

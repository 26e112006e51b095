//===- platform/otel/OtlpEncoding.cpp - OTLP protobuf messages ------------===//
#include "platform/otel/OtlpEncoding.h"

#include <algorithm>
#include <cstring>

namespace otel::otlp {

namespace {

// Builds OTLP export requests as protobuf bytes by hand, without generated message classes. Each
// nested message is filled in its own ProtoWriter and then copied into its parent behind a tag and
// a length, because the length must be known first. The two encode functions at the end drive the
// helpers: metrics arrive already grouped by scope, while log records are grouped here before
// encoding. Field numbers and enum values go into the output as they are, so changing one changes
// what a receiver reads.
enum WireType : uint32_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

/// Appends protobuf fields to a byte string. Nested messages are written
/// into their own writer and appended with their length.
class ProtoWriter {
public:
  std::string bytes;

  // Writes seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
  // gives AC 02: 300 | 0x80 cut to eight bits is AC, then 300 >> 7 is 2. Zero still takes one
  // byte.
  void varint(uint64_t value) {
    while (value >= 0x80) {
      bytes.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    bytes.push_back(static_cast<char>(value));
  }
  // Field 1 with LengthDelimited gives (1 << 3) | 2 = 0x0A. Field numbers up to 15 fit in one
  // byte.
  void tag(uint32_t field, WireType type) { varint((uint64_t(field) << 3) | type); }
  void fixed64(uint32_t field, uint64_t value) {
    tag(field, Fixed64);
    rawFixed64(value);
  }
  void doubleField(uint32_t field, double value) {
    uint64_t raw;
    // Copies the bit pattern; a plain cast would convert the number instead, and reading through a
    // cast pointer would break the aliasing rules.
    std::memcpy(&raw, &value, sizeof raw);
    fixed64(field, raw);
  }
  void varintField(uint32_t field, uint64_t value) {
    tag(field, Varint);
    varint(value);
  }
  // Writes tag and length even for an empty value, so nested messages and values whose presence
  // carries meaning are not lost.
  void bytesField(uint32_t field, std::string_view value) {
    tag(field, LengthDelimited);
    varint(value.size());
    bytes.append(value.data(), value.size());
  }
  /// Skipped when empty, as proto3 does for plain string fields.
  void stringField(uint32_t field, std::string_view value) {
    if (!value.empty())
      bytesField(field, value);
  }
  void message(uint32_t field, const ProtoWriter &nested) { bytesField(field, nested.bytes); }
  // One tag and one total length cover all elements: three values as field 6 give 0x32, 0x18 and
  // then 24 bytes. An empty vector still writes the tag and a zero length.
  void packedFixed64(uint32_t field, const std::vector<uint64_t> &values) {
    ProtoWriter packed;
    for (uint64_t value : values)
      packed.rawFixed64(value);
    bytesField(field, packed.bytes);
  }
  void packedDouble(uint32_t field, const std::vector<double> &values) {
    ProtoWriter packed;
    for (double value : values) {
      uint64_t raw;
      std::memcpy(&raw, &value, sizeof raw);
      packed.rawFixed64(raw);
    }
    bytesField(field, packed.bytes);
  }

private:
  void rawFixed64(uint64_t value) {
    // Lowest byte first whatever the host's byte order, as the wire format requires.
    for (int i = 0; i < 8; ++i)
      bytes.push_back(static_cast<char>(value >> (8 * i)));
  }
};

// opentelemetry.proto.common.v1.AnyValue
ProtoWriter anyValue(const OwnedAttributeValue &value);

// Calls back into anyValue for each element, wrapped first so that the variant holds exactly T.
template <typename T> ProtoWriter arrayValue(const std::vector<T> &values) {
  ProtoWriter array; // ArrayValue: repeated AnyValue values = 1
  for (const auto &value : values)
    array.message(1, anyValue(OwnedAttributeValue(T(value))));
  return array;
}

ProtoWriter anyValue(const OwnedAttributeValue &value) {
  ProtoWriter out;
  // Integers are widened through int64_t, so a negative 32-bit value is sign-extended: -1 becomes
  // a ten-byte varint, as protobuf's int64 expects. The last branch takes the remaining
  // alternatives, which must be vectors for arrayValue to accept them.
  std::visit(
      [&](const auto &v) {
        using T = std::decay_t<decltype(v)>;
        // Tested before the integral branch, since bool counts as an integral type and would
        // otherwise go out as an integer field.
        if constexpr (std::is_same_v<T, bool>)
          out.varintField(2, v);
        else if constexpr (std::is_same_v<T, double>)
          out.doubleField(4, v);
        else if constexpr (std::is_integral_v<T>)
          out.varintField(3, static_cast<uint64_t>(static_cast<int64_t>(v)));
        else if constexpr (std::is_same_v<T, std::string>)
          out.bytesField(1, v); // present even when empty
        else if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
          out.bytesField(7, std::string_view(reinterpret_cast<const char *>(v.data()), v.size()));
        else
          out.message(5, arrayValue(v));
      },
      value);
  return out;
}

// repeated KeyValue (key = 1, value = 2) as field \p field.
void attributes(ProtoWriter &out, uint32_t field, const AttributeMap &map) {
  for (const auto &[key, value] : map) {
    ProtoWriter keyValue;
    keyValue.bytesField(1, key);
    keyValue.message(2, anyValue(value));
    out.message(field, keyValue);
  }
}

// opentelemetry.proto.resource.v1.Resource
ProtoWriter resource(const Resource *resource) {
  ProtoWriter out;
  // Null gives an empty message, which the callers still write as a tag and a zero length.
  if (resource)
    attributes(out, 1, resource->GetAttributes());
  return out;
}

// opentelemetry.proto.common.v1.InstrumentationScope
ProtoWriter scope(const InstrumentationScope *scope) {
  ProtoWriter out;
  if (scope) {
    out.stringField(1, scope->name);
    out.stringField(2, scope->version);
    attributes(out, 3, scope->attributes);
  }
  return out;
}

// opentelemetry.proto.metrics.v1.Metric
ProtoWriter metric(const sdk::MetricData &data) {
  ProtoWriter out;
  out.stringField(1, data.descriptor.name);
  out.stringField(2, data.descriptor.description);
  out.stringField(3, data.descriptor.unit);
  // The first point decides the kind for the whole metric; with no points it is written as a Sum
  // without data points.
  bool isHistogram = !data.points.empty() && std::holds_alternative<sdk::HistogramPointData>(data.points[0].point);
  ProtoWriter body; // Sum or Histogram
  for (const sdk::PointDataAttributes &point : data.points) {
    ProtoWriter dataPoint;
    if (const auto *sum = std::get_if<sdk::SumPointData>(&point.point)) {
      // NumberDataPoint
      attributes(dataPoint, 7, point.attributes);
      dataPoint.fixed64(2, data.startTime);
      dataPoint.fixed64(3, data.endTime);
      if (const auto *asInt = std::get_if<int64_t>(&sum->value))
        dataPoint.fixed64(6, static_cast<uint64_t>(*asInt));
      else
        dataPoint.doubleField(4, std::get<double>(sum->value));
    } else {
      // HistogramDataPoint
      const auto &histogram = std::get<sdk::HistogramPointData>(point.point);
      attributes(dataPoint, 9, point.attributes);
      dataPoint.fixed64(2, data.startTime);
      dataPoint.fixed64(3, data.endTime);
      dataPoint.fixed64(4, histogram.count);
      dataPoint.doubleField(5, histogram.sum);
      dataPoint.packedFixed64(6, histogram.counts);
      dataPoint.packedDouble(7, histogram.boundaries);
      // No minimum or maximum exists until a value is recorded, so both fields are left out at
      // count zero.
      if (histogram.recordMinMax && histogram.count > 0) {
        dataPoint.doubleField(11, histogram.min);
        dataPoint.doubleField(12, histogram.max);
      }
    }
    body.message(1, dataPoint);
  }
  // Sum and Histogram both use field 1 for points and field 2 for temporality, so one body serves
  // either until is_monotonic is added for a Sum.
  body.varintField(2, static_cast<uint64_t>(data.temporality));
  if (isHistogram) {
    out.message(9, body);
  } else {
    body.varintField(3, 1); // is_monotonic: counters only
    out.message(7, body);
  }
  return out;
}

uint64_t nanosSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// opentelemetry.proto.logs.v1.LogRecord
ProtoWriter logRecord(const sdk::ReadWriteLogRecord &record) {
  ProtoWriter out;
  out.fixed64(1, nanosSinceEpoch(record.GetTimestamp()));
  out.fixed64(11, nanosSinceEpoch(record.GetObservedTimestamp()));
  out.varintField(2, static_cast<uint64_t>(record.GetSeverity()));
  out.stringField(3, severityText(record.GetSeverity()));
  out.message(5, anyValue(record.GetBody()));
  attributes(out, 6, record.GetAttributes());
  return out;
}

} // namespace

std::string encodeMetricsRequest(const sdk::ResourceMetrics &data) {
  ProtoWriter resourceMetrics;
  resourceMetrics.message(1, resource(data.resource));
  for (const sdk::ScopeMetrics &scopeMetrics : data.scopeMetrics) {
    ProtoWriter scoped;
    scoped.message(1, scope(scopeMetrics.scope));
    for (const sdk::MetricData &metricData : scopeMetrics.metrics)
      scoped.message(2, metric(metricData));
    if (scopeMetrics.scope)
      scoped.stringField(3, scopeMetrics.scope->schemaUrl);
    resourceMetrics.message(2, scoped);
  }
  if (data.resource)
    resourceMetrics.stringField(3, data.resource->GetSchemaURL());
  ProtoWriter request;
  request.message(1, resourceMetrics);
  // A member of a local is not moved implicitly on return; std::move avoids copying the whole
  // encoded request.
  return std::move(request.bytes);
}

std::string encodeLogsRequest(Span<std::unique_ptr<sdk::Recordable>> records) {
  // Group by resource, then by scope, keeping the order of first appearance.
  struct ScopeGroup {
    const InstrumentationScope *scope;
    std::vector<const sdk::ReadWriteLogRecord *> records;
  };
  struct ResourceGroup {
    const Resource *resource;
    std::vector<ScopeGroup> scopes;
  };
  // Records with resources A, B, A yield two groups, the first holding records one and three.
  // Groups only borrow their pointers, so the batch must stay alive until encoding ends.
  std::vector<ResourceGroup> groups;
  for (const auto &recordable : records) {
    const auto *record = dynamic_cast<const sdk::ReadWriteLogRecord *>(recordable.get());
    // Skipped without a log entry; if no record remains, the result is an empty string.
    if (!record)
      continue;
    // Compares addresses, not contents: equal resources held as separate objects form separate
    // groups, and null forms a group of its own. Scopes are matched the same way.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const ResourceGroup &g) { return g.resource == record->GetResource(); });
    // The insert may reallocate and invalidate the old iterator, so its result replaces it. Adding
    // scopes below leaves group valid, as only the inner vector grows.
    if (group == groups.end())
      group = groups.insert(groups.end(), ResourceGroup{record->GetResource(), {}});
    auto scoped = std::find_if(group->scopes.begin(), group->scopes.end(),
                               [&](const ScopeGroup &g) { return g.scope == record->GetInstrumentationScope(); });
    if (scoped == group->scopes.end())
      scoped = group->scopes.insert(group->scopes.end(), ScopeGroup{record->GetInstrumentationScope(), {}});
    scoped->records.push_back(record);
  }

  ProtoWriter request;
  for (const ResourceGroup &group : groups) {
    ProtoWriter resourceLogs;
    resourceLogs.message(1, resource(group.resource));
    for (const ScopeGroup &scoped : group.scopes) {
      ProtoWriter scopeLogs;
      scopeLogs.message(1, scope(scoped.scope));
      for (const sdk::ReadWriteLogRecord *record : scoped.records)
        scopeLogs.message(2, logRecord(*record));
      if (scoped.scope)
        scopeLogs.stringField(3, scoped.scope->schemaUrl);
      resourceLogs.message(2, scopeLogs);
    }
    if (group.resource)
      resourceLogs.stringField(3, group.resource->GetSchemaURL());
    request.message(1, resourceLogs);
  }
  return std::move(request.bytes);
}

} // namespace otel::otlp

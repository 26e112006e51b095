//===- test/telemetry/OtlpJson.h - Reading decoded OTLP requests -*- C++ -*-===//
//
// The collector writes each request as the JSON form of its protobuf
// message (64-bit integers as strings). These helpers walk that form.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_TELEMETRY_OTLPJSON_H
#define XELRT_TEST_TELEMETRY_OTLPJSON_H

#include "llvm/Support/JSON.h"

#include <string>
#include <vector>

namespace Q::Test {

/// The requests sent to \p path ("/v1/logs" or "/v1/metrics").
inline std::vector<const llvm::json::Object *> requestsTo(const std::vector<llvm::json::Value> &all,
                                                          llvm::StringRef path) {
  std::vector<const llvm::json::Object *> found;
  for (const llvm::json::Value &value : all)
    if (const llvm::json::Object *entry = value.getAsObject())
      if (entry->getString("path") == path)
        found.push_back(entry);
  return found;
}

/// The AnyValue of \p key in a KeyValue list, or null.
inline const llvm::json::Object *attributeValue(const llvm::json::Array *attributes, llvm::StringRef key) {
  if (!attributes)
    return nullptr;
  for (const llvm::json::Value &item : *attributes)
    if (const llvm::json::Object *pair = item.getAsObject())
      if (pair->getString("key") == key)
        return pair->getObject("value");
  return nullptr;
}

/// "stringValue", "boolValue", "intValue", "doubleValue", "arrayValue" or
/// "" for the one alternative an AnyValue holds.
inline std::string anyValueKind(const llvm::json::Object *value) {
  if (!value || value->size() != 1)
    return "";
  return value->begin()->first.str();
}

/// Every log record of a logs request, with its resource's attributes.
struct DecodedLogRecord {
  const llvm::json::Object *record;
  const llvm::json::Array *resourceAttributes;
};
inline std::vector<DecodedLogRecord> logRecords(const llvm::json::Object &entry) {
  std::vector<DecodedLogRecord> found;
  const llvm::json::Object *request = entry.getObject("request");
  const llvm::json::Array *resourceLogs = request ? request->getArray("resourceLogs") : nullptr;
  if (!resourceLogs)
    return found;
  for (const llvm::json::Value &resourceValue : *resourceLogs) {
    const llvm::json::Object *resourceLog = resourceValue.getAsObject();
    const llvm::json::Object *resource = resourceLog->getObject("resource");
    const llvm::json::Array *attributes = resource ? resource->getArray("attributes") : nullptr;
    if (const llvm::json::Array *scopeLogs = resourceLog->getArray("scopeLogs"))
      for (const llvm::json::Value &scopeValue : *scopeLogs)
        if (const llvm::json::Array *records = scopeValue.getAsObject()->getArray("logRecords"))
          for (const llvm::json::Value &record : *records)
            found.push_back({record.getAsObject(), attributes});
  }
  return found;
}

/// Every metric of a metrics request.
inline std::vector<const llvm::json::Object *> metrics(const llvm::json::Object &entry) {
  std::vector<const llvm::json::Object *> found;
  const llvm::json::Object *request = entry.getObject("request");
  const llvm::json::Array *resourceMetrics = request ? request->getArray("resourceMetrics") : nullptr;
  if (!resourceMetrics)
    return found;
  for (const llvm::json::Value &resourceValue : *resourceMetrics)
    if (const llvm::json::Array *scopes = resourceValue.getAsObject()->getArray("scopeMetrics"))
      for (const llvm::json::Value &scopeValue : *scopes)
        if (const llvm::json::Array *list = scopeValue.getAsObject()->getArray("metrics"))
          for (const llvm::json::Value &metric : *list)
            found.push_back(metric.getAsObject());
  return found;
}

} // namespace Q::Test

#endif

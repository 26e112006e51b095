//===- platform/otel/Resource.cpp - The entity that produces telemetry ----===//
#include "platform/otel/Resource.h"

namespace otel {

// Builds resources by value and keeps two shared ones that live as long as the process; merging
// works on a copy, so neither operand changes.
Resource Resource::Create(AttributeMap attributes, std::string schemaUrl) {
  return Resource(std::move(attributes), std::move(schemaUrl));
}

const Resource &Resource::GetDefault() {
  // Never destroyed: exporters still running at exit may read it.
  static const Resource *resource = new Resource(AttributeMap{{"service.name", std::string("unknown_service")},
                                                              {"telemetry.sdk.language", std::string("cpp")},
                                                              {"telemetry.sdk.name", std::string(SdkName)},
                                                              {"telemetry.sdk.version", std::string(SdkVersion)}},
                                                 std::string());
  return *resource;
}

const Resource &Resource::GetEmpty() {
  // Created on first use and never freed, like the default resource, so a reference to it stays
  // valid during exit.
  static const Resource *resource = new Resource(AttributeMap(), std::string());
  return *resource;
}

Resource Resource::Merge(const Resource &other) const {
  AttributeMap merged = attributes;
  for (const auto &[key, value] : other.attributes)
    merged.insert_or_assign(key, value);
  // Two different non-empty schema URLs raise no error: this resource's is kept, even though the
  // other's attribute values win.
  return Resource(std::move(merged), schemaUrl.empty() ? other.schemaUrl : schemaUrl);
}

} // namespace otel

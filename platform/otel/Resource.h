//===- platform/otel/Resource.h - The entity that produces telemetry -*- C++ -*-===//
//
// A resource is an immutable set of attributes describing the process that
// sends telemetry, with an optional schema URL. The default resource names
// the service ("unknown_service") and this SDK.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_RESOURCE_H
#define XELRT_PLATFORM_OTEL_RESOURCE_H

#include "platform/otel/Attributes.h"

#include <string>

namespace otel {

class Resource {
public:
  /// A resource of exactly \p attributes.
  static Resource Create(AttributeMap attributes, std::string schemaUrl = {});
  /// service.name, telemetry.sdk.language, telemetry.sdk.name and
  /// telemetry.sdk.version.
  static const Resource &GetDefault();
  /// An empty resource.
  static const Resource &GetEmpty();

  /// This resource's attributes updated with \p other's: on equal keys the
  /// value of \p other wins. The schema URL is this one's unless it is empty.
  Resource Merge(const Resource &other) const;

  const AttributeMap &GetAttributes() const { return attributes; }
  const std::string &GetSchemaURL() const { return schemaUrl; }

private:
  Resource(AttributeMap attributes, std::string schemaUrl)
      : attributes(std::move(attributes)), schemaUrl(std::move(schemaUrl)) {}

  AttributeMap attributes;
  std::string schemaUrl;
};

/// The name and version of the library that produced a batch of telemetry.
struct InstrumentationScope {
  std::string name;
  std::string version;
  std::string schemaUrl;
  AttributeMap attributes;
};

/// The SDK's own name and version, as the default resource reports them.
inline constexpr const char *SdkName = "xelrt-otel";
inline constexpr const char *SdkVersion = "1.0.0";

} // namespace otel

#endif

//===- platform/otel/ReservedHost.h - Names that never resolve --*- C++ -*-===//
//
// A host under the reserved ".invalid" domain never resolves (RFC 6761):
// the built-in telemetry collector and crash-upload addresses use it so that
// nothing leaves the machine unless an address is configured. Senders skip
// such a URL without asking a resolver. Header-only, so that the crash
// handler program uses it without the OpenTelemetry layer.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_RESERVEDHOST_H
#define XELRT_PLATFORM_OTEL_RESERVEDHOST_H

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace otel::http {

/// Whether the host of \p url lies under ".invalid" (false for a URL libcurl
/// cannot parse).
inline bool hasReservedInvalidHost(const std::string &url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  char *host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
    return false;
  std::string name(host);
  curl_free(host);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!name.empty() && name.back() == '.')
    name.pop_back();
  return name == "invalid" || (name.size() > 8 && name.compare(name.size() - 8, 8, ".invalid") == 0);
}

} // namespace otel::http

#endif

//===- platform/otel/HttpClient.h - One-shot HTTP POST over libcurl -*- C++ -*-===//
//
// The OTLP/HTTP exporters' transport: a POST with a total time limit that
// another thread can cancel. Only http and https URLs are used, redirects are
// not followed, and a host under the reserved ".invalid" domain fails at once
// without touching the network (RFC 6761). libcurl is initialised once per
// process and never cleaned up, and OpenSSL under it without its clean-up at
// exit, so threads still sending while the process exits are safe. At exit
// no new request starts and those in flight give up.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_HTTPCLIENT_H
#define XELRT_PLATFORM_OTEL_HTTPCLIENT_H

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace otel::http {

struct PostResult {
  /// The response status; 0 when none arrived.
  long status = 0;
  /// Why no status arrived, or the start of the response body otherwise.
  std::string message;
  bool ok() const { return status >= 200 && status < 300; }
};

/// Initialises libcurl, and the TLS library under it, once per process;
/// false when that failed. A sender calls it on the thread that creates it,
/// so that no export thread is the first to initialise them while the
/// process is already exiting.
bool initialise();

/// POSTs \p body to \p url. Gives up after \p timeout, or soon after
/// \p cancelled becomes true or the process starts to exit.
PostResult post(const std::string &url, std::string_view contentType, std::string_view body,
                std::chrono::milliseconds timeout, const std::atomic<bool> &cancelled);

} // namespace otel::http

#endif

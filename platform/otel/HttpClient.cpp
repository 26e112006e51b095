//===- platform/otel/HttpClient.cpp - One-shot HTTP POST over libcurl -----===//
#include "platform/otel/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace otel::http {

namespace {

bool initialiseCurl() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

/// Whether the URL's host lies under ".invalid", which never resolves.
bool hasReservedInvalidHost(const std::string &url) {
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

size_t keepResponseStart(char *data, size_t size, size_t count, void *user) {
  auto *text = static_cast<std::string *>(user);
  size_t bytes = size * count;
  if (text->size() < 512)
    text->append(data, std::min(bytes, 512 - text->size()));
  return bytes;
}

int checkCancelled(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool> *>(user)->load(std::memory_order_relaxed) ? 1 : 0;
}

} // namespace

PostResult post(const std::string &url, std::string_view contentType, std::string_view body,
                std::chrono::milliseconds timeout, const std::atomic<bool> &cancelled) {
  PostResult result;
  if (cancelled.load()) {
    result.message = "cancelled";
    return result;
  }
  if (hasReservedInvalidHost(url)) {
    result.message = "the host is under the reserved .invalid domain";
    return result;
  }
  if (!initialiseCurl()) {
    result.message = "libcurl could not be initialised";
    return result;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    result.message = "libcurl could not create a handle";
    return result;
  }
  std::string header = "Content-Type: " + std::string(contentType);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, header.c_str()),
                                                                      &curl_slist_free_all);
  // No "Expect: 100-continue" round trip before larger bodies.
  if (curl_slist *more = headers ? curl_slist_append(headers.get(), "Expect:") : nullptr)
    (void)more;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL *h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keepResponseStart);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.message);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkCancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(&cancelled));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    result.status = 0;
    result.message = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    return result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

} // namespace otel::http

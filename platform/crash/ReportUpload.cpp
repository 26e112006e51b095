//===- platform/crash/ReportUpload.cpp - Uploading one crash report -------===//
#include "platform/crash/ReportUpload.h"

#include <curl/curl.h>

#include <memory>

namespace Q::Crash {

namespace {
// Posts one crash report with libcurl as a multipart form and reduces the outcome to true or an
// error text. The form is built part by part, attached to the transfer and sent in one blocking
// call. Setup, transport and HTTP status failures each fill the error text, and the caller then
// leaves the report pending.
constexpr long UploadTimeoutSeconds = 60;
constexpr long ConnectTimeoutSeconds = 15;

// Claims the whole chunk as consumed; a smaller count would make libcurl abort the transfer with a
// write error.
size_t discardBody(char *, size_t size, size_t count, void *) { return size * count; }
} // namespace

bool uploadReport(const std::string &url, const std::string &reportPath, const std::string &reportName,
                  const std::map<std::string, std::string> &annotations, const std::vector<std::string> &attachments,
                  std::string &error) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    error = "cannot initialise libcurl";
    return false;
  }
  std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    error = "cannot create a transfer";
    return false;
  }
  // Declared after the transfer handle, so it is freed first, yet it outlives the perform call
  // that reads it.
  std::unique_ptr<curl_mime, void (*)(curl_mime *)> form(curl_mime_init(curl.get()), &curl_mime_free);
  for (const auto &[key, value] : annotations) {
    curl_mimepart *part = curl_mime_addpart(form.get());
    curl_mime_name(part, key.c_str());
    // The explicit size lets a value contain zero bytes.
    curl_mime_data(part, value.c_str(), value.size());
  }
  curl_mimepart *report = curl_mime_addpart(form.get());
  curl_mime_name(report, "report");
  curl_mime_filename(report, reportName.c_str());
  curl_mime_type(report, "application/json");
  // libcurl reads the contents during the transfer, so the report must stay at this path until the
  // function returns.
  if (curl_mime_filedata(report, reportPath.c_str()) != CURLE_OK) {
    error = "cannot read " + reportPath;
    return false;
  }
  for (const std::string &attachment : attachments) {
    curl_mimepart *part = curl_mime_addpart(form.get());
    curl_mime_name(part, "attachment");
    // A missing attachment is left out rather than failing the report.
    if (curl_mime_filedata(part, attachment.c_str()) != CURLE_OK)
      curl_mime_data(part, "", 0);
  }

  char errorBuffer[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "vorlant-crashpad-handler");
  // Covers the whole transfer, connecting included, so a stalled server holds the handler for
  // about a minute at most.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, UploadTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSeconds);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &discardBody);
  // Only the web's own schemes; a redirect never leaves them either.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    // The buffer starts empty, so the generic text for the code is used when libcurl wrote no
    // detail.
    error = *errorBuffer ? errorBuffer : curl_easy_strerror(code);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error still counts as a completed transfer, so a 404 or 500 is caught here, as is a
  // 302, since redirects are not followed.
  if (status < 200 || status > 299) {
    error = "the server answered " + std::to_string(status);
    return false;
  }
  return true;
}

} // namespace Q::Crash

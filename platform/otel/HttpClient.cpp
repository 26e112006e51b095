//===- platform/otel/HttpClient.cpp - One-shot HTTP POST over libcurl -----===//
#include "platform/otel/HttpClient.h"

#include "platform/otel/ReservedHost.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace otel::http {

namespace {

using Clock = std::chrono::steady_clock;

/// How often a request in flight looks at its cancellation flags.
constexpr int CancelCheckMilliseconds = 50;
/// How long past the latest time-out of the requests in flight the exit
/// still waits for them: a thread starved of the processor may be late.
constexpr std::chrono::seconds ExitGrace(2);

/// The requests in flight, so that the exit can end them: it stops new
/// ones and has the running ones give up. When the TLS library under libcurl
/// was initialised by the host before this layer, its clean-up at exit
/// (registered first, so run after the handler here) would free what they
/// use: the handler waits for them, bounded by their own time-outs. Never
/// destroyed: threads may still finish at exit.
struct RequestsInFlight {
  std::mutex mutex;
  std::condition_variable idle;
  unsigned count = 0;
  /// When the last of them gives up by its own time-out.
  Clock::time_point latestDeadline;
  std::atomic<bool> exiting{false};
};

RequestsInFlight &requestsInFlight() {
  static RequestsInFlight *requests = new RequestsInFlight();
  return *requests;
}

/// Usually the requests notice at once and end within a poll interval; a
/// thread starved of the processor inside a long step (loading the
/// certificate store) is waited for until its request's time-out has passed.
void endRequestsAtExit() {
  RequestsInFlight &requests = requestsInFlight();
  std::unique_lock<std::mutex> lock(requests.mutex);
  requests.exiting.store(true);
  requests.idle.wait_until(lock, requests.latestDeadline + ExitGrace, [&] { return requests.count == 0; });
}

/// Counts one request from before its transfer is made until after it is
/// cleaned up; refused once the process is exiting.
class InFlightRequest {
public:
  explicit InFlightRequest(std::chrono::milliseconds timeout) {
    RequestsInFlight &requests = requestsInFlight();
    std::lock_guard<std::mutex> lock(requests.mutex);
    admitted = !requests.exiting.load();
    if (!admitted)
      return;
    ++requests.count;
    requests.latestDeadline =
        std::max(requests.latestDeadline, Clock::now() + std::min<Clock::duration>(timeout, std::chrono::hours(1)));
  }
  ~InFlightRequest() {
    if (!admitted)
      return;
    RequestsInFlight &requests = requestsInFlight();
    std::lock_guard<std::mutex> lock(requests.mutex);
    if (--requests.count == 0)
      requests.idle.notify_all();
  }
  InFlightRequest(const InFlightRequest &) = delete;
  InFlightRequest &operator=(const InFlightRequest &) = delete;

  bool admitted = false;
};

size_t keepResponseStart(char *data, size_t size, size_t count, void *user) {
  auto *text = static_cast<std::string *>(user);
  size_t bytes = size * count;
  if (text->size() < 512)
    text->append(data, std::min(bytes, 512 - text->size()));
  return bytes;
}

/// Runs the transfer of \p easy until it ends, or until \p cancelled is set
/// or the process is exiting; its result, or CURLE_ABORTED_BY_CALLBACK.
CURLcode perform(CURL *easy, const std::atomic<bool> &cancelled) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
    return CURLE_OUT_OF_MEMORY;
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg *message = curl_multi_info_read(multi.get(), &left);
      code = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (cancelled.load() || requestsInFlight().exiting.load())
      break;
    if (curl_multi_poll(multi.get(), nullptr, 0, CancelCheckMilliseconds, nullptr) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return code;
}

/// OpenSSL frees its global state in an exit handler of its own, even while
/// other threads still use it: a thread sending over HTTPS then crashes at
/// exit. Initialised first with that handler switched off, its state lives
/// until the process ends. The entry point is looked up in libcurl's own
/// libraries, so a libcurl on another TLS library is served as well.
void initialiseOpenSslWithoutExitCleanUp() {
  using InitCrypto = int (*)(uint64_t options, const void *settings);
  constexpr uint64_t NoAtExit = 0x00080000; // OPENSSL_INIT_NO_ATEXIT
  Dl_info curlLibrary;
  if (!::dladdr(reinterpret_cast<void *>(&curl_global_init), &curlLibrary) || !curlLibrary.dli_fname)
    return;
  void *curl = ::dlopen(curlLibrary.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!curl)
    return;
  if (auto init = reinterpret_cast<InitCrypto>(::dlsym(curl, "OPENSSL_init_crypto")))
    (void)init(NoAtExit, nullptr);
  ::dlclose(curl);
}

} // namespace

bool initialise() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    initialiseOpenSslWithoutExitCleanUp();
    ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // After libcurl's initialisation, so that it runs before the exit
    // handler of a TLS library that libcurl initialised.
    if (ok)
      ok = std::atexit(&endRequestsAtExit) == 0;
  });
  return ok;
}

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
  if (!initialise()) {
    result.message = "libcurl could not be initialised";
    return result;
  }
  // Declared before the transfer's handles, so it ends after their clean-up.
  timeout = std::max(timeout, std::chrono::milliseconds(1));
  InFlightRequest inFlight(timeout);
  if (!inFlight.admitted) {
    result.message = "the process is exiting";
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
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keepResponseStart);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.message);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  CURLcode code = perform(h, cancelled);
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    result.message = "cancelled";
    return result;
  }
  if (code != CURLE_OK) {
    result.status = 0;
    result.message = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    return result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

} // namespace otel::http

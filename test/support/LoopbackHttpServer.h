//===- test/support/LoopbackHttpServer.h - A recording HTTP peer --*- C++ -*-===//
//
// An HTTP/1.1 server on 127.0.0.1 that answers every request with one fixed
// status and records what it received (request line, headers, body). Enough
// for one client at a time with a Content-Length body, which is what the
// crash handler's uploads are.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_CRASH_LOOPBACKHTTPSERVER_H
#define XELRT_TEST_CRASH_LOOPBACKHTTPSERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// A background thread accepts loopback connections one after another, parses one request from
// each, replies and closes the connection. The constructor is already listening when it starts
// that thread, so a client can connect as soon as the object exists. Finished requests pass to the
// test's thread through a list guarded by a mutex, with a condition variable to wake
// waitForRequests. The destructor raises a stop flag and joins the thread before closing the
// listening socket.
struct HttpRequest {
  std::string requestLine;
  std::string headers;
  std::string body;
};

class LoopbackHttpServer {
public:
  explicit LoopbackHttpServer(int status = 200) : status(status) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname reports which; servers in
    // parallel tests do not collide.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      std::abort();
    port = ntohs(address.sin_port);
    // Started last, since the thread uses the listener and the members declared after it, all of
    // which are initialized by now.
    worker = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stopping = true;
    // Joining before the close keeps the worker from polling a closed descriptor. An idle worker
    // notices the flag within about 50 ms, but one in the middle of a request finishes or times
    // out first.
    worker.join();
    ::close(listener);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  /// Waits up to \p timeout for \p count requests; returns what arrived.
  std::vector<HttpRequest> waitForRequests(size_t count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    // The mutex is released while waiting, so the worker can add requests. After a timeout the
    // returned copy may hold fewer than count.
    arrived.wait_for(lock, timeout, [&] { return requests.size() >= count; });
    return requests;
  }

private:
  void serve() {
    while (!stopping) {
      pollfd poller = {listener, POLLIN, 0};
      if (::poll(&poller, 1, 50) <= 0)
        continue;
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0)
        continue;
      HttpRequest request;
      // A request that breaks off or stalls is neither answered nor recorded; its connection is
      // just closed.
      if (readRequest(connection, request)) {
        // MSG_NOSIGNAL turns a client that has already hung up into a failed send instead of a
        // SIGPIPE that would end the test process.
        std::string reply = "HTTP/1.1 " + std::to_string(status) +
                            " Status\r\nContent-Length: 2\r\n"
                            "Connection: close\r\n\r\nok";
        (void)!::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Recording follows the reply, so a client may have its answer before the request is
        // listed; tests should go through waitForRequests.
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(std::move(request));
        arrived.notify_all();
      }
      ::close(connection);
    }
  }

  bool readRequest(int connection, HttpRequest &request) {
    std::string data;
    size_t headerEnd;
    // The whole buffer is searched after each read because the blank line may arrive split across
    // two reads.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos)
      if (!readSome(connection, data))
        return false;
    std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    request.requestLine = head.substr(0, lineEnd);
    request.headers = lineEnd == std::string::npos ? "" : head.substr(lineEnd + 2);
    // Header names are case-insensitive, so matching uses a lowered copy and the recorded headers
    // keep their spelling.
    std::string lower = request.headers;
    for (char &c : lower)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t lengthAt = lower.find("content-length:");
    // The 15 skips "content-length:", and strtoul passes over the space and stops at the line end,
    // so "Content-Length: 12" gives 12. Without the header no body is awaited.
    size_t length = lengthAt == std::string::npos ? 0 : std::strtoul(lower.c_str() + lengthAt + 15, nullptr, 10);
    // Such a client may hold back its body until this interim reply arrives, so it must go out
    // before the body is read.
    if (lower.find("expect: 100-continue") != std::string::npos) {
      static const char Continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::send(connection, Continue, sizeof Continue - 1, MSG_NOSIGNAL);
    }
    // Reads may run past the headers: if "hel" of a 5-byte body came with them, the loop waits for
    // the other 2 bytes.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length)
      if (!readSome(connection, request.body))
        return false;
    return true;
  }

  static bool readSome(int connection, std::string &data) {
    pollfd poller = {connection, POLLIN, 0};
    // The 10-second limit applies to each read, not to the whole request.
    if (::poll(&poller, 1, 10000) <= 0)
      return false;
    char buffer[4096];
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    // Zero means the peer closed its side, which here counts as a failure like an error does.
    if (n <= 0)
      return false;
    data.append(buffer, size_t(n));
    return true;
  }

  int status;
  int listener = -1;
  int port = 0;
  // Atomic because the destroying thread sets it while the worker reads it without the mutex.
  std::atomic<bool> stopping{false};
  std::thread worker;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<HttpRequest> requests;
};

} // namespace TestSupport

#endif

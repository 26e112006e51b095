//===- test/telemetry/TelemetryExitTest.cpp - Hosts exiting with HTTPS exports in flight -===//
//
// Hosts (forked children) emit telemetry to an HTTPS collector on loopback
// that accepts every connection and never answers, so their export threads
// are inside libcurl's TLS library, loading certificates or waiting in the
// handshake, when the hosts exit: with the context still alive, right after
// releasing it, and releasing it as the exports time out. Every host must
// end with its own exit code.
//
//===----------------------------------------------------------------------===//
#include "init/Context.h"
#include "init/ContextStartup.h"
#include "init/TelemetryContext.h"
#include "test/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Q;

namespace {

/// A peer on 127.0.0.1 that accepts every connection, reads whatever it is
/// sent and never writes a byte. It runs in a child process of its own, so
/// that this process has no thread when it forks the hosts.
class SilentPeer {
public:
  SilentPeer() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int lifeline[2], report[2];
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::pipe2(lifeline, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "cannot set the peer up";
      return;
    }
    port = ntohs(address.sin_port);
    pid = ::fork();
    if (pid == 0) {
      ::close(lifeline[1]);
      ::close(report[0]);
      serve(listener, lifeline[0], report[1]);
    }
    ::close(listener);
    ::close(lifeline[0]);
    ::close(report[1]);
    lifelineFd = lifeline[1];
    reportFd = report[0];
  }

  /// Stops the peer; the number of connections it accepted.
  int stop() {
    if (pid <= 0)
      return 0;
    ::close(std::exchange(lifelineFd, -1));
    int status = 0;
    ::waitpid(std::exchange(pid, -1), &status, 0);
    int accepted = 0;
    char bytes[256];
    for (ssize_t n; (n = ::read(reportFd, bytes, sizeof bytes)) > 0;)
      accepted += int(n);
    return accepted;
  }

  ~SilentPeer() {
    stop();
    if (reportFd >= 0)
      ::close(reportFd);
  }

  int port = 0;

private:
  /// Accepts and drains connections until the lifeline closes; one byte to
  /// \p reportFd per connection.
  [[noreturn]] static void serve(int listener, int lifelineFd, int reportFd) {
    std::vector<pollfd> watched = {{lifelineFd, POLLIN, 0}, {listener, POLLIN, 0}};
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0)
        continue;
      if (watched[0].revents)
        ::_exit(0);
      for (size_t i = watched.size(); i-- > 2;) {
        if (!watched[i].revents)
          continue;
        char drained[4096];
        if (::read(watched[i].fd, drained, sizeof drained) <= 0) {
          ::close(watched[i].fd);
          watched.erase(watched.begin() + long(i));
        }
      }
      if (watched[1].revents) {
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          watched.push_back({connection, POLLIN, 0});
          (void)!::write(reportFd, "c", 1);
        }
      }
      for (pollfd &entry : watched)
        entry.revents = 0;
    }
  }

  pid_t pid = -1;
  int lifelineFd = -1;
  int reportFd = -1;
};

enum class Ending { ContextAlive, ReleasedAtOnce, ReleasedAsExportsTimeOut };

/// A host: telemetry to \p endpoint, a few events and a metric, then the
/// ending, then exit() with its exit handlers.
int runHost(const std::string &endpoint, Ending ending) {
  ::unsetenv("VORLANT_TELEMETRY_ENABLED");
  ::setenv("VORLANT_CRASH_REPORTING_ENABLED", "0", 1);
  ::setenv("VORLANT_TELEMETRY_EXPORTERS_LOGS_HTTP_ENDPOINT", endpoint.c_str(), 1);
  ::setenv("VORLANT_TELEMETRY_EXPORTERS_METRICS_HTTP_ENDPOINT", endpoint.c_str(), 1);
  ::setenv("NO_PROXY", "*", 1);
  Result<Context *> created = Init::createContext("tls-exit-host", Init::Options{}, "");
  if (!created.ok())
    return 90;
  auto *telemetry = created.value()->getValue<Telemetry::TelemetryContext>();
  if (!telemetry)
    return 91;
  {
    std::shared_ptr<Telemetry::TelemetryLogger> logger = telemetry->getLogger("host");
    for (int i = 0; i < 3; ++i)
      logger->logAtLevel0("host.event", {});
    telemetry->meter->CreateUInt64Counter("host.events")->Add(3);
  }
  switch (ending) {
  case Ending::ContextAlive:
    break;
  case Ending::ReleasedAtOnce:
    created.value()->release();
    break;
  case Ending::ReleasedAsExportsTimeOut:
    // The release waits about 2.5 s (flushes, the metric reader's last
    // export, the log exporter's wait): it ends as the 3 s exports do.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    created.value()->release();
    break;
  }
  std::fflush(nullptr);
  std::exit(0);
}

TEST(TelemetryExit, HostsExitCleanlyWhileHttpsExportsHang) {
  SilentPeer peer;
  ASSERT_GT(peer.port, 0);
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(peer.port);
  struct Case {
    const char *what;
    Ending ending;
  };
  const Case cases[] = {{"context alive at exit", Ending::ContextAlive},
                        {"released at once", Ending::ReleasedAtOnce},
                        {"released as the exports time out", Ending::ReleasedAsExportsTimeOut}};
  constexpr int HostsPerCase = 8;
  std::vector<std::pair<const Case *, std::unique_ptr<TestSupport::Child>>> hosts;
  for (const Case &c : cases)
    for (int i = 0; i < HostsPerCase; ++i)
      hosts.emplace_back(&c, std::make_unique<TestSupport::Child>([&] { return runHost(endpoint, c.ending); }));
  for (auto &[c, host] : hosts) {
    TestSupport::Outcome outcome = host->wait();
    EXPECT_EQ(outcome.exitCode, 0) << c->what << "\n" << outcome.err;
    for (const char *sign : {"double free", "corrupt", "Sanitizer"})
      EXPECT_EQ(outcome.err.find(sign), std::string::npos) << c->what << "\n" << outcome.err;
  }
  // The releasing hosts waited long enough for their exports to connect.
  EXPECT_GE(peer.stop(), 2 * HostsPerCase);
}

} // namespace

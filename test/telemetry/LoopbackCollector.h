//===- test/telemetry/LoopbackCollector.h - An OTLP/HTTP peer on loopback -*- C++ -*-===//
//
// Starts collector.js under node as a child process (argument vector, no
// shell). It listens on 127.0.0.1, decodes every request with the protobuf
// decoders of @opentelemetry/otlp-transformer, and answers as its mode says.
// The decoded requests are read back as JSON.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_TELEMETRY_LOOPBACKCOLLECTOR_H
#define XELRT_TEST_TELEMETRY_LOOPBACKCOLLECTOR_H

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace Q::Test {

class LoopbackCollector {
public:
  /// "ok" (200), "fail" (500), "hang" (never answers), "refuse" (nothing
  /// listens on the port).
  explicit LoopbackCollector(const char *mode) {
    if (llvm::sys::fs::createUniqueDirectory("xelrt-collector", directory)) {
      problem = "cannot create a temporary directory";
      return;
    }
    output = (directory + "/requests.jsonl").str();
    int pipeFds[2], lifeline[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0 || pipe2(lifeline, O_CLOEXEC) != 0) {
      problem = "pipe failed";
      return;
    }
    // The collector reads its standard input until it ends: when this
    // process goes, however it goes, the collector goes too.
    lifelineFd = lifeline[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], STDIN_FILENO);
    std::vector<std::string> args = {XELRT_NODE_EXECUTABLE, XELRT_COLLECTOR_SCRIPT, XELRT_OTLP_ROOT_JS, mode, output};
    std::vector<char *> argv;
    for (std::string &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid, XELRT_NODE_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    close(lifeline[0]);
    if (spawned != 0) {
      pid = -1;
      close(pipeFds[0]);
      problem = std::string("cannot start node: ") + std::strerror(spawned);
      return;
    }
    // Wait for "port <n>\n".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{pipeFds[0], POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0)
        continue;
      char buffer[64];
      ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0)
        break;
      line.append(buffer, n);
    }
    close(pipeFds[0]);
    if (line.rfind("port ", 0) != 0) {
      problem = "the collector did not start (is the npm package installed by scripts/setup.sh?): " + line;
      return;
    }
    port = std::stoi(line.substr(5));
  }

  ~LoopbackCollector() {
    if (lifelineFd >= 0)
      close(lifelineFd);
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status;
      waitpid(pid, &status, 0);
    }
    if (!output.empty())
      llvm::sys::fs::remove(output);
    if (!directory.empty())
      llvm::sys::fs::remove(directory);
  }

  /// Empty when the collector runs; why not otherwise.
  const std::string &error() const { return problem; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

  /// Every request decoded so far, in arrival order.
  std::vector<llvm::json::Value> requests() const {
    std::vector<llvm::json::Value> decoded;
    auto file = llvm::MemoryBuffer::getFile(output);
    if (!file)
      return decoded;
    llvm::SmallVector<llvm::StringRef> lines;
    (*file)->getBuffer().split(lines, '\n', -1, false);
    for (llvm::StringRef line : lines) {
      if (auto value = llvm::json::parse(line))
        decoded.push_back(std::move(*value));
      else
        llvm::consumeError(value.takeError());
    }
    return decoded;
  }

  /// Waits until at least \p count requests arrived (at most 10 seconds).
  std::vector<llvm::json::Value> waitForRequests(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<llvm::json::Value> decoded = requests();
    while (decoded.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      decoded = requests();
    }
    return decoded;
  }

private:
  llvm::SmallString<128> directory;
  std::string output;
  std::string problem;
  pid_t pid = -1;
  int lifelineFd = -1;
  int port = 0;
};

} // namespace Q::Test

#endif

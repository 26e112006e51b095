//===- PLIX/backends/metal/MetalToolchain.cpp - Running Apple's Metal compiler ===//
#include "PLIX/backends/metal/MetalToolchain.h"

#include "TAVRIK/lib/Driver/DeviceContext/GPULibraryLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char **environ;

namespace Q::PLIX {
namespace {

std::mutex &settingsLock() {
  static std::mutex lock;
  return lock;
}

MetalToolchainSettings &currentSettings() {
  static MetalToolchainSettings settings;
  return settings;
}

std::string describeErrno(int error) { return std::strerror(error); }

/// Starts the child; its id, or -errno.
pid_t startChild(const std::string &program, llvm::ArrayRef<std::string> arguments, int logFd) {
  std::vector<char *> pointers;
  for (const std::string &argument : arguments)
    pointers.push_back(const_cast<char *>(argument.c_str()));
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (logFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and nothing blocked,
  // whatever the host installed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int error;
  {
    std::shared_lock<std::shared_mutex> lock(Driver::environmentLock());
    error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error ? -error : pid;
}

/// Waits for \p pid until \p deadline, then kills and reaps it. A pidfd
/// lets the wait sleep until the child ends; without one it polls.
ToolchainOutcome waitForChild(pid_t pid, const std::string &program, std::chrono::steady_clock::time_point deadline) {
  ToolchainOutcome outcome;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto sleepStep = std::chrono::microseconds(100);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR) {
      outcome = {-1, "waiting for " + program + " failed: " + describeErrno(errno)};
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      outcome = {-2, program + " did not finish within its time limit and was killed"};
      break;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd >= 0) {
      pollfd wait{pidfd, POLLIN, 0};
      ::poll(&wait, 1, static_cast<int>(std::min<long long>(remaining, 1000)));
    } else {
      std::this_thread::sleep_for(sleepStep);
      sleepStep = std::min(sleepStep * 2, std::chrono::microseconds(20000));
    }
  }
  if (pidfd >= 0)
    ::close(pidfd);
  if (outcome.ExitCode != 0)
    return outcome;
  if (WIFEXITED(status))
    return {WEXITSTATUS(status), ""};
  if (WIFSIGNALED(status))
    return {-2, program + " was terminated by signal " + std::to_string(WTERMSIG(status)) + " (" +
                    ::strsignal(WTERMSIG(status)) + ")"};
  return {-2, program + " ended abnormally"};
}

} // namespace

MetalToolchainSettings getMetalToolchainSettings() {
  std::lock_guard<std::mutex> lock(settingsLock());
  return currentSettings();
}

ScopedMetalToolchainOverride::ScopedMetalToolchainOverride(std::string program, std::chrono::milliseconds timeLimit) {
  std::lock_guard<std::mutex> lock(settingsLock());
  Previous = currentSettings();
  currentSettings() = {std::move(program), timeLimit};
}

ScopedMetalToolchainOverride::~ScopedMetalToolchainOverride() {
  std::lock_guard<std::mutex> lock(settingsLock());
  currentSettings() = std::move(Previous);
}

ToolchainOutcome runMetalToolchain(const MetalToolchainSettings &settings, llvm::ArrayRef<std::string> arguments,
                                   llvm::StringRef logPath) {
  auto deadline = std::chrono::steady_clock::now() + settings.TimeLimit;
  int logFd = -1;
  if (!logPath.empty()) {
    logFd = ::open(logPath.str().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (logFd < 0)
      return {-1, "cannot open the log file " + logPath.str() + ": " + describeErrno(errno)};
  }
  pid_t pid = startChild(settings.Program, arguments, logFd);
  if (logFd >= 0)
    ::close(logFd);
  if (pid < 0)
    return {-1, "cannot start " + settings.Program + ": " + describeErrno(-pid)};
  return waitForChild(pid, settings.Program, deadline);
}

} // namespace Q::PLIX

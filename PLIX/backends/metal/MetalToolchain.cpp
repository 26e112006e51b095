//===- PLIX/backends/metal/MetalToolchain.cpp - Running Apple's Metal compiler ===//
#include "PLIX/backends/metal/MetalToolchain.h"

#include "TAVRIK/lib/Driver/DeviceContext/GPU/ChildProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace Q::PLIX {
namespace {

// Runs a compiler program as a child process under a deadline and turns the way it ended into an
// exit code and an explanation. The program and time limit live in one process-wide object guarded
// by this mutex: getMetalToolchainSettings copies it out, and ScopedMetalToolchainOverride
// replaces it for its own lifetime. runMetalToolchain reads only the settings passed to it, so an
// override made during a run does not affect that run.
std::mutex &settingsLock() {
  static std::mutex lock;
  return lock;
}

// The caller must hold settingsLock() for as long as it uses the reference.
MetalToolchainSettings &currentSettings() {
  static MetalToolchainSettings settings;
  return settings;
}

std::string describeErrno(int error) { return std::strerror(error); }

/// What the child's end means to the back end: its exit code, or -1 when
/// it did not start and -2 when it crashed or ran out of time.
ToolchainOutcome describeOutcome(const Driver::ChildOutcome &child, const std::string &program) {
  using Kind = Driver::ChildOutcome::Kind;
  switch (child.kind) {
  case Kind::Exited:
    return {child.exitCode, ""};
  case Kind::NotStarted:
    return {-1, "cannot start " + program + ": " + describeErrno(child.error)};
  case Kind::WaitFailed:
    return {-1, "waiting for " + program + " failed: " + describeErrno(child.error)};
  case Kind::TimedOut:
    return {-2, program + " did not finish within its time limit and was killed"};
  case Kind::Signalled:
    break;
  }
  // Signalled leaves the switch to end here; a child killed by signal 9 gives -2 and a text with
  // both the number and the system's name for it.
  return {-2, program + " was terminated by signal " + std::to_string(child.signalNumber) + " (" +
                  ::strsignal(child.signalNumber) + ")"};
}

} // namespace

MetalToolchainSettings getMetalToolchainSettings() {
  std::lock_guard<std::mutex> lock(settingsLock());
  return currentSettings();
}

// Each override saves what it found, so nested ones must end in reverse order of creation or a
// stale setting comes back.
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
  // The clock starts before the log is opened, so that time counts against the limit too.
  auto deadline = std::chrono::steady_clock::now() + settings.TimeLimit;
  int logFd = -1;
  if (!logPath.empty()) {
    // Without O_CREAT the log file must already exist; its old content is discarded. O_CLOEXEC
    // keeps the descriptor out of programs that other threads start meanwhile.
    logFd = ::open(logPath.str().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (logFd < 0)
      return {-1, "cannot open the log file " + logPath.str() + ": " + describeErrno(errno)};
  }
  Driver::ChildProcessOptions options;
  options.standardOutput = Driver::ChildOutput::inherit();
  options.standardError = logFd >= 0 ? Driver::ChildOutput::descriptor(logFd) : Driver::ChildOutput::inherit();
  options.deadline = deadline;
  Driver::ChildOutcome child = Driver::runChildProcess(settings.Program, arguments, options);
  if (logFd >= 0)
    ::close(logFd);
  return describeOutcome(child, settings.Program);
}

} // namespace Q::PLIX

//===- TAVRIK/lib/Driver/DeviceContext/GPU/ChildProcess.cpp - External tools as children -===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/ChildProcess.h"

#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

extern char **environ;

namespace Q::Driver {

namespace {

using Clock = std::chrono::steady_clock;

/// Milliseconds to sleep in one poll before \p deadline: at least 1 while
/// time is left, at most a second so a far deadline is still rechecked.
int pollMilliseconds(Clock::time_point deadline) {
  Clock::time_point now = Clock::now();
  if (now >= deadline)
    return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left + 1, 1000));
}

/// A descriptor closed when it goes.
class OwnedDescriptor {
public:
  OwnedDescriptor() = default;
  OwnedDescriptor(const OwnedDescriptor &) = delete;
  OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;
  ~OwnedDescriptor() { reset(); }
  void reset(int newFd = -1) {
    if (fd >= 0)
      ::close(fd);
    fd = newFd;
  }
  int get() const { return fd; }

private:
  int fd = -1;
};

/// \p fd itself when it lies above the standard streams, else a
/// close-on-exec copy above them held by \p copy: the child's streams are
/// set up in order, and a source among 0-2 would be overwritten before use.
/// -errno when no copy could be made.
int aboveStandardStreams(int fd, OwnedDescriptor &copy) {
  if (fd > STDERR_FILENO)
    return fd;
  int raised = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (raised < 0)
    return -errno;
  copy.reset(raised);
  return raised;
}

/// Adds the action that gives the child \p stream as \p target; false for a
/// descriptor that cannot be used (errno in \p error).
bool addStream(posix_spawn_file_actions_t &actions, const ChildOutput &stream, int target, int captureFd,
               OwnedDescriptor &copy, int &error) {
  switch (stream.kind) {
  case ChildOutput::Kind::Null:
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    return true;
  case ChildOutput::Kind::Inherit:
    return true;
  case ChildOutput::Kind::Descriptor:
  case ChildOutput::Kind::Capture: {
    int source = aboveStandardStreams(stream.kind == ChildOutput::Kind::Capture ? captureFd : stream.fd, copy);
    if (source < 0) {
      error = -source;
      return false;
    }
    posix_spawn_file_actions_adddup2(&actions, source, target);
    return true;
  }
  }
  return true;
}

/// Reads \p fd into \p output until end of file, \p limit bytes or the
/// deadline; false when the deadline passed first.
bool readOutput(int fd, Clock::time_point deadline, size_t limit, std::string &output) {
  char chunk[4096];
  while (output.size() < limit) {
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, pollMilliseconds(deadline));
    if (polled < 0 && errno == EINTR)
      continue;
    if (polled == 0 && Clock::now() >= deadline)
      return false;
    if (polled <= 0)
      continue;
    ssize_t n = ::read(fd, chunk, std::min(sizeof(chunk), limit - output.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      break;
    output.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

/// Waits for the started child until \p deadline, then kills it (its group
/// too when it has one) and reaps it. A pidfd lets the wait sleep until the
/// child ends; without one the wait polls with a growing step.
void waitForChild(ChildOutcome &outcome, bool ownGroup, Clock::time_point deadline) {
  pid_t pid = outcome.pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto sleepStep = std::chrono::microseconds(100);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR) {
      outcome.kind = ChildOutcome::Kind::WaitFailed;
      outcome.error = errno;
      break;
    }
    if (Clock::now() >= deadline) {
      if (ownGroup)
        ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      outcome.kind = ChildOutcome::Kind::TimedOut;
      break;
    }
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      ::poll(&ended, 1, pollMilliseconds(deadline));
    } else {
      std::this_thread::sleep_for(sleepStep);
      sleepStep = std::min(sleepStep * 2, std::chrono::microseconds(20000));
    }
  }
  if (pidfd >= 0)
    ::close(pidfd);
  if (outcome.kind == ChildOutcome::Kind::TimedOut || outcome.kind == ChildOutcome::Kind::WaitFailed)
    return;
  if (WIFEXITED(status)) {
    outcome.kind = ChildOutcome::Kind::Exited;
    outcome.exitCode = WEXITSTATUS(status);
  } else {
    // Without WUNTRACED a reaped child either exited or was signalled.
    outcome.kind = ChildOutcome::Kind::Signalled;
    outcome.signalNumber = WTERMSIG(status);
  }
}

} // namespace

ChildOutcome runChildProcess(const std::string &program, llvm::ArrayRef<std::string> argv,
                             const ChildProcessOptions &options) {
  ChildOutcome outcome;
  if (argv.empty() || options.standardError.kind == ChildOutput::Kind::Capture) {
    outcome.error = EINVAL;
    return outcome;
  }
  std::vector<char *> pointers;
  for (const std::string &argument : argv)
    pointers.push_back(const_cast<char *>(argument.c_str()));
  pointers.push_back(nullptr);

  bool capturing = options.standardOutput.kind == ChildOutput::Kind::Capture;
  OwnedDescriptor readEnd, writeEnd;
  if (capturing) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      outcome.error = errno;
      return outcome;
    }
    readEnd.reset(pipeFds[0]);
    writeEnd.reset(pipeFds[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  OwnedDescriptor outputCopy, errorCopy;
  int error = 0;
  // Copies above the standard streams are made before any action runs.
  bool usable = addStream(actions, options.standardOutput, STDOUT_FILENO, writeEnd.get(), outputCopy, error) &&
                addStream(actions, options.standardError, STDERR_FILENO, -1, errorCopy, error);
  if (!usable) {
    posix_spawn_file_actions_destroy(&actions);
    outcome.error = error;
    return outcome;
  }
  // Standard input last, so that it cannot overwrite a stream's source.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Descriptors the host opened without close-on-exec stay out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Default signal handling and nothing blocked, whatever the host installed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = -1;
  {
    // The child inherits the environment, read under the library's lock.
    std::shared_lock<std::shared_mutex> lock(environmentLock());
    error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child holds the write end now, so reading ends when it does.
  writeEnd.reset();
  outputCopy.reset();
  if (error) {
    outcome.error = error;
    return outcome;
  }
  outcome.pid = pid;

  Clock::time_point deadline = options.deadline;
  if (capturing) {
    if (!readOutput(readEnd.get(), deadline, options.standardOutput.limit, outcome.output))
      deadline = Clock::now();
    readEnd.reset(); // a child with more to say meets a closed pipe
  }
  waitForChild(outcome, options.ownProcessGroup, deadline);
  return outcome;
}

} // namespace Q::Driver

//===- TAVRIK/lib/Driver/DeviceContext/GPUToolProcess.cpp - Vendor tools as children -===//
#include "TAVRIK/lib/Driver/DeviceContext/GPUToolProcess.h"

#include "TAVRIK/lib/Driver/DeviceContext/GPULibraryLoader.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

extern char **environ;

namespace Q::Driver {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1000));
}

/// Starts \p argv with standard output into \p outputFd; the child's id, or -1.
pid_t startTool(llvm::ArrayRef<std::string> argv, int outputFd) {
  std::vector<char *> pointers;
  for (const std::string &arg : argv)
    pointers.push_back(const_cast<char *>(arg.c_str()));
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors the host opened without close-on-exec stay out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Its own group, so a stop reaches whatever it started too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int error;
  {
    std::shared_lock<std::shared_mutex> lock(environmentLock());
    error = ::posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error ? -1 : pid;
}

/// Reads \p fd into \p output until end of file, \p limit bytes or the
/// deadline; false when the deadline passed first.
bool readOutput(int fd, Clock::time_point deadline, size_t limit, std::string &output) {
  char chunk[4096];
  while (output.size() < limit) {
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, millisecondsUntil(deadline));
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

/// Waits for \p pid until the deadline, then stops its group; the exit code,
/// or -1 with \p timedOut set when it had to be stopped.
int reap(pid_t pid, Clock::time_point deadline, bool &timedOut) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      timedOut = true;
      status = -1;
      break;
    }
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      ::poll(&ended, 1, millisecondsUntil(deadline));
    } else {
      ::usleep(2000);
    }
  }
  if (pidfd >= 0)
    ::close(pidfd);
  if (timedOut || status == -1 || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

} // namespace

std::string findGPUTool(llvm::StringRef name, llvm::StringRef preferredFolder) {
  llvm::SmallString<256> preferred(preferredFolder);
  llvm::sys::path::append(preferred, name);
  if (llvm::sys::fs::can_execute(preferred) && !llvm::sys::fs::is_directory(preferred))
    return std::string(preferred);
  std::optional<std::string> path = readEnvironment("PATH");
  if (!path || path->empty())
    return std::string();
  llvm::SmallVector<llvm::StringRef, 16> entries, folders;
  llvm::StringRef(*path).split(entries, ':');
  for (llvm::StringRef folder : entries)
    if (llvm::sys::path::is_absolute(folder)) // never the working directory
      folders.push_back(folder);
  if (folders.empty())
    return std::string();
  llvm::ErrorOr<std::string> found = llvm::sys::findProgramByName(name, folders);
  return found ? *found : std::string();
}

GPUToolRun runGPUTool(llvm::ArrayRef<std::string> argv, std::chrono::milliseconds limit, size_t outputLimit) {
  GPUToolRun run;
  if (argv.empty())
    return run;
  Clock::time_point deadline = Clock::now() + limit;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return run;
  pid_t pid = startTool(argv, pipeFds[1]);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return run;
  }
  run.started = true;
  bool inTime = readOutput(pipeFds[0], deadline, outputLimit, run.output);
  ::close(pipeFds[0]); // a tool with more to say meets a closed pipe
  run.exitCode = reap(pid, inTime ? deadline : Clock::now(), run.timedOut);
  return run;
}

} // namespace Q::Driver

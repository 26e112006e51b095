//===- platform/crash/CrashClient.cpp - Starting the crash handler --------===//
//
// Everything reachable from the signal handler is async-signal-safe: the
// message buffer, the argument vector for a restart and the previous signal
// actions are prepared at start, and the handler uses only system calls and
// backtrace() (whose first, allocating call is made at start).
//
//===----------------------------------------------------------------------===//
#include "platform/crash/CrashClient.h"

#include "platform/crash/AlternateStack.h"
#include "platform/crash/CrashProtocol.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

extern char **environ;

namespace Q::Crash {

namespace {

constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int ReadyTimeoutMs = 10000;
constexpr int AcknowledgeTimeoutMs = 30000;

/// What the signal handler needs, prepared before the handlers go in.
struct ClientState {
  std::atomic<int> socketFd{-1};
  bool restartable = false;
  /// The handler's argument vector; owned by argumentStorage.
  std::vector<std::string> argumentStorage;
  std::vector<char *> argv;
  struct sigaction previous[sizeof CrashSignals / sizeof CrashSignals[0]];
  CrashMessage message;
};

ClientState *state = nullptr;
std::mutex startMutex;

/// Waits up to \p timeoutMs for one byte equal to \p expected on \p fd.
bool awaitByte(int fd, char expected, int timeoutMs) {
  struct pollfd poller = {fd, POLLIN, 0};
  int ready;
  do
    ready = ::poll(&poller, 1, timeoutMs);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    return false;
  char byte = 0;
  ssize_t n;
  do
    n = ::recv(fd, &byte, 1, 0);
  while (n < 0 && errno == EINTR);
  return n == 1 && byte == expected;
}

/// What the starting processes tell the client through the status pipe,
/// each in one atomic write.
struct SpawnNote {
  enum Kind : int { HandlerPid, ExecError } kind;
  int value;
};

/// Runs \p argv[0] as a grandchild (so it never becomes a zombie of the
/// host) in a process group of its own, with \p handlerEnd as descriptor 3,
/// /dev/null as standard input and every other descriptor above 2 closed.
/// Async-signal-safe. The handler's process id once the program was
/// executed, else -1.
pid_t spawnHandler(char *const *argv, int handlerEnd) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0)
    return -1;
  pid_t middle = ::fork();
  if (middle < 0) {
    ::close(status[0]);
    ::close(status[1]);
    return -1;
  }
  if (middle == 0) {
    pid_t handler = ::fork();
    if (handler != 0) {
      if (handler > 0) {
        // Set from both sides, so the group exists whichever runs first.
        ::setpgid(handler, handler);
        SpawnNote note = {SpawnNote::HandlerPid, int(handler)};
        (void)!::write(status[1], &note, sizeof note);
      }
      ::_exit(handler < 0 ? 1 : 0);
    }
    ::setpgid(0, 0);
    // The handler may be started from a signal handler, with the crash
    // signal blocked: it starts with nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Lift both descriptors above the ones they are moved to.
    int socketCopy = ::fcntl(handlerEnd, F_DUPFD, 10);
    int statusCopy = ::fcntl(status[1], F_DUPFD_CLOEXEC, 10);
    int devNull = ::open("/dev/null", O_RDONLY);
    if (socketCopy < 0 || statusCopy < 0 || devNull < 0 || ::dup2(devNull, 0) < 0 ||
        ::dup2(socketCopy, HandlerSocketFd) < 0 || ::dup2(statusCopy, HandlerSocketFd + 1) < 0 ||
        ::fcntl(HandlerSocketFd + 1, F_SETFD, FD_CLOEXEC) < 0)
      ::_exit(127);
    // Nothing of the host but standard output and error reaches the handler.
    if (::syscall(SYS_close_range, HandlerSocketFd + 2, ~0U, 0) != 0) {
      struct rlimit limit;
      int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? int(limit.rlim_cur) : 65536;
      for (int fd = HandlerSocketFd + 2; fd < highest; ++fd)
        ::close(fd);
    }
    ::execve(argv[0], argv, environ);
    SpawnNote note = {SpawnNote::ExecError, errno};
    (void)!::write(HandlerSocketFd + 1, &note, sizeof note);
    ::_exit(127);
  }
  ::close(status[1]);
  int waitStatus = 0;
  while (::waitpid(middle, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  // Until end of file: the pipe closes when the middle process has exited
  // and the handler's exec has succeeded (or it has failed and said so).
  pid_t handler = -1;
  bool executed = true;
  SpawnNote note;
  ssize_t n;
  for (;;) {
    do
      n = ::read(status[0], &note, sizeof note);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof note))
      break;
    if (note.kind == SpawnNote::HandlerPid)
      handler = pid_t(note.value);
    else
      executed = false;
  }
  ::close(status[0]);
  if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0 || n != 0 || !executed)
    return -1;
  return handler;
}

/// Ends a handler that did not become ready, with anything it started. It
/// is not this process's child: init reaps it.
void endHandler(pid_t handler) {
  ::kill(-handler, SIGKILL);
  ::kill(handler, SIGKILL);
}

/// A new socket pair and a handler on its other end; the client's end, or
/// -1. A handler that is not ready within ReadyTimeoutMs is ended.
/// Async-signal-safe.
int connectNewHandler(char *const *argv, bool waitUntilReady) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return -1;
  pid_t handler = spawnHandler(argv, ends[1]);
  ::close(ends[1]);
  if (handler <= 0 || (waitUntilReady && !awaitByte(ends[0], Ready, ReadyTimeoutMs))) {
    if (handler > 0)
      endHandler(handler);
    ::close(ends[0]);
    return -1;
  }
  return ends[0];
}

uint64_t programCounter(const void *context) {
  const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
  return uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uint64_t(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void fillFrames(CrashMessage &message, const void *context) {
  void *frames[MaxCrashFrames + 16];
  int count = ::backtrace(frames, int(sizeof frames / sizeof frames[0]));
  uint64_t pc = programCounter(context);
  // The unwinder walks through this handler and the signal trampoline first:
  // the crashing thread's frames start at the faulting instruction.
  int first = 0;
  while (first < count && uint64_t(reinterpret_cast<uintptr_t>(frames[first])) != pc)
    ++first;
  unsigned out = 0;
  if (first == count) {
    first = 0;
    if (pc)
      message.frames[out++] = pc;
  }
  for (int i = first; i < count && out < MaxCrashFrames; ++i)
    message.frames[out++] = uint64_t(reinterpret_cast<uintptr_t>(frames[i]));
  message.frameCount = out;
}

void restorePreviousActions() {
  for (size_t i = 0; i < sizeof CrashSignals / sizeof CrashSignals[0]; ++i)
    ::sigaction(CrashSignals[i], &state->previous[i], nullptr);
}

bool sendCrash(int fd) {
  ssize_t sent;
  do
    sent = ::send(fd, &state->message, sizeof state->message, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == ssize_t(sizeof state->message) && awaitByte(fd, Acknowledged, AcknowledgeTimeoutMs);
}

std::atomic<pid_t> reportingThread{0};
std::atomic<bool> reportDone{false};

void onCrashSignal(int signal, siginfo_t *info, void *context) {
  int savedErrno = errno;
  pid_t self = pid_t(::syscall(SYS_gettid));
  pid_t expected = 0;
  if (reportingThread.compare_exchange_strong(expected, self)) {
    CrashMessage &message = state->message;
    message.magic = CrashMessageMagic;
    message.signal = signal;
    message.signalCode = info->si_code;
    message.pid = ::getpid();
    message.tid = self;
    // Sent signals carry the sender, not an address.
    message.faultAddress = info->si_code > 0 ? uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)) : 0;
    fillFrames(message, context);
    int fd = state->socketFd.load();
    if (!sendCrash(fd) && state->restartable) {
      int fresh = connectNewHandler(state->argv.data(), /*waitUntilReady=*/true);
      if (fresh >= 0)
        sendCrash(fresh);
    }
    reportDone.store(true);
  } else if (expected != self) {
    // Another thread is reporting its crash; this one dies with it.
    struct timespec pause = {0, 1000000};
    while (!reportDone.load())
      ::nanosleep(&pause, nullptr);
  }
  // Die as before: the previous actions come back, a fault raises its signal
  // again when the instruction is retried, a sent signal is sent again.
  restorePreviousActions();
  if (info->si_code <= 0)
    ::syscall(SYS_tgkill, ::getpid(), self, signal);
  errno = savedErrno;
}

} // namespace

bool startHandler(const HandlerOptions &options) {
  std::lock_guard<std::mutex> lock(startMutex);
  if (state)
    return true;
  auto prepared = std::make_unique<ClientState>();
  prepared->restartable = options.restartable;
  prepared->argumentStorage = buildHandlerArguments(options);
  for (std::string &arg : prepared->argumentStorage)
    prepared->argv.push_back(arg.data());
  prepared->argv.push_back(nullptr);

  int fd = connectNewHandler(prepared->argv.data(), !options.asynchronousStart);
  if (fd < 0)
    return false;
  prepared->socketFd.store(fd);

  // backtrace() loads the unwinder on its first call, which must not happen
  // inside the signal handler.
  void *warmUp[4];
  (void)::backtrace(warmUp, 4);
  ensureAlternateStack();

  // The state lives for the rest of the process: the handlers may run at any
  // time, on any thread.
  state = prepared.release();
  struct sigaction action = {};
  action.sa_sigaction = &onCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof CrashSignals / sizeof CrashSignals[0]; ++i)
    ::sigaction(CrashSignals[i], &action, &state->previous[i]);
  return true;
}

} // namespace Q::Crash

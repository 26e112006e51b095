//===- test/driver/core/ChildProcessTest.cpp - External tools as children -------===//
//
// Runs real programs (sh, cat, ls, yes, sleep) through the child-process
// utility and checks what the child saw and what was left behind.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/ChildProcess.h"

#include "llvm/ADT/StringRef.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

using namespace Q::Driver;
using Kind = ChildOutcome::Kind;
using Clock = std::chrono::steady_clock;

namespace {

ChildProcessOptions capturing(size_t limit = 1 << 16, std::chrono::milliseconds timeLimit = std::chrono::seconds(20)) {
  ChildProcessOptions options;
  options.standardOutput = ChildOutput::capture(limit);
  options.deadline = Clock::now() + timeLimit;
  return options;
}

ChildOutcome runShell(const std::string &script, const ChildProcessOptions &options) {
  return runChildProcess("/bin/sh", {"sh", "-c", script}, options);
}

/// True when \p pid is gone: the child was reaped, not left a zombie.
bool reaped(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) < 0 && errno == ESRCH;
}

/// Whether \p pid has ended but waits for a parent that is not us (a
/// process 1 that never reaps, in a container).
bool isZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'Z';
}

/// A file of our own, created exclusively and removed with the object.
struct TemporaryFile {
  std::string path;
  int fd = -1;
  TemporaryFile() {
    const char *base = std::getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/child-process-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
  }
  ~TemporaryFile() {
    if (fd >= 0)
      ::close(fd);
    ::unlink(path.c_str());
  }
  std::string contents() const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST(ChildProcess, EndsAreToldApart) {
  ChildOutcome exited = runShell("exit 7", capturing());
  EXPECT_EQ(exited.kind, Kind::Exited);
  EXPECT_EQ(exited.exitCode, 7);
  EXPECT_TRUE(reaped(exited.pid));

  ChildOutcome crashed = runShell("kill -SEGV $$", capturing());
  EXPECT_EQ(crashed.kind, Kind::Signalled);
  EXPECT_EQ(crashed.signalNumber, SIGSEGV);
  EXPECT_TRUE(reaped(crashed.pid));

  ChildOutcome missing = runChildProcess("/nonexistent/tool", {"tool"}, capturing());
  EXPECT_EQ(missing.kind, Kind::NotStarted);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.pid, -1);

  ChildOutcome noArguments = runChildProcess("/bin/true", {}, capturing());
  EXPECT_EQ(noArguments.kind, Kind::NotStarted);
  EXPECT_EQ(noArguments.error, EINVAL);

  // The program runs as given: argv[0] is only the name it sees, and no
  // shell reads the arguments.
  ChildOutcome echoed = runChildProcess("/bin/echo", {"shown-name", "$HOME", "a;b", "*"}, capturing());
  EXPECT_TRUE(echoed.exitedWith(0));
  EXPECT_EQ(echoed.output, "$HOME a;b *\n");
}

TEST(ChildProcess, TheDeadlineKillsAndReaps) {
  auto started = Clock::now();
  ChildProcessOptions options;
  options.deadline = started + std::chrono::milliseconds(200);
  ChildOutcome outcome = runChildProcess("/bin/sleep", {"sleep", "30"}, options);
  EXPECT_EQ(outcome.kind, Kind::TimedOut);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(reaped(outcome.pid)) << "no zombie stays behind";

  // A deadline already passed still starts, kills and reaps the child.
  options.deadline = Clock::now() - std::chrono::seconds(1);
  ChildOutcome late = runChildProcess("/bin/sleep", {"sleep", "30"}, options);
  EXPECT_EQ(late.kind, Kind::TimedOut);
  EXPECT_TRUE(reaped(late.pid));
}

TEST(ChildProcess, ItsOwnGroupIsKilledWhole) {
  // The shell prints the id of a child of its own and waits for it; the
  // grandchild holds the output pipe, so only the deadline ends the run.
  ChildProcessOptions options = capturing(1 << 16, std::chrono::milliseconds(300));
  options.ownProcessGroup = true;
  ChildOutcome outcome = runShell("sleep 30 & echo $!; wait", options);
  EXPECT_EQ(outcome.kind, Kind::TimedOut);
  EXPECT_TRUE(reaped(outcome.pid));
  pid_t grandchild = std::atoi(outcome.output.c_str());
  ASSERT_GT(grandchild, 0) << outcome.output;
  // The grandchild is reparented and reaped by whoever adopts it.
  bool gone = false;
  for (int attempt = 0; attempt < 500 && !gone; ++attempt) {
    gone = (::kill(grandchild, 0) < 0 && errno == ESRCH) || isZombie(grandchild);
    if (!gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the kill reached the whole group";
}

TEST(ChildProcess, SeesOnlyDevNullAndItsOwnStreams) {
  // A descriptor the host leaks (no close-on-exec) on a number the child
  // would otherwise keep.
  TemporaryFile leaked;
  ASSERT_GE(leaked.fd, 0);
  int leakedFd = ::fcntl(leaked.fd, F_DUPFD, 40);
  ASSERT_GE(leakedFd, 40);

  ChildOutcome listing = runChildProcess("/bin/ls", {"ls", "-l", "/proc/self/fd"}, capturing());
  ::close(leakedFd);
  ASSERT_TRUE(listing.exitedWith(0)) << listing.output;

  // "... <fd> -> <target>" per open descriptor of ls.
  std::map<int, std::string> targets;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    llvm::StringRef text(line);
    size_t arrow = text.find(" -> ");
    if (arrow == llvm::StringRef::npos)
      continue;
    llvm::StringRef number = text.take_front(arrow).rsplit(' ').second;
    int fd;
    ASSERT_FALSE(number.getAsInteger(10, fd)) << line;
    targets[fd] = text.drop_front(arrow + 4).str();
  }
  EXPECT_EQ(targets[0], "/dev/null") << "standard input";
  EXPECT_EQ(llvm::StringRef(targets[1]).starts_with("pipe:"), true) << targets[1];
  EXPECT_EQ(targets[2], "/dev/null") << "standard error by default";
  for (const auto &[fd, target] : targets) {
    EXPECT_NE(target, leaked.path) << "descriptor " << fd << " was inherited";
    // ls itself holds the folder it lists open.
    if (fd > 2)
      EXPECT_EQ(target, "/proc/" + std::to_string(listing.pid) + "/fd") << "descriptor " << fd << " was inherited";
  }

  // cat copies standard input: from /dev/null it ends at once, where an
  // inherited input would keep it waiting until the deadline.
  ChildOutcome cat = runChildProcess("/bin/cat", {"cat"}, capturing());
  EXPECT_TRUE(cat.exitedWith(0));
  EXPECT_EQ(cat.output, "");
}

TEST(ChildProcess, CapturedOutputIsBounded) {
  // yes never stops on its own: reading stops at the limit, and the closed
  // pipe ends it.
  for (size_t limit : {size_t(0), size_t(1), size_t(1000), size_t(100000)}) {
    ChildOutcome outcome = runChildProcess("/usr/bin/yes", {"yes"}, capturing(limit));
    EXPECT_EQ(outcome.output.size(), limit);
    EXPECT_EQ(outcome.kind, Kind::Signalled) << "limit " << limit;
    EXPECT_EQ(outcome.signalNumber, SIGPIPE);
    EXPECT_TRUE(reaped(outcome.pid));
  }
  // Output below the limit comes whole.
  ChildOutcome small = runShell("printf 'one\\ntwo\\n'", capturing(100));
  EXPECT_TRUE(small.exitedWith(0));
  EXPECT_EQ(small.output, "one\ntwo\n");
}

TEST(ChildProcess, StreamsGoToTheGivenDescriptors) {
  TemporaryFile log;
  ASSERT_GE(log.fd, 0);
  ChildProcessOptions options;
  options.standardOutput = ChildOutput::descriptor(log.fd);
  options.standardError = ChildOutput::descriptor(log.fd);
  options.deadline = Clock::now() + std::chrono::seconds(20);
  ChildOutcome outcome = runShell("echo out; echo err >&2", options);
  EXPECT_TRUE(outcome.exitedWith(0));
  EXPECT_EQ(log.contents(), "out\nerr\n");

  options.standardError = ChildOutput::capture(10);
  EXPECT_EQ(runShell("true", options).kind, Kind::NotStarted) << "only standard output is captured";
}

/// In a forked child that first closes its standard descriptor \p number,
/// opens \p log (which so lands on \p number) and runs a shell writing
/// "out" and "err" with standard output to the log or /dev/null and standard
/// error to the log. The forked child's exit code: 0 when the shell exited 0.
int runWithLogOnStandardNumber(int number, const std::string &log, bool outputToLog) {
  pid_t tester = ::fork();
  if (tester == 0) {
    ::close(number);
    int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd != number)
      ::_exit(2);
    ChildProcessOptions options;
    options.standardOutput = outputToLog ? ChildOutput::descriptor(fd) : ChildOutput::null();
    options.standardError = ChildOutput::descriptor(fd);
    options.deadline = Clock::now() + std::chrono::seconds(20);
    ChildOutcome outcome = runChildProcess("/bin/sh", {"sh", "-c", "echo out; echo err >&2"}, options);
    ::_exit(outcome.exitedWith(0) ? 0 : 3);
  }
  int status = 0;
  if (tester < 0 || ::waitpid(tester, &status, 0) != tester || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// A host without standard streams gets 0-2 for its own files. A log on one
// of those numbers still reaches the child, and is not replaced by
// /dev/null or by another of the child's streams set up before it.
TEST(ChildProcess, ALogOnAStandardDescriptorNumberIsKept) {
  struct Case {
    int number;
    bool outputToLog;
    const char *logged;
  };
  for (Case c :
       {Case{0, true, "out\nerr\n"}, Case{1, true, "out\nerr\n"}, Case{1, false, "err\n"}, Case{2, false, "err\n"}}) {
    TemporaryFile log;
    ASSERT_GE(log.fd, 0);
    EXPECT_EQ(runWithLogOnStandardNumber(c.number, log.path, c.outputToLog), 0) << "log on " << c.number;
    EXPECT_EQ(log.contents(), c.logged) << "log on " << c.number << ", output to it " << c.outputToLog;
  }
}

} // namespace

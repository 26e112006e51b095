//===- test/support/TestSupport.h - Temporary trees, environments, children -*- C++ -*-===//
//
// The configuration is read once per process, so every scenario that
// touches it runs in a forked child (or in a program started with an
// argument vector); the parent only asserts on what the child printed.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_SUPPORT_TESTSUPPORT_H
#define XELRT_TEST_SUPPORT_TESTSUPPORT_H

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace TestSupport {

/// A directory created exclusively and removed with everything in it.
class TempDir {
public:
  TempDir() {
    llvm::SmallString<256> dir;
    if (std::error_code error = llvm::sys::fs::createUniqueDirectory("xelrt-init-test", dir))
      ADD_FAILURE() << "cannot create a temporary directory: " << error.message();
    path = std::string(dir);
  }
  ~TempDir() { llvm::sys::fs::remove_directories(path); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::string operator/(llvm::StringRef relative) const {
    llvm::SmallString<256> full(path);
    llvm::sys::path::append(full, relative);
    return std::string(full);
  }

  std::string path;
};

/// Creates \p path (which must not exist) with \p text, making its parents.
inline void writeNewFile(const std::string &path, llvm::StringRef text) {
  llvm::sys::fs::create_directories(llvm::sys::path::parent_path(path));
  int fd = -1;
  std::error_code error = llvm::sys::fs::openFileForWrite(path, fd, llvm::sys::fs::CD_CreateNew);
  ASSERT_FALSE(error) << path << ": " << error.message();
  llvm::raw_fd_ostream out(fd, /*shouldClose=*/true);
  out << text;
}

inline std::string readWholeFile(const std::string &path) {
  auto buffer = llvm::MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false);
  return buffer ? (*buffer)->getBuffer().str() : std::string();
}

/// Sets (value) or unsets (none) variables and puts them back when it ends.
class EnvScope {
public:
  EnvScope(std::initializer_list<std::pair<const char *, std::optional<std::string>>> changes) {
    for (const auto &[name, value] : changes) {
      const char *old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~EnvScope() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      set(it->first.c_str(), it->second);
  }

private:
  static void set(const char *name, const std::optional<std::string> &value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

/// A forked child running a body with its standard output and error sent to
/// files; its exit code is what the body returns.
class Child {
public:
  explicit Child(const std::function<int()> &body) {
    std::string outPath = dir / "stdout", errPath = dir / "stderr";
    std::fflush(nullptr);
    llvm::outs().flush();
    llvm::errs().flush();
    pid = ::fork();
    if (pid == 0) {
      int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (outFd < 0 || errFd < 0)
        ::_exit(120);
      ::dup2(outFd, 1);
      ::dup2(errFd, 2);
      int code = body();
      llvm::outs().flush();
      llvm::errs().flush();
      std::fflush(nullptr);
      ::_exit(code);
    }
    if (pid < 0)
      ADD_FAILURE() << "fork failed";
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid > 0)
      wait();
  }

  /// Waits for the child and collects what it printed.
  Outcome wait() {
    Outcome outcome;
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "wait failed";
      return outcome;
    }
    pid = -1;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = readWholeFile(dir / "stdout");
    outcome.err = readWholeFile(dir / "stderr");
    return outcome;
  }

private:
  TempDir dir;
  pid_t pid = -1;
};

/// Runs \p body in a forked child and waits for it.
inline Outcome runInChild(const std::function<int()> &body) { return Child(body).wait(); }

/// Runs \p program with \p args (argument vector, no shell) in exactly the
/// environment \p env ("NAME=value" items).
inline Outcome runProgram(llvm::StringRef program, llvm::ArrayRef<std::string> args, llvm::ArrayRef<std::string> env) {
  TempDir dir;
  std::string outPath = dir / "stdout", errPath = dir / "stderr";
  std::vector<llvm::StringRef> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<llvm::StringRef> envp(env.begin(), env.end());
  std::optional<llvm::StringRef> redirects[] = {llvm::StringRef(""), llvm::StringRef(outPath),
                                                llvm::StringRef(errPath)};
  std::string error;
  Outcome outcome;
  outcome.exitCode = llvm::sys::ExecuteAndWait(program, argv, envp, redirects, /*SecondsToWait=*/0,
                                               /*MemoryLimit=*/0, &error);
  EXPECT_TRUE(error.empty()) << program.str() << ": " << error;
  outcome.out = readWholeFile(outPath);
  outcome.err = readWholeFile(errPath);
  return outcome;
}

} // namespace TestSupport

#endif

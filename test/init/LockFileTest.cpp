//===- test/init/LockFileTest.cpp - Work under a lock file ----------------===//
#include "init/LockFile.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Q;
using TestSupport::TempDir;

namespace {

constexpr size_t RecordSize = 8192;
constexpr unsigned RecordsPerProcess = 1000;

// A record: "<writer> <sequence>\n" padded with the writer's letter to 8 KiB,
// ending in "\n". Written in four pieces with a flush after each, so appends
// that were not serialised would interleave.
void writeRecord(llvm::raw_ostream &out, char writer, unsigned sequence) {
  std::string record(RecordSize, writer);
  std::string head = std::string(1, writer) + " " + std::to_string(sequence) + "\n";
  record.replace(0, head.size(), head);
  record.back() = '\n';
  for (size_t offset = 0; offset < RecordSize; offset += RecordSize / 4) {
    out.write(record.data() + offset, RecordSize / 4);
    out.flush();
  }
}

// Checks every record and returns how many of each writer were in order.
std::map<char, unsigned> checkRecords(const std::string &text, std::string &problem) {
  std::map<char, unsigned> next;
  if (text.size() % RecordSize != 0)
    problem = "size " + std::to_string(text.size()) + " is no multiple of a record";
  for (size_t offset = 0; offset + RecordSize <= text.size(); offset += RecordSize) {
    llvm::StringRef record(text.data() + offset, RecordSize);
    char writer = record.front();
    std::string head = std::string(1, writer) + " " + std::to_string(next[writer]) + "\n";
    llvm::StringRef body = record.drop_front(head.size()).drop_back();
    if (!record.starts_with(head) || record.back() != '\n' || body.find_first_not_of(writer) != llvm::StringRef::npos) {
      problem = "record at offset " + std::to_string(offset) + " is broken";
      break;
    }
    ++next[writer];
  }
  return next;
}

// The pid written in "<path>.lock" ("<host> <pid>"), or -1.
long lockOwner(const std::string &path) {
  std::string text = TestSupport::readWholeFile(path + ".lock");
  size_t space = text.find(' ');
  return space == std::string::npos ? -1 : std::atol(text.c_str() + space + 1);
}

// A child that takes the lock, tells the parent on \p ready and then runs
// \p whileHeld. The returned pid is the holder's.
pid_t startHolder(const std::string &path, int ready[2], const std::function<void()> &whileHeld) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    Result<void> result = withLockFile(path, [&]() -> Result<void> {
      char byte = 'L';
      if (::write(ready[1], &byte, 1) != 1)
        ::_exit(3);
      whileHeld();
      return Result<void>::success();
    });
    ::_exit(result ? 0 : 1);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the holder never took the lock";
  ::close(ready[0]);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LockFile, RunsOnceUnderTheLockAndRemovesIt) {
  TempDir dir;
  std::string path = dir / "data";
  int runs = 0;
  long ownerDuringWork = 0;
  Result<void> result = withLockFile(path, [&]() -> Result<void> {
    ++runs;
    ownerDuringWork = lockOwner(path);
    return Result<void>::success();
  });
  EXPECT_TRUE(result.ok()) << result.errorText();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ownerDuringWork, ::getpid());
  EXPECT_FALSE(llvm::sys::fs::exists(path + ".lock"));
}

TEST(LockFile, WorkErrorPassesThrough) {
  TempDir dir;
  Result<void> result = withLockFile(dir / "data", [] { return Result<void>::error("work failed"); });
  EXPECT_EQ(std::string(result.errorText()), "work failed");
  EXPECT_FALSE(llvm::sys::fs::exists(dir / "data.lock"));
}

// A run nested in another run of the same thread, on a second file of the
// same directory, takes its own lock file at once instead of waiting for
// the outer run; two threads still take turns.
TEST(LockFile, NestedRunsAndThreadsInOneDirectory) {
  TempDir dir;
  std::string outer = dir / "outer", inner = dir / "inner";
  long innerOwner = 0;
  Result<void> result = withLockFile(outer, [&]() -> Result<void> {
    return withLockFile(inner, [&]() -> Result<void> {
      innerOwner = lockOwner(inner);
      return Result<void>::success();
    });
  });
  EXPECT_TRUE(result.ok()) << result.errorText();
  EXPECT_EQ(innerOwner, ::getpid());

  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto worker = [&](const std::string &path) {
    for (int i = 0; i < 200; ++i) {
      Result<void> result = withLockFile(path, [&]() -> Result<void> {
        if (inside.fetch_add(1) != 0)
          overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        return Result<void>::success();
      });
      EXPECT_TRUE(result.ok()) << result.errorText();
    }
  };
  std::thread first(worker, outer), second(worker, outer);
  first.join();
  second.join();
  EXPECT_FALSE(overlapped);
}

// Runs on different files of one directory proceed at once, whichever
// thread or process holds the other file; the same file is still waited for.
// A run that is wrongly held up shows as one that has not finished after the
// grace period while the other file's holder keeps its lock.
TEST(LockFile, RunsOnDifferentFilesOfOneDirectoryDoNotWaitForEachOther) {
  constexpr auto Grace = std::chrono::seconds(20);
  TempDir dir;
  std::string a = dir / "a", b = dir / "b";
  TestSupport::writeNewFile(a, "a\n"); // an existing file, as a configuration file is
  auto runOn = [](const std::string &path, bool append) {
    return std::async(std::launch::async, [path, append] {
      return append ? appendFileWithLock(path, [](llvm::raw_ostream &out) { out << "b\n"; })
                    : withLockFile(path, [] { return Result<void>::success(); });
    });
  };

  for (bool append : {false, true}) {
    // Another thread holds "a".
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
      Result<void> held = withLockFile(a, [&]() -> Result<void> {
        entered.set_value();
        released.wait();
        return Result<void>::success();
      });
      EXPECT_TRUE(held.ok()) << held.errorText();
    });
    entered.get_future().wait();
    std::future<Result<void>> other = runOn(b, append);
    bool finishedWhileHeld = other.wait_for(Grace) == std::future_status::ready;
    // The same file waits for the holder.
    std::future<Result<void>> same = runOn(a, append);
    bool sameWaited = same.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    release.set_value();
    holder.join();
    EXPECT_TRUE(finishedWhileHeld) << "append " << append;
    EXPECT_TRUE(sameWaited) << "append " << append;
    Result<void> otherResult = other.get(), sameResult = same.get();
    EXPECT_TRUE(otherResult.ok()) << otherResult.errorText();
    EXPECT_TRUE(sameResult.ok()) << sameResult.errorText();
  }

  // Another process holds "a" (a file of its own, and the directory).
  for (bool append : {false, true}) {
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = startHolder(a, ready, [&] {
      char byte;
      ::close(release[1]);
      (void)::read(release[0], &byte, 1);
    });
    ::close(release[0]);
    std::future<Result<void>> other = runOn(b, append);
    bool finishedWhileHeld = other.wait_for(Grace) == std::future_status::ready;
    ::close(release[1]); // the holder reads end of file and gives the lock back
    EXPECT_EQ(waitExit(holder), 0);
    EXPECT_TRUE(finishedWhileHeld) << "append " << append;
    Result<void> otherResult = other.get();
    EXPECT_TRUE(otherResult.ok()) << otherResult.errorText();
  }
  EXPECT_EQ(TestSupport::readWholeFile(b), "b\nb\n");
  EXPECT_FALSE(llvm::sys::fs::exists(a + ".lock"));
  EXPECT_FALSE(llvm::sys::fs::exists(b + ".lock"));
}

TEST(LockFile, DirectoryThatCannotHoldTheLockFailsWithDetails) {
  TempDir dir;
  std::string path = dir / "missing/data";
  bool ran = false;
  Result<void> result = withLockFile(path, [&] {
    ran = true;
    return Result<void>::success();
  });
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(ran);
  std::string text = result.errorText();
  std::string parent = dir / "missing";
  EXPECT_EQ(text.rfind("unable to take lock file for '" + path + "': ", 0), 0u) << text;
  EXPECT_NE(text.find(" ErrorCode value: 2 category: generic message: No such file or directory"), std::string::npos)
      << text;
  EXPECT_NE(text.find("No such file or directoryParent path: " + parent +
                      " exists: 0 ErrorCode value: 2 category: generic message: No such file or directory"),
            std::string::npos)
      << text;
}

TEST(LockFile, AppendCreatesThenAppends) {
  TempDir dir;
  std::string path = dir / "log";
  for (const char *text : {"one\n", "two\n"}) {
    Result<void> result = appendFileWithLock(path, [&](llvm::raw_ostream &out) { out << text; });
    EXPECT_TRUE(result.ok()) << result.errorText();
  }
  EXPECT_EQ(TestSupport::readWholeFile(path), "one\ntwo\n");
  EXPECT_FALSE(llvm::sys::fs::exists(path + ".lock"));
}

TEST(LockFile, AppendToADirectoryReportsTheOpenError) {
  TempDir dir;
  bool ran = false;
  Result<void> result = appendFileWithLock(dir.path, [&](llvm::raw_ostream &) { ran = true; });
  EXPECT_EQ(std::string(result.errorText()), "Is a directory");
  EXPECT_FALSE(ran);
}

// After the holder releases, the waiter takes the lock itself before it
// appends: its writer sees its own pid in the lock file.
TEST(LockFile, WaiterTakesTheLockAfterARelease) {
  TempDir dir;
  std::string path = dir / "log";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = startHolder(path, ready, [&] {
    char byte;
    (void)::read(release[0], &byte, 1);
  });
  ::close(release[0]);

  pid_t waiter = ::fork();
  if (waiter == 0) {
    int runs = 0;
    Result<void> result = appendFileWithLock(path, [&](llvm::raw_ostream &out) {
      ++runs;
      out << "owner " << (lockOwner(path) == ::getpid() ? "self" : "other") << "\n";
    });
    ::_exit(result && runs == 1 ? 0 : 1);
  }
  char byte = 'R';
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  ::close(release[1]);
  EXPECT_EQ(waitExit(holder), 0);
  EXPECT_EQ(waitExit(waiter), 0);
  EXPECT_EQ(TestSupport::readWholeFile(path), "owner self\n");
  EXPECT_FALSE(llvm::sys::fs::exists(path + ".lock"));
}

// A holder killed with SIGKILL leaves its lock file behind; the next
// process takes it over, whether it was already waiting or comes later.
TEST(LockFile, HolderKilledIsTakenOver) {
  TempDir dir;
  std::string path = dir / "log";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = startHolder(path, ready, [] {
    while (true)
      ::pause();
  });
  ASSERT_EQ(lockOwner(path), holder);

  pid_t waiter = ::fork();
  if (waiter == 0) {
    int runs = 0;
    Result<void> result = appendFileWithLock(path, [&](llvm::raw_ostream &out) {
      ++runs;
      out << "waiter\n";
    });
    ::_exit(result && runs == 1 ? 0 : 1);
  }
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  EXPECT_EQ(waitExit(holder), 128 + SIGKILL); // Reaped: the pid no longer runs.
  EXPECT_EQ(waitExit(waiter), 0);

  // A stale lock found on arrival is taken over too.
  int ready2[2];
  ASSERT_EQ(::pipe(ready2), 0);
  pid_t second = startHolder(path, ready2, [] {
    while (true)
      ::pause();
  });
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_EQ(waitExit(second), 128 + SIGKILL);
  ASSERT_EQ(lockOwner(path), second) << "the killed holder left its lock file";
  int runs = 0;
  Result<void> result = appendFileWithLock(path, [&](llvm::raw_ostream &out) {
    ++runs;
    out << "late\n";
  });
  EXPECT_TRUE(result.ok()) << result.errorText();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(TestSupport::readWholeFile(path), "waiter\nlate\n");
  EXPECT_FALSE(llvm::sys::fs::exists(path + ".lock"));
}

// Two processes append 1,000 records of 8 KiB each; the file ends with
// 2,000 intact records, each process's in its own order.
TEST(LockFileStress, TwoProcessesAppendWithoutInterleaving) {
  TempDir dir;
  std::string path = dir / "records";
  pid_t writers[2];
  for (int i = 0; i < 2; ++i) {
    char letter = i == 0 ? 'A' : 'B';
    writers[i] = ::fork();
    if (writers[i] == 0) {
      for (unsigned sequence = 0; sequence < RecordsPerProcess; ++sequence) {
        int runs = 0;
        Result<void> result = appendFileWithLock(path, [&](llvm::raw_ostream &out) {
          ++runs;
          writeRecord(out, letter, sequence);
        });
        if (!result || runs != 1) {
          llvm::errs() << "append " << sequence << ": " << result.errorText() << "\n";
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
  }
  EXPECT_EQ(waitExit(writers[0]), 0);
  EXPECT_EQ(waitExit(writers[1]), 0);

  std::string text = TestSupport::readWholeFile(path);
  EXPECT_EQ(text.size(), 2 * RecordsPerProcess * RecordSize);
  std::string problem;
  std::map<char, unsigned> counts = checkRecords(text, problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(counts['A'], RecordsPerProcess);
  EXPECT_EQ(counts['B'], RecordsPerProcess);
  EXPECT_FALSE(llvm::sys::fs::exists(path + ".lock"));
}

} // namespace

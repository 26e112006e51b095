//===- init/LockFile.cpp - Work under a lock file next to a path ----------===//
#include "init/LockFile.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/LockFileManager.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Q {

namespace {

// Failed attempts to take the lock that are retried before giving up.
constexpr unsigned MaxRetriedLockErrors = 1001;
constexpr std::chrono::seconds MaxHolderWait(90);
// Appended files hold telemetry with the machine's and the user's
// identifiers: only their owner reads them.
constexpr mode_t AppendedFileMode = 0600;

struct ErrorCause {
  std::string message;
  std::error_code code;
};

// Every underlying error of \p error (each member of a list, or the error).
std::vector<ErrorCause> takeErrorCauses(llvm::Error error) {
  std::vector<ErrorCause> causes;
  llvm::handleAllErrors(std::move(error), [&](const llvm::ErrorInfoBase &info) {
    causes.push_back({info.message(), info.convertToErrorCode()});
  });
  return causes;
}

void describeErrorCode(llvm::raw_ostream &out, std::error_code code) {
  out << "ErrorCode value: " << code.value() << " category: " << code.category().name()
      << " message: " << code.message();
}

// One line per cause: its error code's value, category and message.
std::string joinErrorCauses(const std::vector<ErrorCause> &causes) {
  std::string text;
  llvm::raw_string_ostream out(text);
  llvm::ListSeparator lines("\n");
  for (const ErrorCause &cause : causes) {
    out << lines;
    describeErrorCode(out, cause.code);
  }
  return text;
}

ErrorText makeLockFailure(llvm::StringRef path, llvm::Error error) {
  std::vector<ErrorCause> causes = takeErrorCauses(std::move(error));
  std::string text;
  llvm::raw_string_ostream out(text);
  out << "unable to take lock file for '" << path << "': ";
  llvm::ListSeparator lines("\n");
  for (const ErrorCause &cause : causes)
    out << lines << cause.message;
  out << " " << joinErrorCauses(causes);

  llvm::StringRef parent = llvm::sys::path::parent_path(path);
  llvm::sys::fs::file_status status;
  std::error_code statusError = llvm::sys::fs::status(parent, status);
  bool parentExists = !statusError && status.type() != llvm::sys::fs::file_type::file_not_found;
  out << "Parent path: " << parent << " exists: " << (parentExists ? "1" : "0");
  if (statusError) {
    out << " ";
    describeErrorCode(out, statusError);
  }
  return makeErrorMessage(text);
}

/// An exclusive kernel lock on the target file itself, held around the whole
/// run. LLVM's lock-file manager alone can hand one lock to two holders: a
/// waiter whose read of the holder's lock file fails because the holder just
/// released it removes that file, and with it the lock file a third attempt
/// has created in between. Runs on one file that take this lock first never
/// race in the manager; runs on other files, in the same directory or not,
/// do not wait for it. A target that is not there yet is guarded by the same
/// lock on its directory, so runs on missing files of one directory wait for
/// each other, briefly. The manager still guards against holders that do not
/// take it, and alone guards a target that is neither a regular file nor a
/// directory. The kernel drops the lock when its holder
/// dies. A run nested in another run of the same thread on the same file does
/// not take it again (it would wait for itself).
class TargetLock {
public:
  /// Waits until \p deadline. \p createTarget creates a missing target first
  /// (for a run that is about to create it anyway).
  TargetLock(llvm::StringRef path, bool createTarget, std::chrono::steady_clock::time_point deadline) {
    llvm::SmallString<256> target(path);
    // Only files and directories are opened: opening a device can act on it.
    // The open never blocks (a FIFO swapped in is refused after it).
    struct stat status;
    bool present = ::stat(target.c_str(), &status) == 0;
    if (present && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
      return;
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd = ::open(target.c_str(), flags);
    if (fd < 0 && errno == EACCES) // an append-only file: any mode can hold the lock
      fd = ::open(target.c_str(), (flags & ~O_RDONLY) | O_WRONLY);
    if (fd < 0 && errno == ENOENT && createTarget)
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, AppendedFileMode);
    if (fd < 0 && errno == ENOENT) {
      llvm::SmallString<256> directory(llvm::sys::path::parent_path(target));
      if (directory.empty())
        directory = ".";
      fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0 || ::fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
      release();
      return;
    }
    identity = {status.st_dev, status.st_ino};
    if (llvm::is_contained(heldByThisThread(), identity)) {
      release();
      return;
    }
    auto pause = std::chrono::microseconds(20);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        release();
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        release();
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    heldByThisThread().push_back(identity);
  }
  ~TargetLock() {
    if (fd < 0)
      return;
    llvm::erase(heldByThisThread(), identity);
    release(); // Closing the last descriptor releases the kernel lock.
  }
  TargetLock(const TargetLock &) = delete;
  TargetLock &operator=(const TargetLock &) = delete;

  bool timedOut = false;

private:
  using Identity = std::pair<dev_t, ino_t>;
  static llvm::SmallVectorImpl<Identity> &heldByThisThread() {
    static thread_local llvm::SmallVector<Identity, 2> held;
    return held;
  }
  void release() {
    if (fd >= 0)
      ::close(std::exchange(fd, -1));
  }

  int fd = -1;
  Identity identity{};
};

ErrorText makeTimeout(llvm::StringRef path) {
  return makeErrorMessage("timed out waiting for lock file for '" + path + "'");
}

/// Opens \p path for appending, creating it when missing. Only a regular
/// file is opened: anything else (a FIFO would block the open until a
/// reader comes, a device may act on being opened) is refused with an error
/// naming it, and the open itself never blocks should one be swapped in.
Result<int> openForAppending(llvm::StringRef path) {
  std::string target = path.str();
  auto notRegular = [&] { return makeErrorMessage("'" + path + "' is not a regular file"); };
  struct stat status;
  if (::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
    return S_ISDIR(status.st_mode) ? makeErrorMessage(std::make_error_code(std::errc::is_a_directory).message())
                                   : notRegular(); // a directory: what opening it would say
  int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, AppendedFileMode);
  if (fd < 0)
    return errno == ENXIO ? notRegular() : makeErrorMessage(std::error_code(errno, std::generic_category()).message());
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return notRegular();
  }
  return fd;
}

/// withLockFile, creating a missing target first when \p createTarget is set.
Result<void> runUnderLock(llvm::StringRef path, bool createTarget, llvm::function_ref<Result<void>()> work) {
  TargetLock targetLock(path, createTarget, std::chrono::steady_clock::now() + MaxHolderWait);
  if (targetLock.timedOut)
    return makeTimeout(path);

  unsigned failedAttempts = 0;
  while (true) {
    llvm::LockFileManager lock(path);
    llvm::Expected<bool> taken = lock.tryLock();
    if (!taken) {
      if (failedAttempts == MaxRetriedLockErrors)
        return makeLockFailure(path, taken.takeError());
      llvm::consumeError(taken.takeError());
      ++failedAttempts;
      continue;
    }
    if (*taken)
      return work(); // The manager releases the lock when it goes out of scope.

    switch (lock.waitForUnlockFor(MaxHolderWait)) {
    case llvm::WaitForUnlockResult::Success:
    case llvm::WaitForUnlockResult::OwnerDied:
      // Released or abandoned: take the lock ourselves before working, so a
      // third process that got in first is waited for again.
      continue;
    case llvm::WaitForUnlockResult::Timeout:
      return makeTimeout(path);
    }
  }
}

} // namespace

Result<void> withLockFile(llvm::StringRef path, llvm::function_ref<Result<void>()> work) {
  return runUnderLock(path, /*createTarget=*/false, work);
}

Result<void> appendFileWithLock(llvm::StringRef path, llvm::function_ref<void(llvm::raw_ostream &)> writer) {
  return runUnderLock(path, /*createTarget=*/true, [&]() -> Result<void> {
    Result<int> fd = openForAppending(path);
    if (!fd)
      return fd.takeError();
    llvm::raw_fd_ostream out(fd.value(), /*shouldClose=*/true);
    writer(out);
    out.flush();
    std::optional<std::string> writeError;
    if (out.has_error()) {
      writeError = out.error().message();
      out.clear_error();
    }
    out.close();
    if (!writeError && out.has_error())
      writeError = out.error().message();
    out.clear_error();
    if (writeError)
      return makeErrorMessage(*writeError);
    return Result<void>::success();
  });
}

} // namespace Q

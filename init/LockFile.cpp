//===- init/LockFile.cpp - Work under a lock file next to a path ----------===//
#include "init/LockFile.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/LockFileManager.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Q {

namespace {

// Failed attempts to take the lock that are retried before giving up.
constexpr unsigned MaxRetriedLockErrors = 1001;
constexpr std::chrono::seconds MaxHolderWait(90);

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

} // namespace

Result<void> withLockFile(llvm::StringRef path, llvm::function_ref<Result<void>()> work) {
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
      return makeErrorMessage("timed out waiting for lock file for '" + path + "'");
    }
  }
}

Result<void> appendFileWithLock(llvm::StringRef path, llvm::function_ref<void(llvm::raw_ostream &)> writer) {
  return withLockFile(path, [&]() -> Result<void> {
    std::error_code openError;
    llvm::raw_fd_ostream out(path, openError, llvm::sys::fs::OF_Append);
    if (openError)
      return makeErrorMessage(openError.message());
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

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/ExternalPtxas.cpp - ptxas as a child -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/ExternalPtxas.h"

#include "TAVRIK/lib/Driver/DeviceContext/GPU/ChildProcess.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/Twine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace Q::Driver {

namespace {

// Turns PTX text into a cubin by running ptxas as a child process. compileWithExternalPtxas checks
// the program and the time limit first, so a bad setting fails before a file is made. It then
// writes the PTX into a PrivateFolder, runs the child with its output going to a log file, and
// reads the cubin back into a buffer. Descriptor and PrivateFolder clean up on each return path.
// describePtxasOutcome gives a child without an exit code a negative code and a message, so one
// test for non-zero covers those failures too.
std::string systemError(int error) { return std::strerror(error); }

/// A folder only this user can enter (mode 0700) and the files made in it,
/// all removed when it goes: the log, the cubin, the PTX, then the folder.
class PrivateFolder {
public:
  PrivateFolder() = default;
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;
  ~PrivateFolder() {
    for (auto file = files.rbegin(); file != files.rend(); ++file)
      ::unlink(file->c_str()); // a file already gone is fine
    // The path is set only after mkdtemp has succeeded, so a folder that was never made is not
    // removed. rmdir takes only an empty folder, which is why the files go first.
    if (!path.empty())
      ::rmdir(path.c_str());
  }

  /// Makes the folder in the system temporary folder; an errno on failure.
  int create() {
    std::string base = readEnvironment("TMPDIR").value_or("");
    if (base.empty())
      base = "/tmp";
    // mkdtemp replaces the six X characters in place, so it needs this writable string; with
    // TMPDIR=/var/tmp the pattern is /var/tmp/vexa-XXXXXX.
    std::string pattern = base + "/vexa-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      return errno;
    path = pattern;
    return 0;
  }

  /// Creates "<folder>/<name>" exclusively with mode 0600; the descriptor
  /// (close-on-exec) or -errno.
  int createFile(const char *name, std::string &filePath) {
    filePath = path + "/" + name;
    int fd = ::open(filePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return -errno;
    // Recorded only once open has succeeded, so the destructor unlinks just the files this object
    // created.
    files.push_back(filePath);
    return fd;
  }

private:
  std::string path;
  std::vector<std::string> files;
};

// Owns one file descriptor and closes it at the end of its scope. A negative value, such as the
// -errno that createFile returns, is kept but not closed, so the caller can still read the error
// through get().
class Descriptor {
public:
  explicit Descriptor(int fd = -1) : fd(fd) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    if (fd >= 0)
      ::close(fd);
  }
  int get() const { return fd; }

private:
  int fd;
};

// A write may take fewer bytes than asked, so the loop goes on from where the last one stopped and
// repeats a call that a signal interrupted. A return of 0 counts as failure, which keeps the loop
// from spinning; empty input gives true without a write.
bool writeAll(int fd, llvm::StringRef bytes) {
  for (size_t written = 0; written < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

/// Up to \p limit bytes of \p fd from its start; false when reading failed.
bool readFrom(int fd, size_t limit, std::string &out) {
  out.clear();
  char chunk[65536];
  // pread works from its own offset, so the log is read from its start wherever writing left the
  // descriptor's position.
  for (off_t offset = 0; out.size() < limit;) {
    ssize_t n = ::pread(fd, chunk, std::min(sizeof(chunk), limit - out.size()), offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    out.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

/// How ptxas ended: its exit code, or the reason it has none.
struct PtxasOutcome {
  int code = 0;        // 0 only for a clean exit with code 0
  std::string message; // set when ptxas did not exit on its own
};

// Codes below zero mark a child that gave no exit code: -1 when it could not be started or waited
// for, -2 when a signal ended it. The caller deals with TimedOut before it gets here, with a text
// that names the limit.
PtxasOutcome describePtxasOutcome(const ChildOutcome &child, const std::string &ptxas) {
  switch (child.kind) {
  case ChildOutcome::Kind::Exited:
    return {child.exitCode, ""};
  case ChildOutcome::Kind::NotStarted:
    return {-1, "failed to start '" + ptxas + "': " + systemError(child.error)};
  case ChildOutcome::Kind::WaitFailed:
    return {-1, "waiting for ptxas failed: " + systemError(child.error)};
  case ChildOutcome::Kind::Signalled:
  case ChildOutcome::Kind::TimedOut:
    break;
  }
  return {-2, "ptxas was terminated by signal " + std::to_string(child.signalNumber) + " (" +
                  ::strsignal(child.signalNumber) + ")"};
}

// getAsInteger returns true on failure and must consume the whole text: "90" gives 90, while
// "90s", "-5" and a number too large for unsigned are refused, as is "0".
Result<unsigned> readTimeLimit() {
  std::optional<std::string> text = readEnvironment(PtxasTimeLimitVariable);
  if (!text)
    return DefaultPtxasTimeLimitSeconds;
  unsigned seconds = 0;
  if (llvm::StringRef(*text).getAsInteger(10, seconds) || seconds == 0)
    return makeErrorMessage(llvm::Twine(PtxasTimeLimitVariable) + " must be a positive number of seconds, got '" +
                            *text + "'");
  return seconds;
}

} // namespace

Result<BinaryBufferRef> compileWithExternalPtxas(const std::string &ptxas, llvm::StringRef ptx,
                                                 llvm::ArrayRef<std::string> arguments) {
  struct stat status;
  if (::stat(ptxas.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return makeErrorMessage("VORLANT_NVPTX_COMPILER_PATH points to '" + ptxas +
                            "' which does not exist or is not a file");
  if (::access(ptxas.c_str(), X_OK) != 0)
    return makeErrorMessage("VORLANT_NVPTX_COMPILER_PATH points to '" + ptxas + "' which is not executable");
  Result<unsigned> timeLimit = readTimeLimit();
  if (!timeLimit)
    return timeLimit.takeError();

  // Declared before the descriptors and so destroyed after them: the files are closed first, then
  // unlinked.
  PrivateFolder folder;
  if (int error = folder.create())
    return makeErrorMessage("Failed to create temporary PTX file: " + systemError(error));
  std::string ptxPath, cubinPath, logPath;
  Descriptor ptxFile(folder.createFile("kernel.ptx", ptxPath));
  if (ptxFile.get() < 0)
    return makeErrorMessage("Failed to create temporary PTX file: " + systemError(-ptxFile.get()));
  Descriptor cubinFile(folder.createFile("kernel.cubin", cubinPath));
  if (cubinFile.get() < 0)
    return makeErrorMessage("Failed to create temporary CUBIN file: " + systemError(-cubinFile.get()));
  Descriptor logFile(folder.createFile("ptxas.log", logPath));
  if (logFile.get() < 0)
    return makeErrorMessage("Failed to create temporary log file: " + systemError(-logFile.get()));
  if (!writeAll(ptxFile.get(), ptx))
    return makeErrorMessage("Failed to write PTX to temporary file: " + ptxPath);

  std::vector<std::string> argv = {ptxas, ptxPath, "-o", cubinPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcessOptions options;
  // Both outputs share one descriptor and so one file position, which keeps either from
  // overwriting the other's text.
  options.standardOutput = ChildOutput::descriptor(logFile.get());
  options.standardError = ChildOutput::descriptor(logFile.get());
  // A group of its own: the time limit then also ends what a wrapper script
  // started.
  options.ownProcessGroup = true;
  // The steady clock is used because a change of the system time would otherwise stretch or
  // shorten the limit.
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*timeLimit);
  ChildOutcome child = runChildProcess(ptxas, argv, options);
  if (child.kind == ChildOutcome::Kind::TimedOut)
    return makeErrorMessage("ptxas compilation failed: it did not finish within " + llvm::Twine(*timeLimit) +
                            " seconds (the limit " + PtxasTimeLimitVariable + " sets) and was stopped");

  PtxasOutcome outcome = describePtxasOutcome(child, ptxas);
  if (outcome.code != 0) {
    std::string log;
    // One byte more than the limit is asked for, to tell a log that just fits from one that is too
    // long: 1048576 bytes are shown whole, 1048577 are cut and marked. An empty or unreadable log
    // leaves the outcome's message or the exit code as the error text.
    if (readFrom(logFile.get(), PtxasLogLimitBytes + 1, log) && !log.empty()) {
      if (log.size() > PtxasLogLimitBytes) {
        log.resize(PtxasLogLimitBytes);
        log += "\n[log cut at " + std::to_string(PtxasLogLimitBytes) + " bytes]";
      }
      return makeErrorMessage("ptxas compilation failed. Log:\n" + log);
    }
    if (!outcome.message.empty())
      return makeErrorMessage("ptxas compilation failed: " + outcome.message);
    return makeErrorMessage("ptxas compilation failed with exit code " + llvm::Twine(outcome.code));
  }

  // ptxas replaces the output file rather than writing into the empty one
  // made here, so the cubin is read by its path.
  Descriptor cubin(::open(cubinPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat cubinStatus;
  if (cubin.get() < 0 || ::fstat(cubin.get(), &cubinStatus) != 0)
    return makeErrorMessage("Failed to read compiled CUBIN from " + cubinPath + ": " + systemError(errno));
  // The empty file made before the run is still there if ptxas wrote nothing, so a size of zero is
  // the sign of missing output even though the open succeeded.
  if (cubinStatus.st_size == 0)
    return makeErrorMessage("ptxas compilation failed: ptxas exited with code 0 but wrote no CUBIN");
  size_t size = static_cast<size_t>(cubinStatus.st_size);
  BinaryBufferRef buffer = BinaryBufferRef::adopt(new BinaryBuffer(nullptr, size));
  char *data = const_cast<char *>(buffer->data());
  // All the bytes fstat reported must arrive: a short read continues at done, and an early end of
  // file is an error rather than a partly filled buffer.
  for (size_t done = 0; done < size;) {
    ssize_t n = ::pread(cubin.get(), data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return makeErrorMessage("Failed to read compiled CUBIN from " + cubinPath + ": " +
                              (n < 0 ? systemError(errno) : std::string("the file shrank while being read")));
    done += static_cast<size_t>(n);
  }
  return buffer;
}

} // namespace Q::Driver

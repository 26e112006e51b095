//===- TAVRIK/lib/Driver/DeviceContext/GPU/ChildProcess.h - External tools as children -*- C++ -*-===//
//
// Runs an external tool (ptxas, a vendor's health query, Apple's Metal
// compiler) as a child process the library keeps in hand: started from an
// argument vector and never through a shell, standard input from /dev/null,
// no descriptor of the host's but the ones asked for, default signal
// handling, optionally in a process group of its own. The caller's deadline
// is polled against the steady clock (no process-wide timer such as
// SIGALRM), and a child still running at the deadline is killed and reaped,
// so no zombie stays behind.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CHILDPROCESS_H
#define XELRT_TAVRIK_DRIVER_CHILDPROCESS_H

#include "runtime/Export.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace Q::Driver {

/// Where one of the child's output streams goes.
struct ChildOutput {
  enum class Kind {
    Null,       ///< /dev/null
    Inherit,    ///< the host's own stream of the same number
    Descriptor, ///< the descriptor Fd (the caller keeps and closes it)
    Capture,    ///< a pipe read into the outcome, at most Limit bytes
  };
  Kind kind = Kind::Null;
  int fd = -1;
  size_t limit = 0;

  static ChildOutput null() { return {}; }
  static ChildOutput inherit() { return {Kind::Inherit, -1, 0}; }
  static ChildOutput descriptor(int fd) { return {Kind::Descriptor, fd, 0}; }
  /// Only standard output may be captured. Once \p limit bytes are read the
  /// pipe is closed: a child with more to say meets a broken pipe.
  static ChildOutput capture(size_t limit) { return {Kind::Capture, -1, limit}; }
};

struct ChildProcessOptions {
  ChildOutput standardOutput;
  ChildOutput standardError;
  /// A group of its own, so that a kill at the deadline also reaches what
  /// the child started.
  bool ownProcessGroup = false;
  /// When the child is killed if it is still running.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

/// How a run ended.
struct ChildOutcome {
  enum class Kind {
    NotStarted, ///< it could not be started; error holds the errno
    Exited,     ///< it exited on its own with exitCode
    Signalled,  ///< a signal (signalNumber) ended it
    TimedOut,   ///< the deadline passed; it was killed and reaped
    WaitFailed, ///< waiting for it failed; error holds the errno
  };
  Kind kind = Kind::NotStarted;
  int error = 0;
  int exitCode = -1;
  int signalNumber = 0;
  /// The child's process id, once started (it is reaped when the run returns).
  pid_t pid = -1;
  /// The captured standard output, when it was captured.
  std::string output;

  bool exitedWith(int code) const { return kind == Kind::Exited && exitCode == code; }
};

/// Runs \p program with \p argv (argv[0] the name the child sees) and waits
/// for it until the options' deadline. The environment is the host's, read
/// under the library's environment lock.
XELRT_API ChildOutcome runChildProcess(const std::string &program, llvm::ArrayRef<std::string> argv,
                                       const ChildProcessOptions &options);

} // namespace Q::Driver

#endif

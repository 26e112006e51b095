//===- init/LockFile.h - Work under a lock file next to a path --*- C++ -*-===//
//
// Several processes of one user read the configuration file and append to
// the same files. The work runs while this process holds the lock file
// "<path>.lock"; a waiter blocks up to 90 seconds for the holder, takes over
// from a holder that died, and only ever runs the work under its own lock.
// The lock works between threads of one process just as between processes.
// Runs also hold a kernel lock on the target file itself, which closes a
// window in which two runs could both believe they hold the lock file; runs
// on different files never wait for each other.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_LOCKFILE_H
#define XELRT_INIT_LOCKFILE_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"

namespace llvm {
class raw_ostream;
}

namespace Q {

/// Runs \p work exactly once while holding the lock of \p path and returns
/// its result. Errors taking the lock are retried at once; the 1002nd is
/// returned as one detailed text (the error, its error codes, and whether the
/// parent directory exists), and then \p work does not run. So it does not
/// when the holder keeps the lock beyond 90 seconds: "timed out waiting for
/// lock file for '<path>'".
XELRT_API Result<void> withLockFile(llvm::StringRef path, llvm::function_ref<Result<void>()> work);

/// Under the lock of \p path, opens it for appending (created with mode
/// 0600 when missing) and lets \p writer write into it; the file is closed
/// before the lock is released. Only a regular file is opened, without
/// blocking: a directory gives "Is a directory", anything else "'<path>' is
/// not a regular file". A failed open or write gives the error code's
/// message.
XELRT_API Result<void> appendFileWithLock(llvm::StringRef path, llvm::function_ref<void(llvm::raw_ostream &)> writer);

} // namespace Q

#endif

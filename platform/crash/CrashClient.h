//===- platform/crash/CrashClient.h - Starting the crash handler -*- C++ -*-===//
//
// The client starts the handler program as a separate process and installs
// handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. On a crash they
// run on an alternate signal stack, use only async-signal-safe calls, send
// the signal, the faulting address and the crashing thread's frames to the
// handler, wait until it has written its report, and then let the process
// die with its signal as it would have without them. Provided by
// libVorlantCrashClient.so; the annotations reach the handler at start.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_CRASH_CRASHCLIENT_H
#define XELRT_PLATFORM_CRASH_CRASHCLIENT_H

#include "platform/crash/HandlerArguments.h"

namespace Q::Crash {

/// Starts the handler and installs the crash signal handlers. Once a handler
/// runs, later calls start nothing and return true; after a failed start a
/// later call tries again. The handler gets an argument vector (no shell),
/// /dev/null as standard input and no descriptor of this process but
/// standard output, standard error and its socket. False when the program
/// cannot be run or does not become ready.
bool startHandler(const HandlerOptions &options);

} // namespace Q::Crash

#endif

//===- platform/crash/HandlerArguments.h - The handler's command line -*- C++ -*-===//
//
// The client starts the handler with, in this order: the program, then
// --database=DIR --metrics-dir=DIR --url=URL, one --annotation=KEY=VALUE per
// annotation, one --attachment=FILE per attachment, the extra arguments, and
// --initial-client-fd=N. Both sides use this one file, so they agree.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_CRASH_HANDLERARGUMENTS_H
#define XELRT_PLATFORM_CRASH_HANDLERARGUMENTS_H

#include <map>
#include <string>
#include <vector>

namespace Q::Crash {

struct HandlerOptions {
  std::string handlerPath;
  std::string databaseDir;
  std::string metricsDir;
  /// Where the handler uploads reports.
  std::string url;
  /// Attached to every report.
  std::map<std::string, std::string> annotations;
  /// Passed on to the handler after the options above.
  std::vector<std::string> arguments;
  /// Start the handler again at a crash when it is gone by then.
  bool restartable = false;
  /// Return without waiting for the handler to report that it is ready.
  bool asynchronousStart = false;
  /// Files the handler attaches to every report.
  std::vector<std::string> attachments;
};

/// The argument vector the handler is started with (program first).
std::vector<std::string> buildHandlerArguments(const HandlerOptions &options);

/// The options of a handler's command line, and the descriptor of its
/// client's socket. Unknown arguments (such as --no-rate-limit) are ignored,
/// so a newer client can start an older handler.
HandlerOptions parseHandlerArguments(int argc, const char *const *argv, int &clientFd);

} // namespace Q::Crash

#endif

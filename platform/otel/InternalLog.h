//===- platform/otel/InternalLog.h - The SDK's own diagnostics --*- C++ -*-===//
//
// The SDK reports its own problems (a failed export, a reader that overran
// its timeout) through one process-wide handler, filtered by one level. The
// default handler writes a line to standard error; a host that wants silence
// installs the no-op handler.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_INTERNALLOG_H
#define XELRT_PLATFORM_OTEL_INTERNALLOG_H

#include <memory>
#include <string_view>

namespace otel {

enum class InternalLogLevel : int { None = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

class LogHandler {
public:
  virtual ~LogHandler() = default;
  virtual void Handle(InternalLogLevel level, std::string_view message) noexcept = 0;
};

/// "[Error] xelrt-otel: <message>" and so on, one line on standard error.
class DefaultLogHandler final : public LogHandler {
public:
  void Handle(InternalLogLevel level, std::string_view message) noexcept override;
};

class NoopLogHandler final : public LogHandler {
public:
  void Handle(InternalLogLevel level, std::string_view message) noexcept override;
};

/// The process-wide handler and level. Both may change at any time; a message
/// being handled keeps the handler it started with alive. The state is never
/// destroyed, so threads still running at exit may log.
class GlobalLogHandler {
public:
  static std::shared_ptr<LogHandler> GetLogHandler();
  static void SetLogHandler(std::shared_ptr<LogHandler> handler);
  static InternalLogLevel GetLogLevel();
  static void SetLogLevel(InternalLogLevel level);
};

/// Passes \p message to the handler when \p level is enabled.
void internalLog(InternalLogLevel level, std::string_view message);

} // namespace otel

#endif

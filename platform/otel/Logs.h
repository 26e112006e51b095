//===- platform/otel/Logs.h - The logs and events API -----------*- C++ -*-===//
//
// What instrumented code sees: a logger creates log records and emits them;
// an event logger emits records under an event name within its domain.
// The SDK (LoggerProvider.h) implements both.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_LOGS_H
#define XELRT_PLATFORM_OTEL_LOGS_H

#include "platform/otel/Attributes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace otel {

/// The protocol's severity numbers (the first of each group of four).
enum class Severity : uint8_t {
  Invalid = 0,
  Trace = 1,
  Debug = 5,
  Info = 9,
  Warn = 13,
  Error = 17,
  Fatal = 21,
};

/// "INFO", "WARN" and so on; "INVALID" for 0.
std::string_view severityText(Severity severity);

class LogRecord {
public:
  virtual ~LogRecord() = default;
  virtual void SetTimestamp(std::chrono::system_clock::time_point timestamp) noexcept = 0;
  virtual void SetObservedTimestamp(std::chrono::system_clock::time_point timestamp) noexcept = 0;
  virtual void SetSeverity(Severity severity) noexcept = 0;
  virtual void SetBody(const AttributeValue &body) noexcept = 0;
  virtual void SetAttribute(std::string_view key, const AttributeValue &value) noexcept = 0;
};

class Logger {
public:
  virtual ~Logger() = default;
  /// A record to fill and emit; null when the logger emits nothing.
  virtual std::unique_ptr<LogRecord> CreateLogRecord() noexcept = 0;
  virtual void EmitLogRecord(std::unique_ptr<LogRecord> record) noexcept = 0;
};

class EventLogger {
public:
  virtual ~EventLogger() = default;
  virtual std::unique_ptr<LogRecord> CreateLogRecord() noexcept = 0;
  /// Emits \p record as the event \p eventName of this logger's domain.
  virtual void EmitEvent(std::string_view eventName, std::unique_ptr<LogRecord> record) noexcept = 0;
};

} // namespace otel

#endif

//===- init/TelemetryContext.h - The process context's telemetry -*- C++ -*-===//
//
// Q::Telemetry::TelemetryContext is the telemetry object of the process
// context: it describes the host and the build in resource attributes,
// creates the meter and logger providers with the exporters the
// configuration asks for, emits the start-up event "program.initialized",
// and hands event loggers to host libraries. Host libraries may read its
// members directly, so their order is part of the interface.
//
// Configuration keys: "telemetry.enabled" (default true), "telemetry.level"
// (0, 1 or 2; default 1), "telemetry.internal_log", the exporter keys
// "telemetry.exporters.{metrics,logs}.{http_endpoint,file_path}", "web.id",
// "user.id" and "crash_reporting.enabled".
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_TELEMETRYCONTEXT_H
#define XELRT_INIT_TELEMETRYCONTEXT_H

#include "init/ContextValueStore.h"
#include "runtime/Export.h"

#include "platform/otel/InternalLog.h"
#include "platform/otel/LoggerProvider.h"
#include "platform/otel/MeterProvider.h"
#include "platform/otel/Metrics.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Q {

class Config;

namespace Telemetry {

class TelemetryLogger;

class XELRT_API TelemetryContext {
public:
  TelemetryContext(const Config &config, llvm::StringRef programName, llvm::StringRef subCommand);
  /// Flushes the meter providers and the logger provider (at most 500 ms
  /// each), then shuts them down.
  virtual ~TelemetryContext();
  TelemetryContext(const TelemetryContext &) = delete;
  TelemetryContext &operator=(const TelemetryContext &) = delete;

  /// A new logger whose events belong to the event domain \p name.
  virtual std::shared_ptr<TelemetryLogger> getLogger(llvm::StringRef name);

  /// 0, 1 or 2.
  uint8_t level = 1;
  /// The process-wide machine identifier (empty when there is none).
  llvm::StringRef machineId;
  /// Left empty here; flushed and shut down like the main provider when set.
  std::unique_ptr<otel::sdk::MeterProvider> secondaryMeterProvider;
  std::shared_ptr<otel::Meter> secondaryMeter;
  std::unique_ptr<otel::sdk::MeterProvider> meterProvider;
  /// The meter "vorlant" of meterProvider.
  std::shared_ptr<otel::Meter> meter;
  std::unique_ptr<otel::NoopMeterProvider> noopMeterProvider;
  std::shared_ptr<otel::Meter> noopMeter;
  std::shared_ptr<otel::sdk::LoggerProvider> loggerProvider;
  std::shared_ptr<otel::sdk::EventLoggerProvider> eventLoggerProvider;
};

/// Emits events through one event logger when the telemetry level allows.
/// Immutable; usable from any thread. Release it before the telemetry
/// context that made it.
class XELRT_API TelemetryLogger : public std::enable_shared_from_this<TelemetryLogger> {
public:
  using EventAttributes = llvm::StringMap<otel::AttributeValue>;

  TelemetryLogger(std::shared_ptr<otel::EventLogger> eventLogger, uint8_t level);
  virtual ~TelemetryLogger();

  /// Emit the event \p eventName (severity INFO, empty body, \p attributes)
  /// when the logger's level is at least 0, 1 or 2.
  virtual void logAtLevel0(llvm::StringRef eventName, const EventAttributes &attributes);
  virtual void logAtLevel1(llvm::StringRef eventName, const EventAttributes &attributes);
  virtual void logAtLevel2(llvm::StringRef eventName, const EventAttributes &attributes);

  std::shared_ptr<otel::EventLogger> eventLogger;
  uint8_t level;

private:
  void emitEvent(uint8_t required, llvm::StringRef eventName, const EventAttributes &attributes);
};

/// The level "telemetry.level" gives: absent or empty 1; not a decimal
/// integer (optional "-" and digits) or outside 32 bits 0; 0 and 1 as they
/// are; any other integer 2.
XELRT_API uint8_t parseTelemetryLevel(llvm::StringRef text);

/// The internal log level "telemetry.internal_log" selects: "error",
/// "warn..." (four characters or more), "info", "debug"; none silences the
/// internal log.
XELRT_API std::optional<otel::InternalLogLevel> parseTelemetryInternalLog(llvm::StringRef text);

/// Applies "telemetry.internal_log" to the OpenTelemetry layer. The first
/// telemetry context calls it once per process.
XELRT_API void setUpTelemetryInternalLog(const Config &config);

} // namespace Telemetry

template <> struct ContextValueType<Telemetry::TelemetryContext> {
  XELRT_API static uint16_t typeIndex();
  XELRT_API static void deleteValue(Telemetry::TelemetryContext *context);
};

} // namespace Q

#endif

//===- init/TelemetryContext.cpp - The process context's telemetry --------===//
#include "init/TelemetryContext.h"

#include "init/Config.h"
#include "init/CrashReporting.h"
#include "init/TelemetryExporters.h"
#include "init/TelemetryResource.h"
#include "runtime/TypeRegistry.h"

#include "platform/otel/OtlpHttpExporters.h"

#include "llvm/ADT/StringExtras.h"

#include <climits>
#include <mutex>

#ifndef XELRT_TELEMETRY_COLLECTOR_ENDPOINT
#error "the build sets the telemetry collector's endpoint"
#endif

namespace Q {

namespace {
// Sets up and tears down a process's telemetry. The constructor turns configuration into resource
// attributes shared by a meter provider and a logger provider, gives both their exporters when
// telemetry is enabled, and may log a start-up event. Loggers from getLogger carry a copy of the
// context's level, and emitEvent compares each event with it before building a record. The metric
// and log network exporters share one flag, so a context warns about failed exports at most once.
// The destructor flushes the providers before it shuts them down.
void destroyTelemetryContext(void *value) { static_cast<Telemetry::TelemetryContext *>(value)->~TelemetryContext(); }
Detail::TypeIndexCache TelemetryContextType("Q::Telemetry::TelemetryContext", &destroyTelemetryContext);
} // namespace

uint16_t ContextValueType<Telemetry::TelemetryContext>::typeIndex() { return TelemetryContextType.get(); }
// Runs the destructor and also frees the memory, whereas destroyTelemetryContext ends the object's
// life in place and leaves its storage alone.
void ContextValueType<Telemetry::TelemetryContext>::deleteValue(Telemetry::TelemetryContext *context) {
  delete context;
}

namespace Telemetry {

namespace {

// Applies to each provider separately: with a secondary meter provider set, the destructor's three
// flushes may ask for up to 3 × 500 ms = 1.5 s.
constexpr std::chrono::microseconds FlushTimeout(500000);
constexpr std::chrono::seconds CollectorTimeout(3);

otel::sdk::PeriodicExportingMetricReaderOptions readerOptions() {
  otel::sdk::PeriodicExportingMetricReaderOptions options;
  // Ten minutes between periodic exports, so a short run delivers its metrics mainly through the
  // flush in ~TelemetryContext.
  options.exportInterval = std::chrono::milliseconds(600000);
  options.exportTimeout = std::chrono::milliseconds(1000);
  return options;
}

/// Histograms named "*.time" in "ms" get buckets sized for durations.
void addTimeHistogramView(otel::sdk::MeterProvider &provider) {
  auto config = std::make_shared<otel::sdk::HistogramAggregationConfig>();
  // 19 boundaries make 20 buckets: a 300 ms sample lands between 250 and 500, and anything above
  // 50000 ms falls in the last, open-ended one.
  config->boundaries = {0,     50,    100,   250,   500,   750,   1000,  2500,  5000, 7500,
                        10000, 12500, 15000, 17500, 20000, 25000, 30000, 40000, 50000};
  config->recordMinMax = true;
  provider.AddView(
      std::make_unique<otel::sdk::InstrumentSelector>(otel::sdk::InstrumentType::Histogram, ".*\\.time$", "ms"),
      std::make_unique<otel::sdk::MeterSelector>("", "", ""),
      std::make_unique<otel::sdk::View>("", "", "", otel::sdk::AggregationType::Histogram, std::move(config)));
}

// The file and HTTP exporters are independent: either, both or neither may be configured, and each
// gets its own periodic reader. Unlike the log exporter, no built-in endpoint is used here.
void addMetricExporters(const Config &config, otel::sdk::MeterProvider &provider,
                        const std::shared_ptr<std::atomic<bool>> &warnedFlag) {
  llvm::StringRef endpoint = getConfigString(config, "telemetry.exporters.metrics.http_endpoint");
  llvm::StringRef filePath = getConfigString(config, "telemetry.exporters.metrics.file_path");
  if (!filePath.empty())
    provider.AddMetricReader(std::make_shared<otel::sdk::PeriodicExportingMetricReader>(
        std::make_unique<FileMetricExporter>(filePath.str()), readerOptions()));
  if (!endpoint.empty()) {
    // The configured endpoint is a base to which the signal's path is appended, so it must not
    // already contain "/v1/metrics". The warning below names the base only.
    auto otlp = std::make_unique<otel::otlp::OtlpHttpMetricExporter>(
        otel::otlp::OtlpHttpExporterOptions{endpoint.str() + "/v1/metrics", CollectorTimeout});
    provider.AddMetricReader(std::make_shared<otel::sdk::PeriodicExportingMetricReader>(
        std::make_unique<ExportWarningMetricExporter>(std::move(otlp), endpoint.str(), warnedFlag), readerOptions()));
  }
}

std::vector<std::unique_ptr<otel::sdk::LogRecordProcessor>>
makeLogProcessors(const Config &config, const std::shared_ptr<std::atomic<bool>> &warnedFlag) {
  std::vector<std::unique_ptr<otel::sdk::LogRecordProcessor>> processors;
  llvm::StringRef filePath = getConfigString(config, "telemetry.exporters.logs.file_path");
  // A simple processor exports each record as it is emitted, so the file append happens on the
  // thread that logs the event.
  if (!filePath.empty())
    processors.push_back(
        std::make_unique<otel::sdk::SimpleLogRecordProcessor>(std::make_unique<FileLogRecordExporter>(filePath.str())));
  std::string endpoint =
      getConfigStringOr(config, "telemetry.exporters.logs.http_endpoint", XELRT_TELEMETRY_COLLECTOR_ENDPOINT).str();
  auto otlp = std::make_unique<otel::otlp::OtlpHttpLogRecordExporter>(
      otel::otlp::OtlpHttpExporterOptions{endpoint + "/v1/logs", CollectorTimeout});
  // The nesting order matters. The asynchronous exporter is outermost, so the logging thread does
  // not wait for the network. The warning sits inside it, on the export thread, because only there
  // is the collector's real result known.
  auto warning = std::make_unique<ExportWarningLogRecordExporter>(std::move(otlp), endpoint, warnedFlag);
  processors.push_back(std::make_unique<otel::sdk::SimpleLogRecordProcessor>(
      std::make_unique<AsyncLogRecordExporter>(std::move(warning))));
  return processors;
}

} // namespace

uint8_t parseTelemetryLevel(llvm::StringRef text) {
  if (text.empty())
    return 1;
  llvm::StringRef digits = text;
  digits.consume_front("-");
  // Rejects a lone "-", a leading "+", spaces and any other non-digit before the conversion.
  if (digits.empty() || !llvm::all_of(digits, llvm::isDigit))
    return 0;
  int64_t value;
  // getAsInteger returns true on failure, which covers values too large for 64 bits; the
  // comparisons then narrow the range to 32 bits. So "3000000000" gives 0.
  if (text.getAsInteger(10, value) || value < INT32_MIN || value > INT32_MAX)
    return 0;
  // Negative numbers count as "any other integer": "-5" and "7" both give 2, while "-0" gives 0.
  return value == 0 ? 0 : value == 1 ? 1 : 2;
}

// Matching is case-sensitive and exact except for the warn prefix: "warning" selects Warning, but
// "Error" and "information" select nothing.
std::optional<otel::InternalLogLevel> parseTelemetryInternalLog(llvm::StringRef text) {
  if (text == "error")
    return otel::InternalLogLevel::Error;
  if (text.size() >= 4 && text.starts_with("warn"))
    return otel::InternalLogLevel::Warning;
  if (text == "info")
    return otel::InternalLogLevel::Info;
  if (text == "debug")
    return otel::InternalLogLevel::Debug;
  return std::nullopt;
}

// The handler and its level are global to the process. An unrecognised value installs a handler
// that discards messages instead of keeping the current one.
void setUpTelemetryInternalLog(const Config &config) {
  if (std::optional<otel::InternalLogLevel> level =
          parseTelemetryInternalLog(getConfigString(config, "telemetry.internal_log")))
    otel::GlobalLogHandler::SetLogLevel(*level);
  else
    otel::GlobalLogHandler::SetLogHandler(std::make_shared<otel::NoopLogHandler>());
}

TelemetryContext::TelemetryContext(const Config &config, llvm::StringRef programNameRef,
                                   llvm::StringRef subCommandRef) {
  std::string programName = programNameRef.str();
  std::string subCommand = subCommandRef.str();

  ResourceAttributes described = collectResourceAttributes(config, programName);
  // A reference to text this context does not own; the storage must outlive the context.
  machineId = described.machineId;

  bool enabled = getConfigBool(config, "telemetry.enabled", true);
  level = parseTelemetryLevel(getConfigString(config, "telemetry.level"));
  // The flag is static, so the first context built in the process decides the internal log, and
  // later contexts' settings for it are ignored.
  static std::once_flag internalLogOnce;
  std::call_once(internalLogOnce, [&] { setUpTelemetryInternalLog(config); });

  otel::Resource resource =
      otel::Resource::Create(std::move(described.attributes), "").Merge(otel::Resource::GetDefault());

  auto provider = std::make_unique<otel::sdk::MeterProvider>(std::make_unique<otel::sdk::ViewRegistry>(), resource);
  // The view must be registered before any instrument is created, since instruments look up their
  // views at creation.
  addTimeHistogramView(*provider);
  auto warnedFlag = std::make_shared<std::atomic<bool>>(false);
  // When telemetry is disabled the providers are still created, just without exporters, so meter
  // and getLogger stay usable and callers need no check.
  if (enabled)
    addMetricExporters(config, *provider, warnedFlag);

  meterProvider = std::move(provider);
  meter = meterProvider->GetMeter("vorlant", "", "");
  noopMeterProvider = std::make_unique<otel::NoopMeterProvider>();
  noopMeter = noopMeterProvider->GetMeter("vorlant", "", "");

  std::vector<std::unique_ptr<otel::sdk::LogRecordProcessor>> processors;
  if (enabled)
    processors = makeLogProcessors(config, warnedFlag);
  // The last use of resource, hence the move; the meter provider was given its own copy above.
  loggerProvider = std::make_shared<otel::sdk::LoggerProvider>(std::move(processors), std::move(resource));
  eventLoggerProvider = std::make_shared<otel::sdk::EventLoggerProvider>();

  // Must follow the creation of both logger providers and the parsing of level, because getLogger
  // uses all three.
  if (enabled && !programName.empty()) {
    TelemetryLogger::EventAttributes attributes;
    attributes["crash_reporting.enabled"] = isCrashReportingEnabled(config);
    // The attribute is only a view of the local subCommand, which stays alive until the event has
    // been logged.
    if (!subCommand.empty())
      attributes["program.sub_command"] = std::string_view(subCommand);
    getLogger("program")->logAtLevel0("program.initialized", attributes);
  }
}

TelemetryContext::~TelemetryContext() {
  // Everything is flushed before anything is shut down, so that records still held are exported
  // while their exporters work. The releases below then drop each meter before its provider and
  // the event logger provider before the logger provider. The secondary provider may be null.
  meterProvider->ForceFlush(FlushTimeout);
  if (secondaryMeterProvider)
    secondaryMeterProvider->ForceFlush(FlushTimeout);
  loggerProvider->ForceFlush(FlushTimeout);
  meterProvider->Shutdown();
  if (secondaryMeterProvider)
    secondaryMeterProvider->Shutdown();
  loggerProvider->Shutdown();
  eventLoggerProvider.reset();
  loggerProvider.reset();
  noopMeter.reset();
  noopMeterProvider.reset();
  meter.reset();
  meterProvider.reset();
  secondaryMeter.reset();
  secondaryMeterProvider.reset();
}

// Each call makes a new logger. The level is copied into it, so changing the context's level later
// does not affect loggers already handed out.
std::shared_ptr<TelemetryLogger> TelemetryContext::getLogger(llvm::StringRef name) {
  std::shared_ptr<otel::Logger> logger = loggerProvider->GetLogger("vorlant_logger", "", "", "", {});
  return std::make_shared<TelemetryLogger>(eventLoggerProvider->CreateEventLogger(logger, name.str()), level);
}

TelemetryLogger::TelemetryLogger(std::shared_ptr<otel::EventLogger> eventLogger, uint8_t level)
    : eventLogger(std::move(eventLogger)), level(level) {}

TelemetryLogger::~TelemetryLogger() = default;

void TelemetryLogger::logAtLevel0(llvm::StringRef eventName, const EventAttributes &attributes) {
  emitEvent(0, eventName, attributes);
}
void TelemetryLogger::logAtLevel1(llvm::StringRef eventName, const EventAttributes &attributes) {
  emitEvent(1, eventName, attributes);
}
void TelemetryLogger::logAtLevel2(llvm::StringRef eventName, const EventAttributes &attributes) {
  emitEvent(2, eventName, attributes);
}

// With level 1, events requiring 0 or 1 pass and those requiring 2 are dropped before a record is
// allocated. Level 0 still lets logAtLevel0 events through.
void TelemetryLogger::emitEvent(uint8_t required, llvm::StringRef eventName, const EventAttributes &attributes) {
  if (level < required || !eventLogger)
    return;
  std::unique_ptr<otel::LogRecord> record = eventLogger->CreateLogRecord();
  if (!record)
    return;
  record->SetSeverity(otel::Severity::Info);
  record->SetBody(std::string_view());
  for (const auto &attribute : attributes)
    record->SetAttribute(std::string_view(attribute.getKey()), attribute.getValue());
  eventLogger->EmitEvent(std::string_view(eventName), std::move(record));
}

} // namespace Telemetry
} // namespace Q

//===- platform/otel/LoggerProvider.h - The logs SDK ------------*- C++ -*-===//
//
// The SDK's logger provider: loggers hand every emitted record to each of
// the provider's processors; a processor passes records to its exporter.
// Each exporter makes its own recordable, so a record emitted through
// several processors is filled once per processor.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_LOGGERPROVIDER_H
#define XELRT_PLATFORM_OTEL_LOGGERPROVIDER_H

#include "platform/otel/Logs.h"
#include "platform/otel/MeterProvider.h"
#include "platform/otel/Resource.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace otel::sdk {

/// A log record an exporter can receive: the API's setters plus where it
/// came from. Records share the resource and scope, so a record an exporter
/// still holds stays whole after its provider is gone.
class Recordable : public LogRecord {
public:
  virtual void SetResource(const std::shared_ptr<const Resource> &resource) noexcept = 0;
  virtual void SetInstrumentationScope(const std::shared_ptr<const InstrumentationScope> &scope) noexcept = 0;
};

/// The recordable of this SDK's exporters: it keeps everything it is given.
class ReadWriteLogRecord final : public Recordable {
public:
  void SetTimestamp(std::chrono::system_clock::time_point value) noexcept override { timestamp = value; }
  void SetObservedTimestamp(std::chrono::system_clock::time_point value) noexcept override {
    observedTimestamp = value;
  }
  void SetSeverity(Severity value) noexcept override { severity = value; }
  void SetBody(const AttributeValue &value) noexcept override;
  void SetAttribute(std::string_view key, const AttributeValue &value) noexcept override;
  void SetResource(const std::shared_ptr<const Resource> &value) noexcept override { resource = value; }
  void SetInstrumentationScope(const std::shared_ptr<const InstrumentationScope> &value) noexcept override {
    scope = value;
  }

  std::chrono::system_clock::time_point GetTimestamp() const { return timestamp; }
  std::chrono::system_clock::time_point GetObservedTimestamp() const { return observedTimestamp; }
  Severity GetSeverity() const { return severity; }
  const OwnedAttributeValue &GetBody() const { return body; }
  const AttributeMap &GetAttributes() const { return attributes; }
  /// Null until set.
  const Resource *GetResource() const { return resource.get(); }
  const InstrumentationScope *GetInstrumentationScope() const { return scope.get(); }

private:
  std::chrono::system_clock::time_point timestamp{};
  std::chrono::system_clock::time_point observedTimestamp{};
  Severity severity = Severity::Invalid;
  OwnedAttributeValue body{std::string()};
  AttributeMap attributes;
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const InstrumentationScope> scope;
};

class LogRecordExporter {
public:
  virtual ~LogRecordExporter() = default;
  virtual std::unique_ptr<Recordable> MakeRecordable() noexcept = 0;
  /// May take the records out of \p records.
  virtual ExportResult Export(Span<std::unique_ptr<Recordable>> records) noexcept = 0;
  virtual bool ForceFlush(std::chrono::microseconds timeout) noexcept = 0;
  virtual bool Shutdown(std::chrono::microseconds timeout) noexcept = 0;
};

class LogRecordProcessor {
public:
  virtual ~LogRecordProcessor() = default;
  virtual std::unique_ptr<Recordable> MakeRecordable() noexcept = 0;
  virtual void OnEmit(std::unique_ptr<Recordable> record) noexcept = 0;
  virtual bool ForceFlush(std::chrono::microseconds timeout) noexcept = 0;
  virtual bool Shutdown(std::chrono::microseconds timeout) noexcept = 0;
};

/// Exports every record at once, one at a time, on the emitting thread.
class SimpleLogRecordProcessor final : public LogRecordProcessor {
public:
  explicit SimpleLogRecordProcessor(std::unique_ptr<LogRecordExporter> exporter);
  std::unique_ptr<Recordable> MakeRecordable() noexcept override;
  void OnEmit(std::unique_ptr<Recordable> record) noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

private:
  std::unique_ptr<LogRecordExporter> exporter;
  std::mutex mutex;
  bool isShutdown = false;
};

class LoggerContext;

class LoggerProvider {
public:
  LoggerProvider(std::vector<std::unique_ptr<LogRecordProcessor>> processors, Resource resource = Resource::GetEmpty());
  ~LoggerProvider();

  /// A logger of the scope (\p libraryName, or \p name when that is empty).
  std::shared_ptr<otel::Logger> GetLogger(std::string_view name, std::string_view libraryName = {},
                                          std::string_view version = {}, std::string_view schemaUrl = {},
                                          AttributeMap scopeAttributes = {}) noexcept;

  bool ForceFlush(std::chrono::microseconds timeout = std::chrono::microseconds::max()) noexcept;
  bool Shutdown(std::chrono::microseconds timeout = std::chrono::microseconds::max()) noexcept;

private:
  std::shared_ptr<LoggerContext> context;
};

/// Event loggers over the SDK's loggers: each sets "event.domain" and
/// "event.name" on the records it emits.
class EventLoggerProvider {
public:
  std::shared_ptr<otel::EventLogger> CreateEventLogger(std::shared_ptr<otel::Logger> delegate,
                                                       std::string_view eventDomain) noexcept;
};

} // namespace otel::sdk

#endif

//===- platform/otel/LoggerProvider.cpp - The logs SDK --------------------===//
#include "platform/otel/LoggerProvider.h"

#include <atomic>

namespace otel {

// Creates log records, routes them to processors and shuts those down. SdkLogger asks each
// processor for a recordable, stamps it with time, resource and scope, and on emit returns it to
// the processor that made it; with several processors a MultiRecordable carries the parts.
// SimpleLogRecordProcessor exports each record at once on the emitting thread. Loggers share the
// LoggerContext with their provider, so the processors live as long as either does. A record must
// be emitted through a logger of the same provider, because EmitLogRecord relies on its concrete
// type.
std::string_view severityText(Severity severity) {
  switch (severity) {
  case Severity::Trace:
    return "TRACE";
  case Severity::Debug:
    return "DEBUG";
  case Severity::Info:
    return "INFO";
  case Severity::Warn:
    return "WARN";
  case Severity::Error:
    return "ERROR";
  case Severity::Fatal:
    return "FATAL";
  case Severity::Invalid:
    break;
  }
  return "INVALID";
}

namespace sdk {

void ReadWriteLogRecord::SetBody(const AttributeValue &value) noexcept { body = toOwned(value); }

void ReadWriteLogRecord::SetAttribute(std::string_view key, const AttributeValue &value) noexcept {
  // A repeated key replaces the earlier value.
  attributes.insert_or_assign(std::string(key), toOwned(value));
}

SimpleLogRecordProcessor::SimpleLogRecordProcessor(std::unique_ptr<LogRecordExporter> exporter)
    : exporter(std::move(exporter)) {}

std::unique_ptr<Recordable> SimpleLogRecordProcessor::MakeRecordable() noexcept { return exporter->MakeRecordable(); }

void SimpleLogRecordProcessor::OnEmit(std::unique_ptr<Recordable> record) noexcept {
  if (!record)
    return;
  // Held across Export, so exports run one at a time and a slow exporter holds up other emitting
  // threads.
  std::lock_guard<std::mutex> lock(mutex);
  if (isShutdown)
    return;
  // A run of one over the local pointer: the exporter may move the record out, and whatever it
  // leaves is freed on return.
  exporter->Export(Span<std::unique_ptr<Recordable>>(&record, 1));
}

bool SimpleLogRecordProcessor::ForceFlush(std::chrono::microseconds timeout) noexcept {
  return exporter->ForceFlush(timeout);
}

// Setting the flag under the mutex waits for an export in progress and stops later ones; the
// exporter's own Shutdown then runs outside the lock. A repeated call returns true at once,
// whatever the first one returned.
bool SimpleLogRecordProcessor::Shutdown(std::chrono::microseconds timeout) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (isShutdown)
      return true;
    isShutdown = true;
  }
  return exporter->Shutdown(timeout);
}

/// The provider's processors and resource, shared with its loggers.
class LoggerContext {
public:
  LoggerContext(std::vector<std::unique_ptr<LogRecordProcessor>> processors, Resource resource)
      : processors(std::move(processors)), resource(std::make_shared<const Resource>(std::move(resource))) {}

  // Fixed after construction, so loggers read it without the mutex, which guards only isShutdown.
  const std::vector<std::unique_ptr<LogRecordProcessor>> processors;
  const std::shared_ptr<const Resource> resource;
  std::mutex mutex;
  bool isShutdown = false;
};

namespace {

/// One recordable per processor, filled together.
class MultiRecordable final : public Recordable {
public:
  // Part i belongs to processor i, and EmitLogRecord depends on that order. The setters
  // dereference without a check, so no part may be null.
  std::vector<std::unique_ptr<Recordable>> parts;

  void SetTimestamp(std::chrono::system_clock::time_point value) noexcept override {
    for (auto &part : parts)
      part->SetTimestamp(value);
  }
  void SetObservedTimestamp(std::chrono::system_clock::time_point value) noexcept override {
    for (auto &part : parts)
      part->SetObservedTimestamp(value);
  }
  void SetSeverity(Severity value) noexcept override {
    for (auto &part : parts)
      part->SetSeverity(value);
  }
  void SetBody(const AttributeValue &value) noexcept override {
    for (auto &part : parts)
      part->SetBody(value);
  }
  void SetAttribute(std::string_view key, const AttributeValue &value) noexcept override {
    for (auto &part : parts)
      part->SetAttribute(key, value);
  }
  void SetResource(const std::shared_ptr<const Resource> &value) noexcept override {
    for (auto &part : parts)
      part->SetResource(value);
  }
  void SetInstrumentationScope(const std::shared_ptr<const InstrumentationScope> &value) noexcept override {
    for (auto &part : parts)
      part->SetInstrumentationScope(value);
  }
};

class SdkLogger final : public otel::Logger {
public:
  SdkLogger(InstrumentationScope scope, std::shared_ptr<LoggerContext> context)
      : scope(std::make_shared<const InstrumentationScope>(std::move(scope))), context(std::move(context)) {}

  // Returns null when there are no processors or when one of them supplies no recordable.
  std::unique_ptr<LogRecord> CreateLogRecord() noexcept override {
    const auto &processors = context->processors;
    if (processors.empty())
      return nullptr;
    std::unique_ptr<Recordable> record;
    if (processors.size() == 1) {
      record = processors.front()->MakeRecordable();
    } else {
      auto multi = std::make_unique<MultiRecordable>();
      for (const auto &processor : processors)
        multi->parts.push_back(processor->MakeRecordable());
      for (const auto &part : multi->parts)
        if (!part)
          return nullptr;
      record = std::move(multi);
    }
    if (!record)
      return nullptr;
    // One clock reading serves both, so the two times start out equal.
    auto now = std::chrono::system_clock::now();
    record->SetTimestamp(now);
    record->SetObservedTimestamp(now);
    record->SetResource(context->resource);
    record->SetInstrumentationScope(scope);
    return record;
  }

  void EmitLogRecord(std::unique_ptr<LogRecord> record) noexcept override {
    if (!record)
      return;
    const auto &processors = context->processors;
    if (processors.size() == 1) {
      // Records of this logger are the processor's own recordables.
      processors.front()->OnEmit(std::unique_ptr<Recordable>(static_cast<Recordable *>(record.release())));
      return;
    }
    // A record of another type, or with a different number of parts, is dropped whole rather than
    // paired with the wrong processors.
    auto *multi = dynamic_cast<MultiRecordable *>(record.get());
    if (!multi || multi->parts.size() != processors.size())
      return;
    for (size_t i = 0; i < processors.size(); ++i)
      processors[i]->OnEmit(std::move(multi->parts[i]));
  }

private:
  const std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<LoggerContext> context;
};

class SdkEventLogger final : public otel::EventLogger {
public:
  SdkEventLogger(std::shared_ptr<otel::Logger> delegate, std::string domain)
      : delegate(std::move(delegate)), domain(std::move(domain)) {}

  std::unique_ptr<LogRecord> CreateLogRecord() noexcept override {
    return delegate ? delegate->CreateLogRecord() : nullptr;
  }

  void EmitEvent(std::string_view eventName, std::unique_ptr<LogRecord> record) noexcept override {
    if (!delegate || !record)
      return;
    // Both attributes are set or neither: with domain "app" and an empty event name, the record
    // goes out without them.
    if (!domain.empty() && !eventName.empty()) {
      // Passed as a string_view because a std::string would also match the container constructor
      // of the Span alternatives, making the conversion ambiguous.
      record->SetAttribute("event.domain", std::string_view(domain));
      record->SetAttribute("event.name", eventName);
    }
    delegate->EmitLogRecord(std::move(record));
  }

private:
  std::shared_ptr<otel::Logger> delegate;
  const std::string domain;
};

} // namespace

LoggerProvider::LoggerProvider(std::vector<std::unique_ptr<LogRecordProcessor>> processors, Resource resource)
    : context(std::make_shared<LoggerContext>(std::move(processors), std::move(resource))) {}

// After an explicit Shutdown this returns at once, because the flag is already set.
LoggerProvider::~LoggerProvider() { Shutdown(); }

std::shared_ptr<otel::Logger> LoggerProvider::GetLogger(std::string_view name, std::string_view libraryName,
                                                        std::string_view version, std::string_view schemaUrl,
                                                        AttributeMap scopeAttributes) noexcept {
  // An empty libraryName falls back to name: "train" and "" give a scope called "train".
  InstrumentationScope scope{std::string(libraryName.empty() ? name : libraryName), std::string(version),
                             std::string(schemaUrl), std::move(scopeAttributes)};
  // Loggers are not cached, so two calls with the same name give two objects over one context.
  return std::make_shared<SdkLogger>(std::move(scope), context);
}

bool LoggerProvider::ForceFlush(std::chrono::microseconds timeout) noexcept {
  // One deadline covers all processors: of 100 ms, if the first takes 30, the second gets about
  // 70. The cap of 8760 hours, a year, keeps a huge timeout from overflowing the clock arithmetic.
  auto deadline = std::chrono::steady_clock::now() +
                  std::min(timeout, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(8760)));
  bool ok = true;
  for (const auto &processor : context->processors) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, the remaining processors are still called, with zero time. The
    // call stands before "&& ok" so that one failure does not skip the rest.
    ok = processor->ForceFlush(std::max(left, std::chrono::microseconds(0))) && ok;
  }
  return ok;
}

bool LoggerProvider::Shutdown(std::chrono::microseconds timeout) noexcept {
  {
    std::lock_guard<std::mutex> lock(context->mutex);
    if (context->isShutdown)
      return true;
    // Set before the processors run, so a second caller gets true even while the first is still
    // shutting them down.
    context->isShutdown = true;
  }
  bool ok = true;
  // Each processor gets the full timeout, unlike in ForceFlush: three processors at 1 s each may
  // take 3 s.
  for (const auto &processor : context->processors)
    ok = processor->Shutdown(timeout) && ok;
  return ok;
}

// A null delegate is accepted: the event logger then creates no records and ignores events.
std::shared_ptr<otel::EventLogger> EventLoggerProvider::CreateEventLogger(std::shared_ptr<otel::Logger> delegate,
                                                                          std::string_view eventDomain) noexcept {
  return std::make_shared<SdkEventLogger>(std::move(delegate), std::string(eventDomain));
}

} // namespace sdk
} // namespace otel

//===- bench/TelemetryBench.cpp - Telemetry on the emitting thread beside its floors -===//
//
// logAtLevel0 through the telemetry context's log pipeline to a loopback
// collector that answers, and to one that never answers, beside a bare
// thread start and detach (every event hands its export to a thread of its
// own); a histogram record beside a relaxed atomic add.
//
//===----------------------------------------------------------------------===//
#include "init/Config.h"
#include "init/TelemetryContext.h"
#include "init/TelemetryExporters.h"
#include "test/telemetry/LoopbackCollector.h"

#include "platform/otel/MeterProvider.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using Q::Telemetry::TelemetryContext;

/// A telemetry context whose logs go to a collector in \p mode.
struct LogPipeline {
  explicit LogPipeline(const char *mode) : collector(mode) {
    if (!collector.error().empty()) {
      std::fprintf(stderr, "%s\n", collector.error().c_str());
      std::abort();
    }
    Q::Config config;
    config.set("telemetry.enabled", "1");
    config.set("telemetry.exporters.logs.http_endpoint", collector.endpoint());
    context = std::make_unique<TelemetryContext>(config, "", "");
    logger = context->getLogger("bench");
  }
  Q::Test::LoopbackCollector collector;
  std::unique_ptr<TelemetryContext> context;
  std::shared_ptr<Q::Telemetry::TelemetryLogger> logger;
};

void BM_ThreadStartAndDetach(benchmark::State &state) {
  for (auto _ : state)
    std::thread([] {}).detach();
}
BENCHMARK(BM_ThreadStartAndDetach)->UseRealTime();

void logEvents(benchmark::State &state, const char *mode) {
  ::unsetenv("VORLANT_TELEMETRY_ENABLED");
  LogPipeline pipeline(mode);
  Q::Telemetry::TelemetryLogger::EventAttributes attributes;
  attributes["bench.iteration"] = int64_t(1);
  attributes["bench.kind"] = std::string_view("event");
  for (auto _ : state)
    pipeline.logger->logAtLevel0("bench.event", attributes);
}

void BM_LogAtLevel0_HealthyCollector(benchmark::State &state) { logEvents(state, "ok"); }
BENCHMARK(BM_LogAtLevel0_HealthyCollector)->UseRealTime();

void BM_LogAtLevel0_HangingCollector(benchmark::State &state) { logEvents(state, "hang"); }
BENCHMARK(BM_LogAtLevel0_HangingCollector)->UseRealTime();

/// Accepts every batch at once.
class DiscardingExporter final : public otel::sdk::LogRecordExporter {
public:
  std::unique_ptr<otel::sdk::Recordable> MakeRecordable() noexcept override {
    return std::make_unique<otel::sdk::ReadWriteLogRecord>();
  }
  otel::sdk::ExportResult Export(otel::Span<std::unique_ptr<otel::sdk::Recordable>>) noexcept override {
    return otel::sdk::ExportResult::Success;
  }
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }
};

// Every event gets an export thread: the pipeline is drained (untimed)
// between events, so none is dropped for want of a slot.
void BM_LogAtLevel0_EveryEventExported(benchmark::State &state) {
  auto exporter = std::make_unique<Q::Telemetry::AsyncLogRecordExporter>(std::make_unique<DiscardingExporter>());
  std::shared_ptr<Q::Telemetry::AsyncLogRecordExporter::SharedState> shared = exporter->sharedState();
  std::vector<std::unique_ptr<otel::sdk::LogRecordProcessor>> processors;
  processors.push_back(std::make_unique<otel::sdk::SimpleLogRecordProcessor>(std::move(exporter)));
  otel::sdk::LoggerProvider provider(std::move(processors));
  otel::sdk::EventLoggerProvider events;
  Q::Telemetry::TelemetryLogger logger(events.CreateEventLogger(provider.GetLogger("vorlant_logger"), "bench"), 1);
  Q::Telemetry::TelemetryLogger::EventAttributes attributes;
  attributes["bench.iteration"] = int64_t(1);
  attributes["bench.kind"] = std::string_view("event");
  for (auto _ : state) {
    logger.logAtLevel0("bench.event", attributes);
    state.PauseTiming();
    shared->waitForPendingExports(10000000);
    state.ResumeTiming();
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  state.counters["dropped"] = double(shared->droppedCount);
}
BENCHMARK(BM_LogAtLevel0_EveryEventExported)->UseRealTime();

void BM_RelaxedAtomicAdd(benchmark::State &state) {
  std::atomic<uint64_t> counter{0};
  for (auto _ : state)
    counter.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_RelaxedAtomicAdd);

void BM_HistogramRecord(benchmark::State &state) {
  Q::Config config; // telemetry off: the providers exist, nothing exports
  TelemetryContext context(config, "", "");
  auto histogram = context.meter->CreateDoubleHistogram("bench.time", "", "ms");
  double value = 0;
  for (auto _ : state) {
    histogram->Record(value);
    value = value < 60000 ? value + 37 : 0;
  }
}
BENCHMARK(BM_HistogramRecord);

} // namespace

BENCHMARK_MAIN();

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

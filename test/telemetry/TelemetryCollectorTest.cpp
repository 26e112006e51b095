//===- test/telemetry/TelemetryCollectorTest.cpp - Telemetry against a real collector -===//
//
// The telemetry context exports to a loopback OTLP/HTTP collector in node,
// which decodes every request with the protocol's generated decoders. Each
// scenario runs in a forked child: the configuration is process state, and
// export threads may still run when a scenario ends.
//
//===----------------------------------------------------------------------===//
#include "init/Config.h"
#include "init/Context.h"
#include "init/ContextStartup.h"
#include "init/SystemInfo.h"
#include "init/TelemetryContext.h"
#include "init/TelemetryIds.h"
#include "runtime/Support.h"
#include "test/support/TestSupport.h"
#include "test/telemetry/LoopbackCollector.h"
#include "test/telemetry/OtlpJson.h"

#include "llvm/ADT/StringExtras.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>

using namespace Q;
using namespace Q::Test;
using Telemetry::TelemetryContext;

namespace {

/// Reports a failed check of a child on its standard error.
#define CHILD_CHECK(condition)                                                                                         \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition);                                     \
      return 1;                                                                                                        \
    }                                                                                                                  \
  } while (0)

/// A configuration copy with telemetry on and \p entries set, for a child.
Config telemetryConfig(std::initializer_list<std::pair<const char *, std::string>> entries) {
  ::unsetenv("VORLANT_TELEMETRY_ENABLED");
  // A failed load is replaced by an empty Config, so this helper does not fail itself. The
  // variable is unset before the load because the configuration is read once per process, and a
  // later change to the environment would come too late.
  Result<Config> loaded = loadConfigOnce();
  Config config = loaded.ok() ? loaded.takeValue() : Config();
  config.set("telemetry.enabled", "1");
  // The entries are applied after telemetry is switched on.
  for (const auto &[key, value] : entries)
    config.set(key, value);
  return config;
}

// The text is compared with the child's whole standard error, so it must match to the last
// character, the final newline included. Two warnings are expected simply by joining two calls.
std::string warningLine(const std::string &endpoint) {
  return "Warning: telemetry export to " + endpoint +
         " failed (endpoint may be unreachable). Set VORLANT_TELEMETRY_ENABLED=0 to disable telemetry if you are in "
         "a restricted network environment.\n";
}

// The steady clock does not jump when the system time is set, so the time limits checked with this
// hold.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(TelemetryCollector, StartUpEventArrivesDecodedWithTheResource) {
  // The collector starts before the fork so that the child knows its port. The child leaves
  // without unwinding the parent's stack, so the collector is stopped and its files are removed by
  // the parent alone, after the requests have been read.
  LoopbackCollector collector("ok");
  ASSERT_EQ(collector.error(), "");
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    ::unsetenv("VORLANT_TELEMETRY_ENABLED");
    ::setenv("VORLANT_TELEMETRY_EXPORTERS_LOGS_HTTP_ENDPOINT", collector.endpoint().c_str(), 1);
    ::setenv("VORLANT_CRASH_REPORTING_ENABLED", "0", 1);
    ::setenv("VORLANT_USER_ID", "user-7", 1);
    // The variables above must be set before this call, which runs in a process that has not yet
    // settled its configuration. They are set in the child only, so the parent's environment stays
    // as it was.
    Result<Context *> created = Init::createContext("telemetry-test", Init::Options{}, "compile");
    CHILD_CHECK(created.ok());
    TelemetryContext *telemetry = created.value()->getValue<TelemetryContext>();
    CHILD_CHECK(telemetry != nullptr);
    // The member views the process-wide identifier itself.
    CHILD_CHECK(telemetry->machineId.data() == getTelemetryIds().machineId.data());
    // The session identifier belongs to the child's process, and the parent can learn it only from
    // this output. It is compared with the "sessionid" attribute below.
    std::printf("%s\n", getTelemetryIds().sessionId.c_str());
    created.value()->release(); // flushes the exports
    return 0;
  });
  // A failed CHILD_CHECK ends the child with 1 and its message on standard error, so the exit code
  // is checked first and that text is shown with it.
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  std::string childSession = llvm::StringRef(outcome.out).trim().str();

  std::vector<llvm::json::Value> all = collector.waitForRequests(1);
  // The pointers found here point into the decoded values, as do the records and attributes taken
  // from them, so "all" must stay alive and unchanged until the end of the test.
  std::vector<const llvm::json::Object *> logs = requestsTo(all, "/v1/logs");
  ASSERT_EQ(logs.size(), 1u) << "requests: " << all.size();
  EXPECT_EQ(logs[0]->getString("contentType"), "application/x-protobuf");
  ASSERT_FALSE(logs[0]->get("error")) << logs[0]->getString("error").value_or("").str();
  std::vector<DecodedLogRecord> records = logRecords(*logs[0]);
  ASSERT_EQ(records.size(), 1u);
  const llvm::json::Object &record = *records[0].record;
  // Severity 9 is INFO in the OpenTelemetry log data model.
  EXPECT_EQ(record.getInteger("severityNumber"), 9);
  const llvm::json::Array *attributes = record.getArray("attributes");
  // A missing key and a value of another type both give "<absent>", so a wrong type shows up as a
  // plain mismatch and not as a null access.
  auto text = [&](const llvm::json::Array *list, llvm::StringRef key) -> std::string {
    const llvm::json::Object *value = attributeValue(list, key);
    auto string = value ? value->getString("stringValue") : std::nullopt;
    return string ? string->str() : "<absent>";
  };
  EXPECT_EQ(text(attributes, "event.name"), "program.initialized");
  EXPECT_EQ(text(attributes, "event.domain"), "program");
  EXPECT_EQ(text(attributes, "program.sub_command"), "compile");
  // The value must be a real boolean, not the text "false". It follows from the variable the child
  // set to 0.
  const llvm::json::Object *crash = attributeValue(attributes, "crash_reporting.enabled");
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->getBoolean("boolValue"), false);

  // Every resource attribute with the type the table gives it, and the value
  // the library reports to this process (the session is the child's own).
  Result<SystemInfo> host = getSystemInfo();
  ASSERT_TRUE(host.ok()) << host.errorText();
  Result<std::string> memory = getTotalMemory();
  Result<bool> container = isRunningInContainer();
  ASSERT_TRUE(memory.ok() && container.ok());
  const BuildInfo &build = getBuildInfo();
  // This is a reference into "host", which has to outlive the table.
  const SystemInfo &info = host.value();
  std::string cores = std::to_string(info.workerThreadCount);
  struct Expected {
    const char *key;
    const char *kind;
    std::string value;
  };
  // Values are kept as text whatever their kind, and the kind is compared separately. A count of 8
  // cores is thus expected as kind "intValue" with the text "8".
  const Expected table[] = {
      {"cpu.description", "stringValue", info.cpuModelName},
      {"cpu.arch", "stringValue", info.cpuName},
      {"cpu.features", "arrayValue", llvm::join(info.cpuFeatures, ",")},
      {"cpu.cores", "intValue", cores},
      {"cpu.max_cores", "intValue", cores},
      {"cpu.model_name", "stringValue", info.cpuModelName},
      {"os.type", "stringValue", info.osType},
      {"os.version", "stringValue", info.osPrettyName},
      {"memory", "stringValue", memory.value()},
      {"system.in.container", "boolValue", container.value() ? "true" : "false"},
      {"vorlant.version.major", "intValue", std::to_string(build.major)},
      {"vorlant.version.minor", "intValue", std::to_string(build.minor)},
      {"vorlant.version.patch", "intValue", std::to_string(build.patch)},
      {"vorlant.version.label", "stringValue", build.suffix},
      {"vorlant.version.revision", "stringValue", build.sourceRevision},
      {"vorlant.version.buildtype", "stringValue", build.buildKind},
      {"machineid", "stringValue", getTelemetryIds().machineId},
      {"sessionid", "stringValue", childSession},
      {"vorlant.employee", "boolValue", "false"},
      {"enduser.id", "stringValue", "user-7"},
      {"program.name", "stringValue", "telemetry-test"},
      {"service.name", "stringValue", "unknown_service"},
      {"telemetry.sdk.language", "stringValue", "cpp"},
  };
  const llvm::json::Array *resource = records[0].resourceAttributes;
  for (const Expected &expected : table) {
    SCOPED_TRACE(expected.key);
    const llvm::json::Object *value = attributeValue(resource, expected.key);
    ASSERT_TRUE(value);
    ASSERT_EQ(anyValueKind(value), expected.kind);
    // This cannot be null: the kind just compared is the name of the one member the value holds.
    const llvm::json::Value *held = value->get(expected.kind);
    std::string shown;
    // Integers take this branch too, since the JSON form writes 64-bit integers as strings. A
    // value of none of the three forms leaves "shown" empty.
    if (auto string = held->getAsString()) {
      shown = string->str();
    } else if (auto boolean = held->getAsBoolean()) {
      shown = *boolean ? "true" : "false";
    } else if (const llvm::json::Object *array = held->getAsObject()) {
      std::vector<std::string> items;
      // Items are joined with commas, so "a" and "b" become "a,b", just as the table joins the
      // feature list. Without a "values" member the result is the empty text, which is also what
      // an empty feature list gives.
      if (const llvm::json::Array *values = array->getArray("values"))
        for (const llvm::json::Value &item : *values)
          items.push_back(item.getAsObject()->getString("stringValue").value_or("<not a text>").str());
      shown = llvm::join(items, ",");
    }
    EXPECT_EQ(shown, expected.value);
  }
  EXPECT_EQ(childSession.size(), 43u);
  // The parent has its own session identifier. The machine identifier, by contrast, is expected in
  // the table with the parent's value, so it must agree between the two processes.
  EXPECT_NE(childSession, getTelemetryIds().sessionId);
  // No web user without "web.id" or a webUserId file under the private home.
  EXPECT_FALSE(attributeValue(resource, "web.user.id"));
}

TEST(TelemetryCollector, TimeHistogramsArriveWithTheirBucketsMinimumAndMaximum) {
  LoopbackCollector collector("ok");
  ASSERT_EQ(collector.error(), "");
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    // Logs are pointed at the same collector even though only metrics are recorded. Otherwise a
    // stray start-up event would go elsewhere and the check that no log request arrived would
    // prove nothing.
    Config config = telemetryConfig({{"telemetry.exporters.metrics.http_endpoint", collector.endpoint()},
                                     {"telemetry.exporters.logs.http_endpoint", collector.endpoint()}});
    TelemetryContext context(config, "", "");
    auto timed = context.meter->CreateDoubleHistogram("compile.time", "", "ms");
    // The values fall into the second bucket, twice into the third, and into the last one, which
    // has no upper bound.
    for (double value : {3.0, 60.0, 60.0, 70000.0})
      timed->Record(value);
    // Other units and names keep the default buckets.
    context.meter->CreateDoubleHistogram("compile.time", "", "s")->Record(2.0);
    // The name differs from the first by one letter, so matching by prefix would wrongly give it
    // the time buckets.
    context.meter->CreateDoubleHistogram("compile.timer", "", "ms")->Record(2.0);
    context.meter->CreateUInt64Counter("compile.count")->Add(5);
    return 0; // destruction flushes
  });
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");

  std::vector<llvm::json::Value> all = collector.waitForRequests(1);
  std::vector<const llvm::json::Object *> requests = requestsTo(all, "/v1/metrics");
  ASSERT_GE(requests.size(), 1u);
  // Without a program name there is no start-up event.
  EXPECT_EQ(requestsTo(all, "/v1/logs").size(), 0u);
  // More than one export may have been sent. The totals are cumulative, so the last request
  // carries the complete counts while an earlier one could hold only part of them.
  std::vector<const llvm::json::Object *> found = metrics(*requests.back());
  // These 19 bounds make 20 buckets, the last one for everything above 50000.
  const std::vector<double> timeBounds = {0,     50,    100,   250,   500,   750,   1000,  2500,  5000, 7500,
                                          10000, 12500, 15000, 17500, 20000, 25000, 30000, 40000, 50000};
  int checked = 0;
  for (const llvm::json::Object *metric : found) {
    std::string name = metric->getString("name").value_or("").str();
    std::string unit = metric->getString("unit").value_or("").str();
    SCOPED_TRACE(name + " in " + unit);
    // A counter arrives as a sum and has no histogram object, so it is handled before the
    // histogram checks.
    if (name == "compile.count") {
      const llvm::json::Object *sum = metric->getObject("sum");
      ASSERT_TRUE(sum);
      EXPECT_EQ(sum->getBoolean("isMonotonic"), true);
      EXPECT_EQ((*sum->getArray("dataPoints"))[0].getAsObject()->getString("asInt"), "5");
      ++checked;
      continue;
    }
    const llvm::json::Object *histogram = metric->getObject("histogram");
    ASSERT_TRUE(histogram);
    EXPECT_EQ(histogram->getInteger("aggregationTemporality"), 2); // cumulative
    // Nothing is recorded with attributes, so each instrument has a single data point.
    const llvm::json::Object *point = (*histogram->getArray("dataPoints"))[0].getAsObject();
    std::vector<double> bounds;
    for (const llvm::json::Value &bound : *point->getArray("explicitBounds"))
      bounds.push_back(*bound.getAsNumber());
    if (name == "compile.time" && unit == "ms") {
      EXPECT_EQ(bounds, timeBounds);
      EXPECT_EQ(point->getString("count"), "4");
      // 3 + 60 + 60 + 70000 = 70123.
      EXPECT_EQ(point->getNumber("sum"), 70123.0);
      EXPECT_EQ(point->getNumber("min"), 3.0);
      EXPECT_EQ(point->getNumber("max"), 70000.0);
      std::vector<std::string> counts;
      for (const llvm::json::Value &count : *point->getArray("bucketCounts"))
        counts.push_back(count.getAsString()->str());
      // An upper bound belongs to its bucket: 50 itself would count in (0, 50], while 60 goes to
      // the next one.
      std::vector<std::string> expected(20, "0");
      expected[1] = "1";  // (0, 50]
      expected[2] = "2";  // (50, 100]
      expected[19] = "1"; // above 50000
      EXPECT_EQ(counts, expected);
    } else {
      EXPECT_EQ(bounds.size(), 15u); // the default buckets
    }
    ++checked;
  }
  // One counter and three histograms. Without this count, a metric that never arrived would go
  // unnoticed, since the loop checks only what it finds.
  EXPECT_EQ(checked, 4);
}

TEST(TelemetryCollector, FailedExportsWarnOncePerContext) {
  // An answer of 500 and a refused connection must lead to the same warning.
  for (const char *mode : {"fail", "refuse"}) {
    SCOPED_TRACE(mode);
    LoopbackCollector collector(mode);
    ASSERT_EQ(collector.error(), "");
    TestSupport::Outcome outcome = TestSupport::runInChild([&] {
      Config config = telemetryConfig({{"telemetry.exporters.metrics.http_endpoint", collector.endpoint()},
                                       {"telemetry.exporters.logs.http_endpoint", collector.endpoint()}});
      // The context is destroyed at the end of each round, so the second round shows that a new
      // context warns again.
      for (int round = 0; round < 2; ++round) {
        // A metric export and several log exports fail in each context.
        TelemetryContext context(config, "telemetry-test", "");
        context.meter->CreateUInt64Counter("failures")->Add(1);
        auto logger = context.getLogger("test");
        for (int i = 0; i < 3; ++i)
          logger->logAtLevel0("test.event", {});
        // The two flushes report differently: the metric flush returns false when its export
        // fails, while the log flush returns true once the exports have finished, even though they
        // failed.
        CHILD_CHECK(context.meterProvider->ForceFlush(std::chrono::seconds(5)) == false);
        CHILD_CHECK(context.loggerProvider->ForceFlush(std::chrono::seconds(5)));
      }
      return 0;
    });
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    // This is an exact match, so a third warning or any other output on standard error fails the
    // test.
    EXPECT_EQ(outcome.err, warningLine(collector.endpoint()) + warningLine(collector.endpoint()));
    // Each of the two contexts sends a start-up event and three logged events: 2 * (1 + 3) = 8. In
    // "refuse" mode nothing listens, so there are no requests to count.
    if (std::string(mode) == "fail") // the requests were good; the answers were not
      EXPECT_GE(requestsTo(collector.requests(), "/v1/logs").size(), 8u);
  }
}

// With nothing configured the logs would go to the build's collector, whose
// default name lies under ".invalid": nothing is sent and nothing is said.
TEST(TelemetryCollector, TheBuiltInCollectorIsNeitherContactedNorWarnedAbout) {
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    ::unsetenv("VORLANT_TELEMETRY_ENABLED");
    ::setenv("VORLANT_CRASH_REPORTING_ENABLED", "0", 1);
    Result<Context *> created = Init::createContext("default-config", Init::Options{}, "");
    CHILD_CHECK(created.ok());
    auto *telemetry = created.value()->getValue<TelemetryContext>();
    CHILD_CHECK(telemetry != nullptr);
    telemetry->getLogger("test")->logAtLevel0("test.event", {});
    // A true result alone does not show that nothing failed, because failed log exports also let
    // this flush succeed. The empty standard error checked by the parent is what rules out a
    // warning.
    CHILD_CHECK(telemetry->loggerProvider->ForceFlush(std::chrono::seconds(5)));
    created.value()->release();
    return 0;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
}

TEST(TelemetryCollector, AHangingCollectorCostsOnlyTheBoundedWaits) {
  LoopbackCollector collector("hang");
  ASSERT_EQ(collector.error(), "");
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    Config config = telemetryConfig({{"telemetry.exporters.metrics.http_endpoint", collector.endpoint()},
                                     {"telemetry.exporters.logs.http_endpoint", collector.endpoint()}});
    auto start = std::chrono::steady_clock::now();
    // The context is on the heap so that its destruction can be timed on its own and is over
    // before the process exits.
    auto *context = new TelemetryContext(config, "telemetry-test", "");
    CHILD_CHECK(secondsSince(start) < 0.5); // creation does not wait on the network
    context->meter->CreateDoubleHistogram("step.time", "", "ms")->Record(1.0);
    auto logger = context->getLogger("test");
    for (int i = 0; i < 2; ++i)
      logger->logAtLevel0("test.event", {});

    start = std::chrono::steady_clock::now();
    // Here the flush must return false, since no answer ever comes and the 0.2 s run out. With a
    // collector that answers 500 the same call returns true.
    CHILD_CHECK(context->loggerProvider->ForceFlush(std::chrono::microseconds(200000)) == false);
    double flushed = secondsSince(start);
    // The lower limit shows that the flush really waited, with 10 ms of tolerance. The upper one
    // shows that it did not wait for the export itself.
    CHILD_CHECK(flushed >= 0.19 && flushed < 1.0);

    logger.reset();
    start = std::chrono::steady_clock::now();
    delete context;
    double destroyed = secondsSince(start);
    // Metric flush (0.5 s) and its reader's shutdown (1 s export timeout),
    // log flush (0.5 s) and the asynchronous exporter's wait (0.5 s).
    std::fprintf(stdout, "destroyed in %.2f s\n", destroyed);
    // The waits listed above add up to 2.5 s, so the upper limit leaves one second for a slow
    // machine.
    CHILD_CHECK(destroyed >= 0.9 && destroyed < 3.5);
    // Export threads are still waiting on the collector: leaving the process
    // now must be clean.
    std::fflush(nullptr);
    // Returning 0 would end the child through _exit, which skips exit handlers and the destructors
    // of static objects. std::exit runs them while export threads are still alive, which is the
    // situation under test.
    std::exit(0);
  });
  // A child killed by a signal yields 128 plus the signal number, for example 139 for a
  // segmentation fault, so a crash during exit fails here as well.
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err << outcome.out;
}

} // namespace

#ifdef XELRT_DEMO_PATH
namespace {
TEST(TelemetryCollector, TheDemoWritesItsStartUpEventToTheFile) {
  LoopbackCollector collector("ok");
  ASSERT_EQ(collector.error(), "");
  TestSupport::TempDir dir;
  std::string file = dir / "telemetry.txt";
  // The program gets exactly these variables and nothing from the test's own environment. Both
  // home variables point into the temporary directory, which keeps the user's files out of the
  // run.
  TestSupport::Outcome outcome = TestSupport::runProgram(
      XELRT_DEMO_PATH, {},
      {"VORLANT_HOME=" + (dir / "home"), "HOME=" + (dir / "home"),
       std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : ""), "VORLANT_CRASH_REPORTING_ENABLED=0",
       "VORLANT_TELEMETRY_EXPORTERS_LOGS_FILE_PATH=" + file,
       "VORLANT_TELEMETRY_EXPORTERS_LOGS_HTTP_ENDPOINT=" + collector.endpoint()});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err << outcome.out;
  EXPECT_EQ(outcome.err, "");
  // A file that cannot be read gives an empty text, so a missing file fails the searches below.
  std::string text = TestSupport::readWholeFile(file);
  EXPECT_NE(text.find("event.name: program.initialized"), std::string::npos) << text;
  EXPECT_NE(text.find("program.name: xelrt-demo"), std::string::npos) << text;
  // The event must reach both exporters, the file and the collector. The pointers refer to a
  // temporary list, so only their number is used, within this expression.
  EXPECT_EQ(requestsTo(collector.waitForRequests(1), "/v1/logs").size(), 1u);
}
} // namespace
#endif

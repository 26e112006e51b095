//===- test/telemetry/TelemetrySettingsTest.cpp - Level and internal log --===//
//
// "telemetry.level" decides which events a logger emits; "telemetry.internal_log"
// decides what the OpenTelemetry layer says about itself (set once per
// process, so each value is tried in a forked child).
//
//===----------------------------------------------------------------------===//
#include "init/Config.h"
#include "init/CrashReporting.h"
#include "init/TelemetryContext.h"
#include "init/TelemetryResource.h"
#include "test/support/TestSupport.h"

#include "platform/otel/InternalLog.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

using namespace Q;
using Telemetry::TelemetryContext;
using Telemetry::TelemetryLogger;

namespace {

/// Keeps the names of the events it is given.
class CapturingExporter final : public otel::sdk::LogRecordExporter {
public:
  // The caller's vector is held by reference, not copied, so it must outlive the exporter and
  // whatever owns it.
  explicit CapturingExporter(std::vector<std::string> &names) : names(names) {}
  // The record type made here is what makes the static_cast in Export valid; change the two
  // together.
  std::unique_ptr<otel::sdk::Recordable> MakeRecordable() noexcept override {
    return std::make_unique<otel::sdk::ReadWriteLogRecord>();
  }
  otel::sdk::ExportResult Export(otel::Span<std::unique_ptr<otel::sdk::Recordable>> records) noexcept override {
    for (auto &record : records) {
      auto &attributes = static_cast<otel::sdk::ReadWriteLogRecord &>(*record).GetAttributes();
      // A record without an "event.name" attribute is kept as "?", so it shows up as a mismatch
      // instead of going unnoticed.
      auto name = attributes.find("event.name");
      names.push_back(name == attributes.end() ? "?" : std::get<std::string>(name->second));
    }
    return otel::sdk::ExportResult::Success;
  }
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }

private:
  std::vector<std::string> &names;
};

// Each level is checked twice: as the number the context derives from the setting, and by what a
// logger built with that number lets through.
TEST(TelemetrySettings, LevelDecidesWhichEventsAreEmitted) {
  struct Case {
    std::optional<const char *> level;
    uint8_t expected;
  };
  // Text that is not a whole number ("abc", "-", "1.5", " 1") gives 0, and so does a number beyond
  // 32 bits, such as 2147483648. A number that parses but lies outside 0 to 2 gives 2, even a
  // negative one: -2147483648 still fits and becomes 2. Absent and empty both give the default, 1.
  const Case cases[] = {{"abc", 0},        {"0", 0},  {"99999999999", 0}, {"-3", 2},         {"7", 2},
                        {std::nullopt, 1}, {"", 1},   {"1", 1},           {"2", 2},          {"-", 0},
                        {"1.5", 0},        {" 1", 0}, {"2147483648", 0},  {"-2147483648", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level ? *c.level : "(absent)");
    Config config; // telemetry is off in tests: nothing is exported
    if (c.level)
      config.set("telemetry.level", *c.level);
    TelemetryContext context(config, "", "");
    EXPECT_EQ(context.level, c.expected);

    // Declared before the provider, so it is destroyed after the provider that owns the exporter
    // writing to it.
    std::vector<std::string> emitted;
    std::vector<std::unique_ptr<otel::sdk::LogRecordProcessor>> processors;
    // The simple processor hands each record to the exporter as it is emitted, so the names can be
    // compared below without a flush.
    processors.push_back(
        std::make_unique<otel::sdk::SimpleLogRecordProcessor>(std::make_unique<CapturingExporter>(emitted)));
    otel::sdk::LoggerProvider provider(std::move(processors));
    otel::sdk::EventLoggerProvider events;
    auto logger =
        std::make_shared<TelemetryLogger>(events.CreateEventLogger(provider.GetLogger("l"), "test"), context.level);
    logger->logAtLevel0("zero", {});
    logger->logAtLevel1("one", {});
    logger->logAtLevel2("two", {});
    std::vector<std::string> expected = {"zero", "one", "two"};
    // Level n lets through the events of levels 0 to n, so the first n + 1 names stay: level 1
    // keeps "zero" and "one", and level 0 still keeps "zero".
    expected.resize(c.expected + 1);
    EXPECT_EQ(emitted, expected);
  }
}

TEST(TelemetrySettings, InternalLogValues) {
  struct Case {
    std::optional<const char *> value;
    std::optional<otel::InternalLogLevel> level; // none: silenced
  };
  using L = otel::InternalLogLevel;
  // Three spellings select Warning. Matching is exact and case-sensitive, so "Warn", "DEBUG" and
  // the shortened "war" silence the log, as do an empty and an absent value.
  const Case cases[] = {{"warning", L::Warning}, {"warnings", L::Warning},    {"warn", L::Warning},
                        {"Warn", std::nullopt},  {"war", std::nullopt},       {"error", L::Error},
                        {"info", L::Info},       {"debug", L::Debug},         {"DEBUG", std::nullopt},
                        {"", std::nullopt},      {std::nullopt, std::nullopt}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "(absent)");
    // The handler and level are global to the process, so a child's changes end with it and the
    // next case starts afresh. Its printed line is how the result gets back to the parent.
    TestSupport::Outcome outcome = TestSupport::runInChild([&] {
      Config config;
      if (c.value)
        config.set("telemetry.internal_log", *c.value);
      {
        TelemetryContext context(config, "", "");
      }
      // Only the first context of a process sets the internal log up.
      Config other;
      // This value differs from every case's own. Were the second context to apply it, the cases
      // that expect a level would no longer print theirs.
      other.set("telemetry.internal_log", "none");
      {
        TelemetryContext context(other, "", "");
      }
      // Silence is recognised by the type of the installed handler, not by the level.
      bool silenced = dynamic_cast<otel::NoopLogHandler *>(otel::GlobalLogHandler::GetLogHandler().get()) != nullptr;
      std::printf("%s %d\n", silenced ? "silenced" : "default", int(otel::GlobalLogHandler::GetLogLevel()));
      return 0;
    });
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    // A silenced child is matched only on the nine characters of "silenced "; the level printed
    // after them is left open.
    if (c.level)
      EXPECT_EQ(outcome.out, "default " + std::to_string(int(*c.level)) + "\n");
    else
      EXPECT_EQ(outcome.out.substr(0, 9), "silenced ");
  }
}

TEST(TelemetrySettings, CrashReportingFollowsTelemetryUnlessSet) {
  struct Case {
    std::optional<const char *> telemetry, crash;
    bool expected;
  };
  // An explicit crash setting wins in both directions; without one, telemetry "0" turns crash
  // reporting off too. "junk" does not count as off, so the result stays true, as when nothing is
  // set.
  const Case cases[] = {{std::nullopt, std::nullopt, true},
                        {"0", std::nullopt, false},
                        {"1", "0", false},
                        {"0", "1", true},
                        {"junk", std::nullopt, true}};
  for (const Case &c : cases) {
    Config config;
    if (c.telemetry)
      config.set("telemetry.enabled", *c.telemetry);
    if (c.crash)
      config.set("crash_reporting.enabled", *c.crash);
    // Both variables are unset for the length of the case, so the environment the tests run in
    // cannot decide the result in place of the config.
    TestSupport::EnvScope env(
        {{"VORLANT_TELEMETRY_ENABLED", std::nullopt}, {"VORLANT_CRASH_REPORTING_ENABLED", std::nullopt}});
    EXPECT_EQ(isCrashReportingEnabled(config), c.expected)
        << (c.telemetry ? *c.telemetry : "-") << " " << (c.crash ? *c.crash : "-");
  }
}

} // namespace

namespace {

TEST(TelemetrySettings, WebUserIdAndEmployeeMarkerComeFromConfigurationOrHome) {
  struct Case {
    const char *name;
    std::optional<const char *> webId;
    std::optional<std::string> file;        // contents of HOME/.vorlant/webUserId
    enum { Regular, Directory, Fifo } kind; // of the file, when there is one
    bool internalMarker, homeSet;
    std::optional<std::string> expected; // none: no attribute
  };
  // The configured id wins over the file. Otherwise the id ends at the first newline, carriage
  // return, vertical tab or form feed, and an empty first line gives no attribute, not an empty
  // one. At the bound, 4095 characters and their newline fill the 4096 bytes exactly; of 5000
  // characters the first 4096 remain. The fifo has no writer, so a plain blocking open for reading
  // would hang the test.
  const Case cases[] = {
      {"configured", "w-1", "from-file\n", Case::Regular, false, true, "w-1"},
      {"first line", std::nullopt, "from-file\nsecond\n", Case::Regular, false, true, "from-file"},
      {"carriage return", std::nullopt, "id-2\r\n", Case::Regular, false, true, "id-2"},
      {"vertical tab", std::nullopt, "a\vb", Case::Regular, false, true, "a"},
      {"form feed", std::nullopt, "c\fd", Case::Regular, true, true, "c"},
      {"empty first line", std::nullopt, "\nlater", Case::Regular, false, true, std::nullopt},
      {"no file", std::nullopt, std::nullopt, Case::Regular, true, true, std::nullopt},
      {"directory", std::nullopt, std::nullopt, Case::Directory, false, true, std::nullopt},
      {"no home", std::nullopt, "ignored", Case::Regular, true, false, std::nullopt},
      // Only the first 4 KiB are read, however long the first line.
      {"at the bound", std::nullopt, std::string(4095, 'w') + "\n", Case::Regular, false, true, std::string(4095, 'w')},
      {"fifo", std::nullopt, std::nullopt, Case::Fifo, false, true, std::nullopt},
      {"longer than the bound", std::nullopt, std::string(5000, 'w') + "\nnext", Case::Regular, false, true,
       std::string(4096, 'w')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir home;
    if (c.file)
      TestSupport::writeNewFile(home / ".vorlant/webUserId", *c.file);
    // The directory and fifo cases give no file contents, so nothing has been written at this path
    // yet.
    if (c.kind == Case::Directory)
      llvm::sys::fs::create_directories(home / ".vorlant/webUserId");
    if (c.kind == Case::Fifo) {
      llvm::sys::fs::create_directories(home / ".vorlant");
      ::mkfifo((home / ".vorlant/webUserId").c_str(), 0600);
    }
    if (c.internalMarker)
      llvm::sys::fs::create_directories(home / ".vorlant-internal");
    // In the "no home" case the file and the marker do exist in the temporary folder, but with
    // HOME unset nothing leads to them.
    TestSupport::EnvScope env(
        {{"HOME", c.homeSet ? std::optional<std::string>(home.path) : std::nullopt}, {"VORLANT_WEB_ID", std::nullopt}});
    Config config;
    if (c.webId)
      config.set("web.id", *c.webId);
    Telemetry::ResourceAttributes resource = Telemetry::collectResourceAttributes(config, "");
    auto found = resource.attributes.find("web.user.id");
    // The ASSERT ends the test before a missing attribute's iterator is dereferenced.
    if (c.expected) {
      ASSERT_NE(found, resource.attributes.end());
      EXPECT_EQ(std::get<std::string>(found->second), *c.expected);
    } else {
      EXPECT_EQ(found, resource.attributes.end());
    }
    // The employee flag is present in every case, true or false, and needs both the marker folder
    // and HOME: "no home" has the marker yet expects false.
    EXPECT_EQ(std::get<bool>(resource.attributes.at("vorlant.employee")), c.internalMarker && c.homeSet);
    // Unlike the web id, this attribute is present even when its value is empty.
    EXPECT_EQ(std::get<std::string>(resource.attributes.at("enduser.id")), "");
    EXPECT_EQ(resource.attributes.count("program.name"), 0u);
  }
}

} // namespace

//===- test/driver/core/DriverConfigTest.cpp - Driver errors and settings ------===//
//
// The driver reads its configuration once per process, so every scenario runs
// in a forked child with its own VORLANT_HOME, file and environment; the
// parent never touches the driver's configuration and asserts on what the
// child printed.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/DriverConfig.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "init/Config.h"
#include "test/support/FakeDriver.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/Regex.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Q;
using namespace Q::Driver;
using TestSupport::TempDir;

namespace {

// A literal copy of the driver's text, so a change of wording there fails these tests. It begins
// with a newline, so it stands on a line of its own after the message.
const std::string Hint = "\nTo get more accurate error information, set VORLANT_DEBUG=device-sync-mode.";

// One configuration for a child process. Both parts may be empty, which leaves the driver with its
// defaults.
struct Scenario {
  std::string file; // the text of vorlant.cfg; none when empty
  // Names are bare pointers, so they must outlive the scenario; the string literals used here do.
  std::vector<std::pair<const char *, std::string>> env;
};

/// Runs \p body in a child with a private home holding \p scenario's file and
/// environment. The body prints what the parent checks.
TestSupport::Outcome runScenario(const Scenario &scenario, const std::function<void()> &body) {
  // Declared outside the child's body, so the directory and the path captured by reference are
  // there for the whole run.
  TempDir home;
  // An empty text means that no file exists at all, which is not the same case as an empty file.
  if (!scenario.file.empty())
    TestSupport::writeNewFile(home / "vorlant.cfg", scenario.file);
  // The environment changes inside the child, so neither the parent nor a later scenario sees it.
  // All of it must be in place before the body runs, because the driver reads its configuration
  // once and ignores what comes later.
  return TestSupport::runInChild([&] {
    ::setenv("VORLANT_HOME", home.path.c_str(), 1);
    ::unsetenv("VORLANT_DEBUG");
    // Applied after VORLANT_DEBUG is cleared, so a scenario can still set that variable itself.
    for (const auto &[name, value] : scenario.env)
      ::setenv(name, value.c_str(), 1);
    body();
    return 0;
  });
}

/// The error of createStream on a context that keeps the base body.
std::string createStreamError() {
  Testing::FakeContext context;
  Result<RCRef<DeviceStream>> stream = context.createStream(0);
  // An unexpected success gives a marker text, which then fails the parent's comparison. The error
  // text is copied into the returned string before the stream result that holds it goes away.
  return stream ? "<no error>" : stream.errorText();
}

/// "<path>:<line> - <function> failed: " with the line checked to be a number;
/// the rest of \p text after the prefix, or none when it does not match.
std::optional<std::string> afterVerbosePrefix(llvm::StringRef text, llvm::StringRef path, llvm::StringRef function) {
  // Path and function are escaped to match literally, while the line may be any number, so edits
  // to the driver source do not break the test. The anchor makes the match start at the first
  // character, which the removal by length below relies on.
  std::string pattern = "^" + llvm::Regex::escape(path) + ":[0-9]+ - " + llvm::Regex::escape(function) + " failed: ";
  llvm::SmallVector<llvm::StringRef, 1> matches;
  if (!llvm::Regex(pattern).match(text, &matches))
    return std::nullopt;
  // Entry 0 is the whole match, so dropping its length leaves the bare message plus any hint.
  return text.drop_front(matches[0].size()).str();
}

// The four forms of a driver error: short or verbose, with or without the
// hint, reached through each way of switching them.
struct FormCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *label;
  Scenario scenario;
  // These two flags are what the parent expects, not settings: the scenario alone switches the
  // child. An expected sync mode also means that no hint is appended.
  bool verbose;
  bool syncMode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormCase. It puts the label in failure output in place of a dump of the object's bytes.
void PrintTo(const FormCase &c, std::ostream *out) { *out << c.label; }

class DriverErrorForms : public testing::TestWithParam<FormCase> {};

// The child prints four fields: the createStream error, a nested error, the sync state and an
// error with empty names. The parent compares each with the form the case expects.
TEST_P(DriverErrorForms, CreateStreamErrorAndNestedWrapping) {
  const FormCase &c = GetParam();
  TestSupport::Outcome outcome = runScenario(c.scenario, [] {
    // The unit separator divides the fields because a newline cannot: the hint itself contains
    // one.
    llvm::outs() << createStreamError() << "\x1f";
    Result<void> inner = makeDriverError("inner/Source", 12, "innerOp", "disk on fire");
    // The finished inner text, prefix and hint included, becomes the message of the outer error.
    Result<void> outer = makeDriverError("outer/Source", 34, "outerOp", inner.errorText());
    llvm::outs() << outer.errorText() << "\x1f" << (isDeviceSyncMode() ? "sync" : "async");
    Result<void> anonymous = makeDriverError("", 5, "", "m");
    llvm::outs() << "\x1f" << anonymous.errorText();
  });
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  llvm::SmallVector<llvm::StringRef, 4> parts;
  llvm::StringRef(outcome.out).split(parts, '\x1f');
  // Must stop the test on a mismatch, since the parts are indexed below.
  ASSERT_EQ(parts.size(), 4u) << outcome.out;
  std::string hint = c.syncMode ? "" : Hint;
  EXPECT_EQ(parts[2], c.syncMode ? "sync" : "async");

  const std::string message = "createStream is not supported on this device";
  if (!c.verbose) {
    EXPECT_EQ(parts[0], message + hint);
    // The inner error appends one hint and the outer error another, so the short form is the
    // message followed by the hint twice.
    EXPECT_EQ(parts[1], "disk on fire" + hint + hint);
    EXPECT_EQ(parts[3], "m" + hint);
    return;
  }
  // The line of this error lies inside the driver, so it is matched by pattern. The other errors
  // get their line numbers from this test and are compared whole.
  std::optional<std::string> rest =
      afterVerbosePrefix(parts[0], "TAVRIK/lib/Driver/DeviceContext/DeviceContext", "createStream");
  ASSERT_TRUE(rest) << parts[0].str();
  EXPECT_EQ(*rest, message + hint);
  // Each level adds its own prefix and its own hint.
  EXPECT_EQ(parts[1], "outer/Source:34 - outerOp failed: inner/Source:12 - innerOp failed: disk on fire" + hint + hint);
  // The empty function name leaves two spaces in a row, one from each side of the place where it
  // would stand.
  EXPECT_EQ(parts[3], ":5 -  failed: m" + hint);
}

// The macro names the line it is written on, not one inside the driver.
TEST(DriverErrorMacro, NamesTheLineOfTheCall) {
  // The child is a fork, so its assignment changes its own copy and the parent's stays 0. That is
  // why the child prints the number. The assignment and the macro must share one source line for
  // the two numbers to agree.
  int expectedLine = 0;
  TestSupport::Outcome outcome =
      runScenario({"", {{"VORLANT_DEVICE_CONTEXT_LOG_VERBOSE", "1"}, {"VORLANT_DEBUG", "device-sync-mode"}}}, [&] {
        // clang-format off
        expectedLine = __LINE__; Result<void> made = XELRT_DRIVER_ERROR("test/Source", "op", "m");
        // clang-format on
        llvm::outs() << made.errorText() << "\x1f" << expectedLine;
      });
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  auto [text, line] = llvm::StringRef(outcome.out).split('\x1f');
  // A 0 would mean that the child printed the initial value and not the line of the call.
  EXPECT_NE(line, "0");
  // Sync mode is on in this scenario, so the text ends after the message without a hint.
  EXPECT_EQ(text, ("test/Source:" + line + " - op failed: m").str());
}

// Each setting is reached through the file and through the environment. VORLANT_DEBUG takes a
// comma-separated list, so device-sync-mode counts as one item among others. A sync mode variable
// that is present but false keeps the hint. In the broken file the valid log_verbose line comes
// before the bad header and still has no effect.
INSTANTIATE_TEST_SUITE_P(
    Forms, DriverErrorForms,
    testing::Values(
        FormCase{"Plain", {}, false, false},
        FormCase{"VerboseFromFile", {"[device-context]\nlog_verbose = true\n", {}}, true, false},
        FormCase{"VerboseFromEnvironment", {"", {{"VORLANT_DEVICE_CONTEXT_LOG_VERBOSE", "1"}}}, true, false},
        FormCase{"SyncModeFromDebugItem", {"", {{"VORLANT_DEBUG", "device-sync-mode"}}}, false, true},
        FormCase{"VerboseAndSyncModeFromDebugItem",
                 {"[device-context]\nlog_verbose = yes\n", {{"VORLANT_DEBUG", "nan-check,device-sync-mode"}}},
                 true,
                 true},
        FormCase{"SyncModeFromDeviceContextKey", {"[device-context]\nsync-mode = yes\n", {}}, false, true},
        FormCase{"SyncModeFromDebugKey", {"[zarvo-debug]\ndevice-sync-mode = true\n", {}}, false, true},
        FormCase{"SyncModeOffWhenFalse", {"", {{"VORLANT_DEVICE_CONTEXT_SYNC_MODE", "false"}}}, false, false},
        // A configuration that fails to load gives the defaults.
        FormCase{"BrokenFileGivesDefaults", {"[device-context]\nlog_verbose = true\n  [oops]\n", {}}, false, false}),
    [](const testing::TestParamInfo<FormCase> &info) { return std::string(info.param.label); });

// The context gets its mode from the configuration, with no call made on it to switch it. The run
// with the setting off shows that the state is not simply on for every context.
TEST(DriverConfig, SyncModeRaisesTheContextsSyncCounter) {
  for (bool on : {false, true}) {
    Scenario scenario;
    if (on)
      scenario.env = {{"VORLANT_DEBUG", "device-sync-mode"}};
    TestSupport::Outcome outcome = runScenario(scenario, [] {
      Testing::FakeContext context;
      llvm::outs() << (context.isSyncMode() ? "sync" : "async");
    });
    EXPECT_EQ(outcome.out, on ? "sync" : "async");
  }
}

// The getters treat bad values differently. The integers "abc" and "12x" give the default and
// count as unset, while the flag "maybe" gives the default but counts as set. An environment
// variable named after section and key supplies the page size of 512.
TEST(DriverConfig, GettersReadTheDeviceContextSection) {
  Scenario scenario{"[device-context]\n"
                    "memory_manager_size = abc\n"
                    "memory_manager_size_percent = 75\n"
                    "memory_manager_chunk_percent = -12\n"
                    "host_memory_manager_size = 12x\n"
                    "disable-healthcheck = TRUE\n"
                    "memory_manager_vmm = maybe\n"
                    "log_graph_capture = /tmp/graphs\n"
                    "[debug]\n"
                    "device_allocator = poison-all,out-of-bounds\n",
                    {{"VORLANT_DEVICE_CONTEXT_MEMORY_MANAGER_VMM_PAGE_MB", "512"}}};
  TestSupport::Outcome outcome = runScenario(scenario, [] {
    // The three helpers print "name=value" and add " unset" when the getter reports that through
    // the pointer. The flag starts as false, so the suffix appears only if the getter wrote true.
    auto flag = [](llvm::StringRef name, bool def) {
      bool notSet = false;
      bool value = getDeviceContextFlag(name, def, &notSet);
      llvm::outs() << name << "=" << value << (notSet ? " unset" : "") << "\n";
    };
    auto integer = [](llvm::StringRef name, int64_t def) {
      bool notSet = false;
      int64_t value = getDeviceContextInt(name, def, &notSet);
      llvm::outs() << name << "=" << value << (notSet ? " unset" : "") << "\n";
    };
    auto text = [](llvm::StringRef name, llvm::StringRef def) {
      bool notSet = false;
      llvm::StringRef value = getDeviceContextString(name, def, &notSet);
      llvm::outs() << name << "=" << value << (notSet ? " unset" : "") << "\n";
    };
    integer("memory_manager_size", 0);
    integer("memory_manager_size_percent", 90);
    integer("memory_manager_chunk_percent", 100);
    // This default is 2 to the power 34, so it would not survive a pass through a 32-bit integer.
    integer("host_memory_manager_size", 17179869184);
    integer("memory_manager_vmm_page_mb", 256);
    integer("memory_manager_vmm_va_factor", 4);
    flag("disable-healthcheck", false);
    flag("memory_manager_vmm", true); // not a boolean: the default
    flag("memory_manager_log", false);
    flag("sync-mode", false);
    text("log_graph_capture", "");
    text("memory_manager_self_check", "fallback");
    // Items are matched whole: "poison" is a prefix of the configured "poison-all" and still gives
    // 0, as does the empty name.
    for (const char *item : {"poison-all", "out-of-bounds", "poison", ""})
      llvm::outs() << "allocator:" << item << "=" << isDeviceAllocatorDebugEnabled(item) << "\n";
    // Null notSet pointers are allowed.
    llvm::outs() << "null=" << getDeviceContextInt("memory_manager_size_percent", 1, nullptr) << "\n";
  });
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "memory_manager_size=0 unset\n"
                         "memory_manager_size_percent=75\n"
                         "memory_manager_chunk_percent=-12\n"
                         "host_memory_manager_size=17179869184 unset\n"
                         "memory_manager_vmm_page_mb=512\n"
                         "memory_manager_vmm_va_factor=4 unset\n"
                         "disable-healthcheck=1\n"
                         "memory_manager_vmm=1\n"
                         "memory_manager_log=0 unset\n"
                         "sync-mode=0 unset\n"
                         "log_graph_capture=/tmp/graphs\n"
                         "memory_manager_self_check=fallback unset\n"
                         "allocator:poison-all=1\n"
                         "allocator:out-of-bounds=1\n"
                         "allocator:poison=0\n"
                         "allocator:=0\n"
                         "null=75\n");
}

TEST(DriverConfig, BrokenConfigurationGivesEveryDefaultAsUnset) {
  Scenario scenario{"[device-context]\nmemory_manager_size = 5\nnot a line\n", {}};
  TestSupport::Outcome outcome = runScenario(scenario, [] {
    bool a = false, b = false, c = false;
    // Each flag is printed right after the call that writes it. This relies on the left-to-right
    // evaluation of << that C++17 guarantees.
    llvm::outs() << getDeviceContextInt("memory_manager_size", 7, &a) << a << " "
                 << getDeviceContextFlag("log_verbose", true, &b) << b << " "
                 << getDeviceContextString("log_graph_capture", "d", &c) << c << " "
                 << isDeviceAllocatorDebugEnabled("poison-all") << isDeviceSyncMode();
  });
  // Each pair is a default followed by its unset flag: 7 and 1, true and 1, "d" and 1. The valid
  // size of 5 ahead of the bad line is discarded with the rest, and the last two zeros are the
  // allocator item and sync mode.
  EXPECT_EQ(outcome.out, "71 11 d1 00");
}

TEST(DriverConfig, LaterChangesDoNotReachTheDriver) {
  Scenario scenario{"[device-context]\nmemory_manager_size_percent = 60\n", {}};
  TestSupport::Outcome outcome = runScenario(scenario, [] {
    // This first read fixes the configuration for the process, so the overrides and the variable
    // set below must have no effect.
    llvm::outs() << getDeviceContextInt("memory_manager_size_percent", 90) << " ";
    // The first error fixes its form too.
    Result<void> before = makeDriverError("f", 1, "op", "x");
    setConfigOverride("device-context.memory_manager_size_percent", "10");
    setConfigOverride("device-context.log_verbose", "true");
    setConfigOverride("zarvo-debug.device-sync-mode", "true");
    ::setenv("VORLANT_DEVICE_CONTEXT_LOG_GRAPH_CAPTURE", "/late", 1);
    llvm::outs() << getDeviceContextInt("memory_manager_size_percent", 90) << " "
                 << getDeviceContextString("log_graph_capture", "none") << " " << isDeviceSyncMode() << "\x1f";
    // Made after verbose and sync mode were overridden, yet expected in the short form with the
    // hint.
    Result<void> after = makeDriverError("f", 1, "op", "x");
    llvm::outs() << after.errorText();
  });
  // The hex escape ends before the "x", which is not a hex digit, so that letter is the error's
  // message. A message starting with a digit or a letter from a to f would be read as part of the
  // escape.
  EXPECT_EQ(outcome.out, "60 60 none 0\x1fx" + Hint);
}

} // namespace

//===- test/init/DebugOptionsTest.cpp - VORLANT_DEBUG items ---------------===//
#include "init/DebugOptions.h"
#include "init/Config.h"
#include "platform/globals/NexoGlobals.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <map>

using namespace Q;

namespace {

using Overrides = std::map<std::string, std::string>;

// Returns the overrides and empties the map under one lock, so reading a result also gives the
// next case a clean start.
Overrides takeOverrides() {
  std::lock_guard<std::mutex> lock(Globals::getConfigOverridesMutex());
  Overrides result;
  for (const auto &entry : Globals::getConfigOverrides())
    result[entry.getKey().str()] = entry.getValue();
  Globals::getConfigOverrides().clear();
  return result;
}

// What the single item "sensible" sets. The key sensible-mode comes from that item alone:
// "sensible-mode" written as an item is unknown. The uninitialized-read-check option is not part
// of the set.
const Overrides SensibleOverrides = {
    {"zarvo-debug.sensible-mode", "true"},        {"zarvo-debug.nan-check", "true"},
    {"zarvo-debug.assert-level", "all"},          {"zarvo-debug.device-sync-mode", "true"},
    {"zarvo-debug.stack-trace-on-error", "true"}, {"zarvo-debug.stack-trace-on-crash", "true"},
    {"zarvo-debug.source-tracebacks", "true"},
};

// Both maps are copies, so the constant above stays unchanged. On a shared key the value from
// extra wins.
Overrides with(Overrides base, Overrides extra) {
  for (auto &[key, value] : extra)
    base[key] = value;
  return base;
}

// The name is the part before the equals sign, so "nan-check=1" is reported as nan-check.
std::string unknown(const char *name) {
  return std::string("VORLANT_DEBUG: unknown option '") + name + "'; ignoring\n";
}

struct Case {
  const char *items;
  Overrides overrides;
  std::string warnings;
};

// Items apply from left to right: "sensible,assert-level=minimal" ends with minimal,
// "assert-level=none,sensible" with all. Space around an item is dropped, but space next to its
// equals sign stays: "print-style= spaced" gives " spaced", and "assert-level =all" is unknown.
// Flags take no value, and print-style needs one.
TEST(DebugOptions, Items) {
  const Case cases[] = {
      {"", {}, ""},
      {"nan-check", {{"zarvo-debug.nan-check", "true"}}, ""},
      {"device-sync-mode,source-tracebacks,stack-trace-on-error,stack-trace-on-crash,uninitialized-read-check",
       {{"zarvo-debug.device-sync-mode", "true"},
        {"zarvo-debug.source-tracebacks", "true"},
        {"zarvo-debug.stack-trace-on-error", "true"},
        {"zarvo-debug.stack-trace-on-crash", "true"},
        {"zarvo-debug.uninitialized-read-check", "true"}},
       ""},
      {"sensible", SensibleOverrides, ""},
      {"sensible, nan-check", SensibleOverrides, ""},
      {"sensible,assert-level=minimal", with(SensibleOverrides, {{"zarvo-debug.assert-level", "minimal"}}), ""},
      {"assert-level=none,sensible", SensibleOverrides, ""},
      {"print-style=a=b=c,ir-output-dir=/tmp/x y,op-log-level=",
       {{"zarvo-debug.print-style", "a=b=c"},
        {"zarvo-debug.ir-output-dir", "/tmp/x y"},
        {"zarvo-debug.op-log-level", ""}},
       ""},
      {"print-style= spaced \t", {{"zarvo-debug.print-style", " spaced"}}, ""},
      {",,nan-check,,", {{"zarvo-debug.nan-check", "true"}}, ""},
      {" \tnan-check\t", {{"zarvo-debug.nan-check", "true"}}, ""},
      {"print-style", {}, unknown("print-style")},
      {"nan-check=1", {}, unknown("nan-check")},
      {"assert-level =all", {}, unknown("assert-level ")},
      {"Nan-Check,bogus,other=1,sensible-mode",
       {},
       unknown("Nan-Check") + unknown("bogus") + unknown("other") + unknown("sensible-mode")},
      {"bogus,nan-check,bogus", {{"zarvo-debug.nan-check", "true"}}, unknown("bogus") + unknown("bogus")},
  };
  // Drops overrides that earlier tests in this process may have left, which would otherwise appear
  // in the first case.
  takeOverrides();
  for (const Case &c : cases) {
    std::string warnings;
    llvm::raw_string_ostream out(warnings);
    applyDebugOptions(c.items, out);
    EXPECT_EQ(takeOverrides(), c.overrides) << "VORLANT_DEBUG=" << c.items;
    // Repeated unknown items are reported each time they occur, in the order of the list.
    EXPECT_EQ(warnings, c.warnings) << "VORLANT_DEBUG=" << c.items;
  }
}

// The variable is read once, at the first load, before the file; its items
// beat the file and the key's own variable, and unknown items are warned
// about once each however often the configuration is loaded.
TEST(DebugOptions, ReadOnceByTheLoader) {
  TestSupport::TempDir home;
  // The file gives both keys other values than VORLANT_DEBUG does, so the output shows which
  // source won.
  TestSupport::writeNewFile(home / "vorlant.cfg", "[zarvo-debug]\nnan-check = false\nassert-level = file\n");
  // Overrides and the loaded configuration last as long as the process, so a child gives the
  // loader a true first load.
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    ::setenv("VORLANT_HOME", home.path.c_str(), 1);
    ::setenv("VORLANT_DEBUG", "nan-check,mystery,assert-level=a=b,other=2", 1);
    ::setenv("VORLANT_ZARVO_DEBUG_NAN_CHECK", "env", 1);
    for (int i = 0; i < 3; ++i) {
      Result<Config> config = loadConfigOnce();
      if (!config)
        return 1;
      ::setenv("VORLANT_DEBUG", "sensible,another", 1); // Too late: read once.
      // The third key is one that "sensible" would set. It has to stay unset in every round, which
      // shows that the changed variable was not read again.
      for (const char *key : {"zarvo-debug.nan-check", "zarvo-debug.assert-level", "zarvo-debug.sensible-mode"}) {
        ConfigLookup lookup = lookupConfigValueWithSource(*config, key);
        llvm::outs() << key << "=" << lookup.value.value_or("") << " " << getConfigSourceName(lookup.source) << "\n";
      }
    }
    return 0;
  });
  EXPECT_EQ(outcome.exitCode, 0);
  std::string once = "zarvo-debug.nan-check=true override\n"
                     "zarvo-debug.assert-level=a=b override\n"
                     "zarvo-debug.sensible-mode= unset\n";
  // All three rounds print the same block, so later loads neither lose nor change the overrides.
  EXPECT_EQ(outcome.out, once + once + once);
  // Three loads give one warning for each unknown item, and "another" from the late value is
  // missing.
  EXPECT_EQ(outcome.err, unknown("mystery") + unknown("other"));
}

} // namespace

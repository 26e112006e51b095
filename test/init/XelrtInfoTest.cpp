//===- test/init/XelrtInfoTest.cpp - xelrt-info config as a user runs it --===//
//
// The real program, started with an argument vector and exactly the
// environment each scenario gives it.
//
//===----------------------------------------------------------------------===//
#include "test/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using TestSupport::Outcome;
using TestSupport::TempDir;

namespace {

// Starts the real xelrt-info program for each scenario and compares its exit code, standard output
// and standard error with expected text. A scenario is an argument vector plus a complete
// environment; both pass through this helper, and the returned Outcome is all the assertions look
// at. The config tests place a vorlant.cfg in a temporary directory and lead the program to it
// through VORLANT_HOME, while the later tests cover help output and requests for virtual devices.
Outcome xelrtInfo(std::vector<std::string> args, std::vector<std::string> env) {
  return TestSupport::runProgram(XELRT_INFO_PATH, args, env);
}

// Each test gets its own pair of directories, because gtest constructs a new fixture object per
// test: home holds the config file, and tree plays the runfiles directory that a scenario names in
// TEST_SRCDIR.
class XelrtInfoConfig : public ::testing::Test {
protected:
  void SetUp() override {
    // The text mixes the forms the parser has to accept: a comment line, section and key names in
    // mixed case, a line ending in CRLF, and a value containing '='. The expectations show names
    // reported in lower case, the '\r' dropped, and "flags = a=b=c" split at its first '=' only.
    TestSupport::writeNewFile(home / "vorlant.cfg", "; set by the file\n"
                                                    "[zarvo-debug]\n"
                                                    "nan-check = from-file\n"
                                                    "[Zarvo]\n"
                                                    "Lib_Path = /file/libzarvo.so\r\n"
                                                    "flags = a=b=c\n");
    // An empty file is enough, since the derived source depends on the path existing and not on
    // its contents. Nothing is created for vexa-zarvo.lld_path, which is why that key stays unset
    // even with TEST_SRCDIR given.
    TestSupport::writeNewFile(tree / "_main/zarvo/internal/libzarvo.so", "");
  }
  std::string homeEnv() const { return "VORLANT_HOME=" + home.path; }

  TempDir home, tree;
};

TEST_F(XelrtInfoConfig, PrecedenceOfEachSource) {
  const std::string derived = tree / "_main/zarvo/internal/libzarvo.so";
  // The rows climb the order file, derived, environment, override, each adding a source that must
  // win over the one before. Variable names are the key in upper case with '.' and '-' turned into
  // '_', so zarvo-debug.nan-check is read from VORLANT_ZARVO_DEBUG_NAN_CHECK. Lookup ignores case,
  // but the output repeats the key as it was typed.
  struct Case {
    const char *name;
    std::vector<std::string> env;
    std::string key, line;
  } cases[] = {
      {"file", {}, "zarvo-debug.nan-check", "zarvo-debug.nan-check = from-file [file]"},
      {"environment beats file",
       {"VORLANT_ZARVO_DEBUG_NAN_CHECK=from-env"},
       "zarvo-debug.nan-check",
       "zarvo-debug.nan-check = from-env [environment]"},
      {"override beats environment",
       {"VORLANT_ZARVO_DEBUG_NAN_CHECK=from-env", "VORLANT_DEBUG=nan-check"},
       "zarvo-debug.nan-check",
       "zarvo-debug.nan-check = true [override]"},
      {"file without runfiles", {}, "zarvo.lib_path", "zarvo.lib_path = /file/libzarvo.so [file]"},
      {"derived beats file",
       {"TEST_SRCDIR=" + tree.path},
       "zarvo.lib_path",
       "zarvo.lib_path = " + derived + " [derived]"},
      {"environment beats derived",
       {"TEST_SRCDIR=" + tree.path, "VORLANT_ZARVO_LIB_PATH=/env/libzarvo.so"},
       "ZARVO.LIB_PATH",
       "ZARVO.LIB_PATH = /env/libzarvo.so [environment]"},
      {"unset", {"TEST_SRCDIR=" + tree.path}, "zarvo.nothing", "zarvo.nothing =  [unset]"},
      {"derived key whose file is missing",
       {"TEST_SRCDIR=" + tree.path},
       "vexa-zarvo.lld_path",
       "vexa-zarvo.lld_path =  [unset]"},
  };
  // Taken by mutable reference because the home directory's variable is appended to each row's
  // environment here.
  for (Case &c : cases) {
    c.env.push_back(homeEnv());
    Outcome outcome = xelrtInfo({"config", c.key}, c.env);
    EXPECT_EQ(outcome.exitCode, 0) << c.name;
    EXPECT_EQ(outcome.out, c.line + "\n") << c.name;
    EXPECT_EQ(outcome.err, "") << c.name;
  }
}

// Lines come out in the order of the arguments, and a key without a value still leaves the exit
// code at 0. In VORLANT_DEBUG the items are split at commas, the space after a comma is dropped,
// and "assert-level=x=y" splits at its first '=', giving x=y.
TEST_F(XelrtInfoConfig, SeveralKeysOneLineEach) {
  Outcome outcome = xelrtInfo({"config", "zarvo.flags", "missing", "zarvo-debug.assert-level"},
                              {homeEnv(), "VORLANT_DEBUG=sensible, assert-level=x=y"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, "zarvo.flags = a=b=c [file]\n"
                         "missing =  [unset]\n"
                         "zarvo-debug.assert-level = x=y [override]\n");
}

// The file decides which keys are listed, but each value is still resolved through all the
// sources, so nan-check shows the override and lib_path the derived path. The listing is not in
// file order: flags precedes lib_path although the file has them the other way round. Unknown
// debug items only warn, leaving the exit code at 0.
TEST_F(XelrtInfoConfig, WithoutKeysListsTheFile) {
  Outcome outcome =
      xelrtInfo({"config"}, {homeEnv(), "VORLANT_DEBUG=nan-check,bogus,print-style,x=1", "TEST_SRCDIR=" + tree.path});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, "file: " + (home / "vorlant.cfg") + "\n" +
                             "zarvo-debug.nan-check = true [override]\n"
                             "zarvo.flags = a=b=c [file]\n"
                             "zarvo.lib_path = " +
                             (tree / "_main/zarvo/internal/libzarvo.so") + " [derived]\n");
  // Unknown VORLANT_DEBUG items are warned about once each.
  EXPECT_EQ(outcome.err, "VORLANT_DEBUG: unknown option 'bogus'; ignoring\n"
                         "VORLANT_DEBUG: unknown option 'print-style'; ignoring\n"
                         "VORLANT_DEBUG: unknown option 'x'; ignoring\n");
}

TEST(XelrtInfo, NoFile) {
  TempDir home;
  Outcome outcome = xelrtInfo({"config"}, {"VORLANT_HOME=" + home.path});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, "file: none\n");
}

TEST(XelrtInfo, LoadErrorAsTheLoaderReportsIt) {
  TempDir home;
  TestSupport::writeNewFile(home / "vorlant.cfg", "good = 1\nbad line\n");
  // Asking for "good", which is defined before the malformed line, fails just like the full
  // listing: one bad line rejects the whole file and nothing reaches standard output.
  for (std::vector<std::string> args : {std::vector<std::string>{"config"}, {"config", "good"}}) {
    Outcome outcome = xelrtInfo(args, {"VORLANT_HOME=" + home.path});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, home / "vorlant.cfg" + ":2:1: error: malformed line: expected `key = value`\n"
                                                  "bad line\n^\n");
  }
}

TEST(XelrtInfo, Help) {
  Outcome top = xelrtInfo({"--help"}, {});
  EXPECT_EQ(top.exitCode, 0);
  EXPECT_NE(top.out.find("usage: xelrt-info <command>"), std::string::npos);
  EXPECT_NE(top.out.find("  config    "), std::string::npos);
  // Both spellings must lead to the same help text.
  for (std::vector<std::string> args : {std::vector<std::string>{"config", "--help"}, {"help", "config"}}) {
    Outcome config = xelrtInfo(args, {});
    EXPECT_EQ(config.exitCode, 0);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(config.out.rfind("usage: xelrt-info config [KEY...]\n", 0), 0u) << config.out;
    for (const char *source : {"override", "environment", "derived", "file", "unset"})
      EXPECT_NE(config.out.find(std::string("  ") + source + " "), std::string::npos) << source;
  }
  // Usage errors exit with 2, which keeps them apart from the 1 of a config file that fails to
  // load.
  Outcome unknown = xelrtInfo({"nonsense"}, {});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err.rfind("xelrt-info: unknown command 'nonsense'\n", 0), 0u);
  EXPECT_EQ(xelrtInfo({}, {}).exitCode, 2);
}

} // namespace

namespace {

// Virtual devices stand in for a few GPUs of an architecture the API's
// target lists; anything else is refused before a device is made.
TEST(XelrtInfoVirtualDevices, CountAndArchitectureAreChecked) {
  TempDir home;
  std::vector<std::string> env = {"VORLANT_HOME=" + home.path, "VORLANT_TELEMETRY_ENABLED=0",
                                  "VORLANT_CRASH_REPORTING_ENABLED=0"};
  // The counts sit on both sides of the limit: 64 is accepted and 65 refused, and 2147483647, the
  // largest signed 32-bit value, must get the same message. An architecture is valid only together
  // with its own API, so sm_90 passes for cuda and fails for hip.
  struct Case {
    std::string request;
    std::string error; // empty: accepted
  } cases[] = {
      {"hip:gfx942:64", ""},
      {"cuda:sm_90:1", ""},
      {"hip:gfx942:65", "xelrt-info devices: --virtual takes at most 64 devices, got 65\n"},
      {"hip:gfx942:2147483647", "xelrt-info devices: --virtual takes at most 64 devices, got 2147483647\n"},
      {"hip:sm_90:1", "xelrt-info devices: --virtual: 'sm_90' is not an architecture of hip (\"xelrt-info "
                      "targets\" lists them)\n"},
      {"cuda:gfx942:1", "xelrt-info devices: --virtual: 'gfx942' is not an architecture of cuda (\"xelrt-info "
                        "targets\" lists them)\n"},
      {"metal:no-such-gpu:1", "xelrt-info devices: --virtual: 'no-such-gpu' is not an architecture of metal "
                              "(\"xelrt-info targets\" lists them)\n"},
      {"warp:x1:1", "xelrt-info devices: --virtual: no target lists architectures for the API 'warp'\n"},
  };
  for (const Case &c : cases) {
    Outcome outcome = xelrtInfo({"devices", "--virtual", c.request}, env);
    if (c.error.empty()) {
      EXPECT_EQ(outcome.exitCode, 0) << c.request << ": " << outcome.err;
      // The count is whatever follows the last colon: "hip:gfx942:64" gives 64, so 65 lines are
      // expected.
      size_t count = std::stoul(c.request.substr(c.request.rfind(':') + 1));
      size_t lines = std::count(outcome.out.begin(), outcome.out.end(), '\n');
      EXPECT_EQ(lines, 1 + count) << c.request << ": " << outcome.out; // the CPU, then each virtual device
      continue;
    }
    // A refused request must print no partial device list, only the error.
    EXPECT_EQ(outcome.exitCode, 2) << c.request;
    EXPECT_EQ(outcome.out, "") << c.request;
    EXPECT_EQ(outcome.err, c.error) << c.request;
  }
}

} // namespace

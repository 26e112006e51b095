//===- test/init/CacheLogTest.cpp - The directory-resolution log ----------===//
//
// The switch is read once per process: this program's own process never
// reads it; each case runs in a forked child.
//
//===----------------------------------------------------------------------===//
#include "init/Directories.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

using namespace Q;

namespace {

// Resolves the data directory in a child, which prints the path or the error text on standard
// output. The log lines arrive on standard error, so the tests can compare the two separately.
TestSupport::Outcome resolveWithLogging(const std::optional<std::string> &switchValue, const std::string &home,
                                        bool create) {
  return TestSupport::runInChild([&] {
    // Values inherited from the machine that runs the tests could change the candidates or the
    // log. The changes stay in the child.
    for (const char *name :
         {"VORLANT_HOME", "VORLANT_DERIVED_PATH", "TEST_TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
      ::unsetenv(name);
    ::setenv("HOME", home.c_str(), 1);
    if (switchValue)
      ::setenv("VORLANT_ENABLE_CACHE_LOGGING", switchValue->c_str(), 1);
    else
      ::unsetenv("VORLANT_ENABLE_CACHE_LOGGING");
    Result<std::string> path = findBestPathForType(PathType::Data, create);
    llvm::outs() << (path ? *path : path.errorText());
    return path ? 0 : 1;
  });
}

// Builds the log for a run with no directory variable set: three unset variables, then the
// candidates in search order, two under HOME and one under /opt. The last part is the decision
// line, empty when none is expected.
std::string expectedLog(const std::string &home, llvm::StringRef last) {
  std::string prefix = "[vorlant-cache][config] ";
  return prefix + "getSearchPaths: VORLANT_HOME=<unset>\n" + prefix + "getSearchPaths: VORLANT_DERIVED_PATH=<unset>\n" +
         prefix + "getSearchPaths: TEST_TMPDIR=<unset>\n" + prefix + "getSearchPaths: 3 candidate paths\n" + prefix +
         "  " + home + "/.local/share/vorlant\n" + prefix + "  " + home + "/.vorlant\n" + prefix + "  /opt/vorlant\n" +
         last.str();
}

TEST(CacheLog, Switch) {
  // Unset, empty and exactly "0" leave logging off. The value is not read as a number or a word,
  // so "00" and "no" turn it on.
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"", false}, {"00", true}, {"no", true}, {"1", true}};
  for (const Case &c : cases) {
    TestSupport::TempDir home;
    // Without creation the first candidate is still returned as a success, although it does not
    // exist.
    TestSupport::Outcome outcome = resolveWithLogging(c.value, home.path, false);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, home.path + "/.local/share/vorlant");
    // Nothing existed and nothing was created: no decision line.
    EXPECT_EQ(outcome.err, c.on ? expectedLog(home.path, "") : "") << (c.value ? *c.value : "<unset>");
  }
}

TEST(CacheLog, DecisionLines) {
  TestSupport::TempDir home;
  std::string prefix = "[vorlant-cache][config] ";
  std::string data = home.path + "/.local/share/vorlant";
  // The order matters: this run creates the directory in the shared home, so the next one reports
  // the same path as existing.
  TestSupport::Outcome created = resolveWithLogging("1", home.path, true);
  EXPECT_EQ(created.err, expectedLog(home.path, prefix + "findBestPathForType: created new: " + data + "\n"));
  TestSupport::Outcome found = resolveWithLogging("1", home.path, true);
  EXPECT_EQ(found.err, expectedLog(home.path, prefix + "findBestPathForType: found existing: " + data + "\n"));

  // Every candidate fails: the first failure is the error.
  TestSupport::TempDir dir;
  // A regular file stands where a parent directory is needed, so making file/x/cache fails with
  // "Not a directory" whatever rights the user has.
  std::string blocker = dir / "file";
  TestSupport::writeNewFile(blocker, "");
  TestSupport::Outcome failed = TestSupport::runInChild([&] {
    ::setenv("VORLANT_HOME", (blocker + "/x").c_str(), 1);
    ::setenv("VORLANT_ENABLE_CACHE_LOGGING", "1", 1);
    Result<std::string> path = findBestPathForType(PathType::Cache, true);
    llvm::outs() << path.errorText();
    return path ? 0 : 1;
  });
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, blocker + "/x/cache could not be created: Not a directory");
  // With VORLANT_HOME set, the log has neither the other variables nor a candidate list.
  EXPECT_EQ(failed.err, prefix + "getSearchPaths: VORLANT_HOME=" + blocker + "/x\n" + prefix +
                            "findBestPathForType: all candidates failed\n");
}

} // namespace

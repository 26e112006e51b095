//===- test/init/DirectoriesTest.cpp - Search paths and directories -------===//
#include "init/Directories.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/FileSystem.h"

#include <gtest/gtest.h>

using namespace Q;
using TestSupport::EnvScope;
using TestSupport::TempDir;

namespace {

using Paths = std::vector<std::string>;
using Env = std::optional<std::string>;

// Sets every variable the search reads: the ones not given are unset.
struct SearchEnv {
  // The table rows fill these fields by position, so their order is part of each row: {"/v/home",
  // "/v/derived", "/t", H} sets vorlantHome, derived, testTmp and home, in that order. A field
  // inserted in the middle would shift the later values of a row onto other variables without a
  // compile error, because the fields share one type.
  Env vorlantHome = std::nullopt, derived = std::nullopt, testTmp = std::nullopt, home = std::nullopt;
  Env xdgConfig = std::nullopt, xdgData = std::nullopt, xdgCache = std::nullopt;
};

// All seven variables are handed over on each call, the nullopt ones included, so a HOME or XDG
// setting inherited from the shell that runs the tests cannot change the expected lists. Callers
// keep the returned scope in a local variable while they query.
EnvScope applySearchEnv(const SearchEnv &env) {
  return EnvScope{{"VORLANT_HOME", env.vorlantHome},  {"VORLANT_DERIVED_PATH", env.derived},
                  {"TEST_TMPDIR", env.testTmp},       {"HOME", env.home},
                  {"XDG_CONFIG_HOME", env.xdgConfig}, {"XDG_DATA_HOME", env.xdgData},
                  {"XDG_CACHE_HOME", env.xdgCache}};
}

TEST(SearchPaths, Table) {
  TempDir dir;
  // Nothing is ever created at X, so the XDG rows also show that a candidate is listed whether or
  // not its directory exists.
  std::string H = dir / "home", withDot = dir / "dothome", X = dir / "xdg";
  llvm::sys::fs::create_directories(H);
  // This directory is the only difference between the two HOME rows. With it, HOME/.vorlant moves
  // from second place to the front of the config and data lists.
  llvm::sys::fs::create_directories(withDot + "/.vorlant");
  const std::string Opt = "/opt/vorlant";
  struct Case {
    const char *name;
    SearchEnv env;
    // The lists are compared element by element, so they fix the order of preference as well as
    // the members. TEST_TMPDIR=/t, for example, gives the one path /t/.vorlant for all three
    // types, with no "cache" part added for the cache.
    Paths config, data, cache;
  } cases[] = {
      {"VORLANT_HOME wins over everything",
       {"/v/home", "/v/derived", "/t", H},
       {"/v/home"},
       {"/v/home"},
       {"/v/home/cache"}},
      {"VORLANT_HOME set to the empty text", {"", "/v/derived"}, {""}, {""}, {"cache"}},
      {"VORLANT_DERIVED_PATH next",
       {std::nullopt, "/v/derived", "/t", H},
       {"/v/derived"},
       {"/v/derived"},
       {"/v/derived/cache"}},
      {"TEST_TMPDIR next", {std::nullopt, std::nullopt, "/t", H}, {"/t/.vorlant"}, {"/t/.vorlant"}, {"/t/.vorlant"}},
      {"HOME without .vorlant",
       {std::nullopt, std::nullopt, std::nullopt, H},
       {H + "/.config/vorlant", H + "/.vorlant", Opt},
       {H + "/.local/share/vorlant", H + "/.vorlant", Opt},
       {H + "/.cache/vorlant", H + "/.vorlant/cache", Opt}},
      {"HOME with .vorlant",
       {std::nullopt, std::nullopt, std::nullopt, withDot},
       {withDot + "/.vorlant", withDot + "/.config/vorlant", Opt},
       {withDot + "/.vorlant", withDot + "/.local/share/vorlant", Opt},
       {withDot + "/.vorlant/.cache/vorlant", withDot + "/.vorlant", withDot + "/.cache/vorlant", Opt}},
      {"XDG variables with HOME",
       {std::nullopt, std::nullopt, std::nullopt, H, X + "/c", X + "/d", X + "/k"},
       {X + "/c/vorlant", H + "/.vorlant", Opt},
       {X + "/d/vorlant", H + "/.vorlant", Opt},
       {X + "/k/vorlant", H + "/.vorlant/cache", Opt}},
      {"XDG variables without HOME",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, X + "/c"},
       {X + "/c/vorlant", Opt},
       {Opt},
       {Opt}},
      {"neither HOME nor XDG", {}, {Opt}, {Opt}, {Opt}},
  };
  for (const Case &c : cases) {
    // The scope lives for one iteration, so a variable set for one row is not carried into the
    // next.
    EnvScope env = applySearchEnv(c.env);
    EXPECT_EQ(getSearchPaths(PathType::Config), c.config) << c.name;
    EXPECT_EQ(getSearchPaths(PathType::Data), c.data) << c.name;
    EXPECT_EQ(getSearchPaths(PathType::Cache), c.cache) << c.name;
  }
}

// The steps share one HOME and build on each other: directories made by one step change the
// candidate lists or the choice in the next. Moving a step changes what the later ones must
// expect.
TEST(Directories, ChoosesOrCreatesUnderAPrivateHome) {
  TempDir dir;
  std::string H = dir / "home";
  llvm::sys::fs::create_directories(H);
  EnvScope env = applySearchEnv({std::nullopt, std::nullopt, std::nullopt, H});

  // Nothing exists: without creation the first candidate, not created.
  Result<std::string> config = findBestPathForType(PathType::Config, false);
  ASSERT_TRUE(config.ok()) << config.errorText();
  EXPECT_EQ(*config, H + "/.config/vorlant");
  EXPECT_FALSE(llvm::sys::fs::exists(*config));
  // No candidate holds the file yet, so the file name is simply joined to the first config
  // candidate.
  Result<std::string> file = getConfigFilePath(false);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, H + "/.config/vorlant/vorlant.cfg");
  // Looking at the parent .config shows that neither query above left even an intermediate
  // directory behind.
  EXPECT_FALSE(llvm::sys::fs::exists(H + "/.config"));

  // With creation: made with its parents.
  Result<std::string> data = getDataDirectory(true);
  ASSERT_TRUE(data.ok()) << data.errorText();
  EXPECT_EQ(*data, H + "/.local/share/vorlant");
  EXPECT_TRUE(llvm::sys::fs::is_directory(*data));
  Result<std::string> createdFile = getConfigFilePath(true);
  ASSERT_TRUE(createdFile.ok());
  EXPECT_EQ(*createdFile, H + "/.config/vorlant/vorlant.cfg");
  EXPECT_TRUE(llvm::sys::fs::is_directory(H + "/.config/vorlant"));

  // Once HOME/.vorlant exists it leads the list, and as the second cache
  // candidate it is chosen while the first does not exist.
  llvm::sys::fs::create_directories(H + "/.vorlant");
  // The cache candidates are now H/.vorlant/.cache/vorlant, H/.vorlant, H/.cache/vorlant and
  // /opt/vorlant. Although creation is allowed, an existing later candidate is preferred to making
  // the first one.
  Result<std::string> cache = findBestPathForType(PathType::Cache, true);
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(*cache, H + "/.vorlant");
  EXPECT_FALSE(llvm::sys::fs::exists(H + "/.vorlant/.cache"));

  // The first config candidate that holds the file is used, even when an
  // earlier candidate exists without one.
  TestSupport::writeNewFile(H + "/.config/vorlant/vorlant.cfg", "k=v\n");
  // The config candidates are now H/.vorlant, H/.config/vorlant and /opt/vorlant. The first exists
  // but has no vorlant.cfg, so the search goes on to the second.
  Result<std::string> found = getConfigFilePath(false);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, H + "/.config/vorlant/vorlant.cfg");
}

// A plain file used as a parent directory makes creation fail with "Not a directory" whoever runs
// the test. Removed write permission would not stop a root user.
TEST(Directories, CreationFailureNamesTheCandidate) {
  TempDir dir;
  std::string blocker = dir / "plain-file";
  TestSupport::writeNewFile(blocker, "");
  // Only vorlantHome is given, which leaves a single data candidate, so there is no later one to
  // fall back to.
  EnvScope env = applySearchEnv({blocker + "/sub"});
  Result<std::string> data = findBestPathForType(PathType::Data, true);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(std::string(data.errorText()), blocker + "/sub could not be created: Not a directory");
  Result<std::string> file = getConfigFilePath(true);
  // The directory error comes through getConfigFilePath unchanged, with no mention of the file
  // name added.
  EXPECT_EQ(std::string(file.errorText()), blocker + "/sub could not be created: Not a directory");
  // Without creation nothing can fail.
  Result<std::string> quiet = findBestPathForType(PathType::Data, false);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(*quiet, blocker + "/sub");
}

} // namespace

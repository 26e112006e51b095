//===- test/init/InstallPathsTest.cpp - Runfiles and the derived-path table ===//
//
// The runfiles object is made once per process: every resolution runs in a
// forked child with its own environment and current directory.
//
//===----------------------------------------------------------------------===//
#include "init/InstallPaths.h"
#include "platform/runfiles/Runfiles.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

using namespace Q;
using TestSupport::EnvScope;
using TestSupport::TempDir;

namespace {

// Each block sets its own environment and then makes a fresh object with createForTest, so the
// sources can be tried in turn: a manifest file, then RUNFILES_DIR, then TEST_SRCDIR. The last
// part uses create, which looks beside a named program instead.
TEST(Runfiles, TreeManifestAndProgramForms) {
  TempDir dir;
  // The text mixes the forms a manifest line can take: one ending in CRLF, a key without a target,
  // a blank line, and a target that contains a space. A line is split at its first space only, so
  // "repo/x /with space/x" maps repo/x to "/with space/x".
  TestSupport::writeNewFile(dir / "manifest", "_main/a/b /abs/b\r\nrepo/empty\n\nrepo/x /with space/x\n");
  {
    // RUNFILES_DIR is set as well, to show that the manifest takes precedence over it.
    EnvScope env{{"RUNFILES_MANIFEST_FILE", dir / "manifest"}, {"RUNFILES_DIR", "/ignored"}};
    std::unique_ptr<Runfiles> runfiles = Runfiles::createForTest();
    ASSERT_TRUE(runfiles);
    EXPECT_TRUE(runfiles->usesManifest());
    // The carriage return before the newline must not end up in the path.
    EXPECT_EQ(runfiles->rlocation("_main/a/b"), "/abs/b");
    EXPECT_EQ(runfiles->rlocation("repo/x"), "/with space/x");
    // "repo" is the leading part of two keys but is no key itself. Manifest lookup matches whole
    // keys and does not resolve directories.
    EXPECT_EQ(runfiles->rlocation("repo"), "");
    EXPECT_EQ(runfiles->rlocation("repo/empty"), "");
    EXPECT_EQ(runfiles->rlocation("_main/missing"), "");
  }
  {
    // With both directories set, RUNFILES_DIR wins; TEST_SRCDIR would have given /ts/_main/x.
    EnvScope env{{"RUNFILES_MANIFEST_FILE", std::nullopt}, {"RUNFILES_DIR", "/rd"}, {"TEST_SRCDIR", "/ts"}};
    std::unique_ptr<Runfiles> runfiles = Runfiles::createForTest();
    ASSERT_TRUE(runfiles);
    // The tree form only joins the root and the location. The test creates nothing at /rd, so a
    // returned path is no proof that the file exists.
    EXPECT_EQ(runfiles->rlocation("_main/x"), "/rd/_main/x");
  }
  {
    EnvScope env{{"RUNFILES_MANIFEST_FILE", ""}, {"RUNFILES_DIR", std::nullopt}, {"TEST_SRCDIR", "/ts"}};
    std::unique_ptr<Runfiles> runfiles = Runfiles::createForTest();
    ASSERT_TRUE(runfiles);
    EXPECT_FALSE(runfiles->usesManifest());
    EXPECT_EQ(runfiles->rlocation("_main/x"), "/ts/_main/x");
    // Locations cannot leave the tree; absolute ones pass unchanged.
    for (const char *bad : {"", "../x", "_main/../../x", "_main//x", "./_main/x", "_main/x/", "_main/."})
      EXPECT_EQ(runfiles->rlocation(bad), "") << bad;
    EXPECT_EQ(runfiles->rlocation("/abs/x"), "/abs/x");
  }
  {
    EnvScope env{
        {"RUNFILES_MANIFEST_FILE", std::nullopt}, {"RUNFILES_DIR", std::nullopt}, {"TEST_SRCDIR", std::nullopt}};
    std::string error;
    EXPECT_FALSE(Runfiles::createForTest(&error));
    // The message names TEST_SRCDIR because it is the last of the three sources to be tried.
    EXPECT_EQ(error, "TEST_SRCDIR is not set");
  }
  // Next to a program: its manifest first, then its tree.
  llvm::sys::fs::create_directories(dir / "prog.runfiles/_main");
  // The tree is tried before the manifest is written, as this order matters: once both exist, the
  // manifest hides the tree.
  std::unique_ptr<Runfiles> tree = Runfiles::create(dir / "prog");
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->usesManifest());
  EXPECT_EQ(tree->rlocation("_main/f"), dir / "prog.runfiles/_main/f");
  TestSupport::writeNewFile(dir / "prog.runfiles_manifest", "_main/f /from/manifest\n");
  // prog.runfiles is still there, so this answer can only come from the manifest being looked for
  // first.
  std::unique_ptr<Runfiles> manifest = Runfiles::create(dir / "prog");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->rlocation("_main/f"), "/from/manifest");
  std::string error;
  EXPECT_FALSE(Runfiles::create(dir / "other", "", &error));
  EXPECT_EQ(error, "no runfiles found for '" + (dir / "other") + "'");
}

TEST(BundledPaths, TableLocations) {
  std::map<std::string, std::string> locations;
  // The locations are compared as text, without resolving them, so this test needs none of the
  // files.
  for (const BundledPathEntry &entry : getBundledPathTable())
    locations[entry.key.str()] = getBundledPathLocation(entry);
  // The whole maps are compared, so a row added to the table, removed from it or renamed must be
  // changed here as well.
  std::map<std::string, std::string> expected = {
      {"crash_reporting.handler_path", "crashpad/vorlant-crashpad-handler"},
      {"vexa-zarvo.driver_path", "_main/PLIX/tools/vexa/vexa"},
      {"vexa-zarvo.lld_path", "llvm-project/lld/lld"},
      {"vexa-zarvo.lldb_path", "llvm-project/lldb/lldb"},
      {"vexa-zarvo.lsp_server_path", "_main/PLIX/tools/vexa-lsp-server/vexa-lsp-server"},
      {"vexa-zarvo.repl_entry_point", "_main/PLIX/tools/vexa-repl-entry-point/vexa-repl-entry-point"},
      {"vexa-zarvo.xelrt_path", "_main/Quarnel/libXELRT.so"},
      {"vexa-zarvo.compilerrt_path", "_main/PLIX/libPLIXCompilerRTShared.so"},
      {"vexa-zarvo.lldb_plugin_path", "_main/PLIX/libVexaLLDB.so"},
      {"zarvo.lib_path", "_main/zarvo/internal/libzarvo.so"},
      {"nixl_plugin_dir", "nixl_upstream/cpu/libplugin_UCX.so"},
      {"vexa-zarvo.nvptx_path", "nvptxcompiler_aarch64/libNVPTX.so"},
  };
  EXPECT_EQ(locations, expected);
}

// Resolves each key in a child with TEST_SRCDIR (or nothing) and the given
// current directory; one line per key: the path or "<none>".
TestSupport::Outcome resolveInChild(std::vector<std::pair<const char *, std::optional<std::string>>> env,
                                    const std::string &cwd, std::vector<const char *> keys) {
  // The environment and current directory are changed in the child only, and the lambda's return
  // value becomes the exit code.
  return TestSupport::runInChild([&] {
    // The test runner may have set these itself. Left in place, they would point the child at the
    // real runfiles instead of the temporary tree.
    for (const char *name : {"RUNFILES_MANIFEST_FILE", "RUNFILES_DIR", "TEST_SRCDIR"})
      ::unsetenv(name);
    for (const auto &[name, value] : env)
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    // A failed chdir ends the child before it prints anything, so a caller that compares only the
    // output still notices.
    if (::chdir(cwd.c_str()) != 0)
      return 2;
    for (const char *key : keys)
      llvm::outs() << resolveBundledPath(key).value_or("<none>") << "\n";
    return 0;
  });
}

TEST(BundledPaths, ResolveThroughTheTestTree) {
  TempDir tree;
  // Files exist for two of the keys asked for below. "zarvo.lib_path" is in the table but has no
  // file here, so it resolves to nothing, just as a key outside the table does. The mixed case of
  // "CRASH_REPORTING.Handler_Path" shows that keys are matched without regard to case.
  TestSupport::writeNewFile(tree / "_main/PLIX/libPLIXCompilerRTShared.so", "");
  TestSupport::writeNewFile(tree / "crashpad/vorlant-crashpad-handler", "");
  TestSupport::Outcome outcome = resolveInChild(
      {{"TEST_SRCDIR", tree.path}}, tree.path,
      {"vexa-zarvo.compilerrt_path", "CRASH_REPORTING.Handler_Path", "zarvo.lib_path", "not.a.table.key"});
  EXPECT_EQ(outcome.exitCode, 0);
  // The "/" operator binds tighter than "+", so the newline is added to the finished path and is
  // not part of the file name.
  EXPECT_EQ(outcome.out, tree / "_main/PLIX/libPLIXCompilerRTShared.so" + "\n" +
                             (tree / "crashpad/vorlant-crashpad-handler") + "\n<none>\n<none>\n");
}

TEST(BundledPaths, ResolveThroughAManifest) {
  TempDir tree;
  TestSupport::writeNewFile(tree / "real/libzarvo.so", "");
  // The first target lies outside the usual runfiles layout and exists. The second is listed but
  // was never written, and a manifest entry alone is not enough for a key to resolve.
  TestSupport::writeNewFile(tree / "MANIFEST", "_main/zarvo/internal/libzarvo.so " + (tree / "real/libzarvo.so") +
                                                   "\nllvm-project/lld/lld " + (tree / "real/missing") + "\n");
  TestSupport::Outcome outcome = resolveInChild({{"RUNFILES_MANIFEST_FILE", tree / "MANIFEST"}}, tree.path,
                                                {"zarvo.lib_path", "vexa-zarvo.lld_path"});
  EXPECT_EQ(outcome.out, tree / "real/libzarvo.so" + "\n<none>\n");
}

TEST(BundledPaths, ExternalRowFallsBackBelowTheCurrentDirectory) {
  TempDir work;
  // The path is expected back exactly in this relative form, so it is only usable while the
  // current directory stays the same.
  std::string relative = "bazel-out/cfg/bin/external/+http_archive+nvptxcompiler_aarch64/libNVPTX.so";
  TestSupport::writeNewFile(work / relative, "");
  // Also a non-external row's file in the same place: it has no fallback.
  TestSupport::writeNewFile(work / "bazel-out/cfg/bin/external/+http_archive+llvm-project/lld/lld", "");
  // With no variables passed, the child has no runfiles source in its environment, which leaves
  // the current directory as the place to look.
  TestSupport::Outcome outcome = resolveInChild({}, work.path, {"vexa-zarvo.nvptx_path", "vexa-zarvo.lld_path"});
  EXPECT_EQ(outcome.out, relative + "\n<none>\n");
}

// isZarvoInstalled: the table first, then "zarvo.package_root".
TEST(ZarvoInstalled, Scenarios) {
  TempDir dir;
  // This is the place the table names for the library, below _main. A package root is searched at
  // lib/libzarvo.so instead, so the same "tree" directory serves both as a hit for the table and
  // as a package root without the library.
  TestSupport::writeNewFile(dir / "tree/_main/zarvo/internal/libzarvo.so", "");
  TestSupport::writeNewFile(dir / "root/lib/libzarvo.so", "");
  TestSupport::writeNewFile(dir / "bad/vorlant.cfg", "broken line\n");
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, std::optional<std::string>>> env;
    // Having no package root configured counts as installed. The answer is false when a configured
    // root lacks the library or when the configuration cannot be loaded.
    bool installed;
    std::string err;
  } cases[] = {
      {"found through the table", {{"TEST_SRCDIR", dir / "tree"}}, true, ""},
      {"no package root configured", {}, true, ""},
      {"package root with the library", {{"VORLANT_ZARVO_PACKAGE_ROOT", dir / "root"}}, true, ""},
      {"package root without it",
       {{"VORLANT_ZARVO_PACKAGE_ROOT", dir / "tree"}},
       false,
       "isZarvoInstalled: zarvo.package_root resolved to " + (dir / "tree") + " but " + (dir / "tree/lib/libzarvo.so") +
           " does not exist\n"},
      {"configuration fails to load", {{"VORLANT_HOME", dir / "bad"}}, false, ""},
  };
  for (const Case &c : cases) {
    TestSupport::Outcome outcome = TestSupport::runInChild([&] {
      // Each row starts from these variables unset and a VORLANT_HOME that the test never creates,
      // so no configuration of the user running the test is read.
      for (const char *name : {"RUNFILES_MANIFEST_FILE", "RUNFILES_DIR", "TEST_SRCDIR", "VORLANT_ZARVO_PACKAGE_ROOT"})
        ::unsetenv(name);
      ::setenv("VORLANT_HOME", (dir / "empty-home").c_str(), 1);
      // The row's values come after the defaults, so the row that names "bad" can replace
      // VORLANT_HOME. Rows must give a value for each variable, since it is dereferenced without a
      // test.
      for (const auto &[name, value] : c.env)
        ::setenv(name, value->c_str(), 1);
      // The codes 10 and 11 keep both answers apart from the usual 0 and 1, so a child that ends
      // early is not taken for a result.
      return isZarvoInstalled() ? 10 : 11;
    });
    EXPECT_EQ(outcome.exitCode, c.installed ? 10 : 11) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
  }
}

} // namespace

//===- test/context/DemoTest.cpp - xelrt-demo as a host runs it -----------===//
//
// xelrt-demo runs as a child process with an argument vector: it prints a
// tensor under the context's debug-print options, dumps it with --dump-dir,
// and leaves a profile when VORLANT_PROFILE_FILENAME is set.
//
//===----------------------------------------------------------------------===//
#include "test/support/TestSupport.h"
#include "test/support/ZarvoReader.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/Program.h"

#include <gtest/gtest.h>

#include <cstring>

using TestSupport::Outcome;
using TestSupport::TempDir;
using namespace ZarvoTest;

namespace {

// Runs the demo program in a child process and judges it from outside, by its exit code, its two
// output streams and the files it leaves. Each test makes fresh temporary directories, builds the
// child's environment from them and passes the arguments; the full run then reads back the dump
// and the profile trace. The other tests cover a run without either output, dump paths that can't
// be written, and a flag without its value. Exit codes are 0 for success, 1 for a missing dump and
// 2 for wrong usage.
std::vector<std::string> demoEnvironment(const TempDir &home, const std::string &profile) {
  std::vector<std::string> env = {"VORLANT_HOME=" + home.path, "VORLANT_TELEMETRY_ENABLED=0",
                                  "VORLANT_CRASH_REPORTING_ENABLED=0"};
  // getenv gives null for an unset variable, and a string must not be built from null.
  if (const char *path = std::getenv("PATH"))
    env.push_back(std::string("PATH=") + path);
  // An empty name leaves the variable out altogether instead of setting it to an empty value.
  if (!profile.empty())
    env.push_back("VORLANT_PROFILE_FILENAME=" + profile);
  return env;
}

TEST(Demo, PrintsDumpsAndLeavesAProfile) {
  TempDir home, out;
  // The profile is a base name without extension; the trace is read back below from the same name
  // with ".time-trace" added.
  std::string dumps = out / "dumps", profile = out / "demo";
  Outcome outcome = TestSupport::runProgram(XELRT_DEMO_PATH, {"--dump-dir", dumps}, demoEnvironment(home, profile));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("logits = tensor<2x3xf32> [5.000e-01, -1.250e+00, 3.000e+00, 1.000e-03, 4.200e+01, "
                             "-0.000e+00]\n"),
            std::string::npos)
      << outcome.out;
  // The same six values in the second print style: fixed point with four decimals, so 1.000e-03
  // becomes 0.0010. Negative zero keeps its sign in both styles.
  EXPECT_NE(outcome.out.find("logits = tensor([[0.5000, -1.2500, 3.0000],\n[0.0010, 42.0000, -0.0000]], "
                             "dtype=f32, shape=[2,3])\n"),
            std::string::npos);
  EXPECT_NE(outcome.out.find("\ndone\n"), std::string::npos);

  std::string dumpPath = dumps + "/demo_logits.zarvo";
  // 24 bytes are the 2 x 3 elements at four bytes each.
  EXPECT_NE(outcome.err.find("Writing debug binary tensor 2x3xf32 of 24 bytes to '" + dumpPath + "'\n"),
            std::string::npos)
      << outcome.err;
  ZarvoFile file = readZarvo(dumpPath);
  EXPECT_EQ(file.magic, 0x932B2B7A6F765193ull);
  EXPECT_EQ(file.version, 1u);
  EXPECT_EQ(file.name, "demo_logits");
  EXPECT_EQ(file.elementType, 81);
  EXPECT_EQ(file.dims, (std::vector<int32_t>{2, 3}));
  float expected[6] = {0.5f, -1.25f, 3.0f, 1e-3f, 42.0f, -0.0f};
  // Comparing bytes instead of floats also catches a lost sign on the last element, since -0.0f ==
  // 0.0f holds.
  EXPECT_EQ(file.data, std::string(reinterpret_cast<const char *>(expected), sizeof expected));

  std::string trace = TestSupport::readWholeFile(profile + ".time-trace");
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(trace);
  ASSERT_TRUE(bool(parsed)) << llvm::toString(parsed.takeError());
  int tasks = 0, samples = 0;
  for (const llvm::json::Value &value : *parsed->getAsObject()->getArray("traceEvents")) {
    const llvm::json::Object &event = *value.getAsObject();
    // Adds one for each complete event ("X") named "task"; the next line does the same for counter
    // events ("C").
    tasks += *event.getString("name") == "task" && *event.getString("ph") == "X";
    samples += *event.getString("name") == "queued tasks" && *event.getString("ph") == "C";
  }
  EXPECT_GT(tasks, 0);
  // The trace must hold one queue-length sample for each task, so neither kind may be dropped
  // alone.
  EXPECT_EQ(samples, tasks);
  EXPECT_EQ(*(*parsed->getAsObject()->getObject("tensorInfo")->getArray("inputShapes"))[0].getAsString(), "2x3xf32");

  // A trace viewer's loader is a plain JSON parser: Python's, when present.
  if (llvm::ErrorOr<std::string> python = llvm::sys::findProgramByName("python3")) {
    // json.load raises on malformed input, which makes Python exit with a nonzero code.
    Outcome loaded =
        TestSupport::runProgram(*python,
                                {"-c", "import json,sys; d=json.load(open(sys.argv[1])); print(len(d['traceEvents']))",
                                 profile + ".time-trace"},
                                demoEnvironment(home, ""));
    EXPECT_EQ(loaded.exitCode, 0) << loaded.err;
  }
}

TEST(Demo, WithoutADumpDirectoryOrProfileWritesNoFiles) {
  TempDir home, out;
  Outcome outcome = TestSupport::runProgram(XELRT_DEMO_PATH, {}, demoEnvironment(home, ""));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // These two texts announce a dump and a profile, so neither may appear when neither was
  // requested.
  EXPECT_EQ(outcome.out.find("dumped as"), std::string::npos);
  EXPECT_EQ(outcome.err.find("PROFILE:"), std::string::npos);
}

// The library keeps a failed dump from compiled code; the demo checks the
// file it expected and fails when it is not there, whatever stood in the way.
TEST(Demo, ADumpThatCouldNotBeWrittenIsAFailure) {
  TempDir home, out;
  std::string file = out / "a-file", dangling = out / "dangling";
  TestSupport::writeNewFile(file, "not a directory\n");
  // create_link returns an error code that is false on success. The link's target doesn't exist,
  // so the name is taken but leads nowhere.
  ASSERT_FALSE(llvm::sys::fs::create_link(out / "nowhere/at/all", dangling));
  // Three different obstacles: a regular file where the directory should be, a path below that
  // file, and a dangling link.
  for (const std::string &dumps : {file, file + "/below", dangling}) {
    Outcome outcome = TestSupport::runProgram(XELRT_DEMO_PATH, {"--dump-dir", dumps}, demoEnvironment(home, ""));
    EXPECT_EQ(outcome.exitCode, 1) << dumps << "\n" << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.find("dumped as"), std::string::npos) << outcome.out;
    // The closing "done" line must be missing too, so a failed dump can't look like a finished
    // run.
    EXPECT_EQ(outcome.out.find("\ndone\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("xelrt-demo: the tensor dump was not written to " + dumps + "/demo_logits.zarvo\n"),
              std::string::npos)
        << outcome.err;
  }
  // After all three attempts the regular file must still have its original contents, neither
  // replaced nor overwritten.
  EXPECT_EQ(TestSupport::readWholeFile(file), "not a directory\n");
}

TEST(Demo, ADumpDirectoryFlagNeedsADirectory) {
  TempDir home;
  Outcome outcome = TestSupport::runProgram(XELRT_DEMO_PATH, {"--dump-dir"}, demoEnvironment(home, ""));
  EXPECT_EQ(outcome.exitCode, 2);
  // An exact match, so the usage line must be the only thing on standard error.
  EXPECT_EQ(outcome.err, "usage: xelrt-demo [--dump-dir DIR]\n");
}

} // namespace

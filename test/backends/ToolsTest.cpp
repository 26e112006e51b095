//===- test/backends/ToolsTest.cpp - xelrt-info targets, xelrt-demo -------===//
#include "tools/xelrt-demo/HostCompileDemo.h"
#include "tools/xelrt-demo/NVPTXCompileDemo.h"
#include "tools/xelrt-info/TargetsCommand.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

// Calls the tools' entry functions in-process, with a string stream as their output, and checks
// return codes and text. Across these tests 0 covers success and a skipped demo, 1 a failed demo
// and 2 refused arguments. This helper cuts a long report down to the lines with one prefix, in
// their original order, so a single vector comparison checks content, order and count.
std::vector<std::string> linesStartingWith(llvm::StringRef text, llvm::StringRef prefix) {
  std::vector<std::string> lines;
  llvm::SmallVector<llvm::StringRef> all;
  text.split(all, '\n');
  for (llvm::StringRef line : all)
    if (line.starts_with(prefix))
      lines.push_back(line.str());
  return lines;
}

TEST(TargetsCommand, ListsBackEndsTraitsAndPlugIns) {
  // Before anything opens the plug-in list.
  setenv("VORLANT_COMPILER_PLUGINS", PLUGIN_ALPHA, 1);
  std::string text;
  llvm::raw_string_ostream out(text);
  ASSERT_EQ(runTargetsCommand({}, out), 0);

  // The two lists differ in order: host comes last among the back ends but first among the traits.
  EXPECT_EQ(linesStartingWith(text, "backend: "),
            (std::vector<std::string>{"backend: amdgpu", "backend: metal", "backend: nvptx", "backend: plugin",
                                      "backend: host"}));
  EXPECT_EQ(
      linesStartingWith(text, "traits: "),
      (std::vector<std::string>{"traits: host", "traits: amdgpu", "traits: metal", "traits: nvptx", "traits: plugin"}));
  // These lines follow the order of the traits, so the last belongs to plugin and shows the
  // architecture that the loaded plug-in adds.
  EXPECT_EQ(linesStartingWith(text, "  accepts: "),
            (std::vector<std::string>{"  accepts: arm, armeb, aarch64, aarch64_be, aarch64_32, i386, x86_64",
                                      "  accepts: amdgcn", "  accepts: air64-*", "  accepts: nvptx, nvptx64",
                                      "  accepts: riscv64 (alpha)"}));
  // The shortened prefix would also match a line starting with "plugin-libraries", so the
  // comparison demands exactly one line of either form.
  EXPECT_EQ(linesStartingWith(text, "plugin-librar"),
            (std::vector<std::string>{std::string("plugin-library: ") + PLUGIN_ALPHA}));
  EXPECT_NE(text.find("  NVIDIA (CUDA):\n    sm_52           Maxwell (GTX 970)\n"), std::string::npos) << text;
  // Back ends come first, then traits, then plug-in libraries.
  EXPECT_LT(text.find("backend: host"), text.find("traits: host"));
  // find answers npos, the largest value, for missing text, so these order checks lean on the list
  // comparisons above to show that both texts are present.
  EXPECT_LT(text.find("traits: plugin"), text.find("plugin-library: "));
}

TEST(TargetsCommand, RefusesArguments) {
  std::string text;
  llvm::raw_string_ostream out(text);
  llvm::StringRef args[] = {"--verbose"};
  // The code 2 sets a usage error apart from the 1 that a failing demo returns below.
  EXPECT_EQ(runTargetsCommand(args, out), 2);
}

TEST(HostCompileDemo, CompilesLinksAndRuns) {
  std::string text;
  llvm::raw_string_ostream out(text);
  ASSERT_EQ(runHostCompileDemo(out), 0) << text;
  EXPECT_NE(text.find("with the 'host' back end"), std::string::npos) << text;
  EXPECT_NE(text.find("Object sum.vexa0: "), std::string::npos) << text;
  // 1 + 4 + 9 + ... + 100 = 10 * 11 * 21 / 6 = 385.
  EXPECT_NE(text.find("sum of squares 1..10 = 385\n"), std::string::npos) << text;
}

TEST(NVPTXCompileDemo, CompilesAKernelToACubin) {
  const char *ptxas = "/usr/local/cuda/bin/ptxas";
  // Without an executable ptxas the test is skipped, not failed, so it can run on machines that
  // lack the toolkit.
  if (::access(ptxas, X_OK) != 0)
    GTEST_SKIP() << "no ptxas at " << ptxas << " (the CUDA toolkit is not installed here)";
  std::string text;
  llvm::raw_string_ostream out(text);
  ASSERT_EQ(runNVPTXCompileDemo(out, ptxas), 0) << text;
  // The prefix stops just before the cubin's size and the suffix check resumes after it, so the
  // byte count may change freely.
  EXPECT_TRUE(
      llvm::StringRef(text).starts_with("Kernel xelrt_scale compiled by /usr/local/cuda/bin/ptxas to a cubin of "))
      << text;
  EXPECT_TRUE(llvm::StringRef(text).ends_with(" bytes for sm_80\n")) << text;
}

TEST(NVPTXCompileDemo, SaysWhyItSkippedOrFailed) {
  std::string text;
  llvm::raw_string_ostream out(text);
  // An empty path counts as no compiler configured and returns 0, while a path that leads nowhere
  // is an error and returns 1.
  EXPECT_EQ(runNVPTXCompileDemo(out, ""), 0);
  EXPECT_EQ(text, "skipped: no ptxas (set VORLANT_NVPTX_COMPILER_PATH or install the CUDA toolkit at "
                  "/usr/local/cuda/bin/ptxas)\n");
  // The stream appends to text, so without this the second comparison would also see the first
  // message.
  text.clear();
  EXPECT_EQ(runNVPTXCompileDemo(out, "/nonexistent/ptxas"), 1);
  EXPECT_EQ(text, "error: VORLANT_NVPTX_COMPILER_PATH points to '/nonexistent/ptxas' which does not exist or is not a "
                  "file\n");
}

} // namespace

//===- test/runtime/cinterface/BinaryIDTest.cpp - The library's build identifier --===//
//
// The id is checked against what readelf reads from the library file, and
// the suffix against xxHash's own canonical form of the digest.
//
//===----------------------------------------------------------------------===//
#include "runtime/BinaryID.h"
#include "runtime/CInterface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

extern char **environ;

namespace {

/// The path of the loaded libXELRT.so.
std::string libraryPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void *>(&XEL_RT_TEST), &info) || !info.dli_fname)
    return {};
  return info.dli_fname;
}

/// Runs \p argv (no shell) and returns its standard output; fails the test
/// when it cannot be run or does not exit with 0.
std::string runAndCapture(std::vector<std::string> argv) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  std::vector<char *> args;
  for (std::string &arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
      output.append(buffer, size_t(n));
  }
  close(pipeFds[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << argv[0];
    return {};
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed";
  return output;
}

std::string buildIDFromReadelf() {
  std::string path = libraryPath();
  EXPECT_FALSE(path.empty());
  std::string notes = runAndCapture({"readelf", "-n", path});
  std::smatch match;
  static const std::regex buildID("Build ID: ([0-9a-f]+)");
  EXPECT_TRUE(std::regex_search(notes, match, buildID)) << notes;
  return match.size() > 1 ? match[1].str() : std::string();
}

/// The suffix expected for \p value: xxHash's canonical form is big-endian
/// (high half first), the id's is the low half then the high half, each
/// little-endian: the same 16 bytes reversed.
std::string expectedSuffix(const std::string &value) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(value.data(), value.size()));
  static const char Hex[] = "0123456789abcdef";
  std::string text = "-";
  for (int i = 15; i >= 0; --i) {
    text += Hex[canonical.digest[i] >> 4];
    text += Hex[canonical.digest[i] & 15];
  }
  return text;
}

class BinaryIDTest : public ::testing::Test {
protected:
  void SetUp() override { unsetenv("VORLANT_NVPTX_COMPILER_PATH"); }
  void TearDown() override { unsetenv("VORLANT_NVPTX_COMPILER_PATH"); }
};

TEST_F(BinaryIDTest, IsTheBuildIDReadelfShows) {
  std::string expected = buildIDFromReadelf();
  ASSERT_EQ(expected.size(), 40u) << "the library is linked with a SHA-1 build id";
  EXPECT_EQ(Q::XELRT::getXELRTBinaryID(), expected);
}

TEST_F(BinaryIDTest, FollowsTheExternalCompilerPath) {
  std::string buildID = buildIDFromReadelf();
  for (std::string value : {"/usr/local/cuda/bin/ptxas", "/opt/ptxas", ""}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(setenv("VORLANT_NVPTX_COMPILER_PATH", value.c_str(), 1), 0);
    std::string id = Q::XELRT::getXELRTBinaryID();
    EXPECT_EQ(id, buildID + expectedSuffix(value));
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{40}-[0-9a-f]{32}"))) << id;
  }
  EXPECT_NE(expectedSuffix("/opt/ptxas"), expectedSuffix("/opt/ptxas2"));
  unsetenv("VORLANT_NVPTX_COMPILER_PATH");
  EXPECT_EQ(Q::XELRT::getXELRTBinaryID(), buildID);
}

} // namespace

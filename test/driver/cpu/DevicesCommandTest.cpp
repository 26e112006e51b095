//===- test/driver/cpu/DevicesCommandTest.cpp - xelrt-info devices as a user runs it -===//
//
// The real program, started with an argument vector. The CPU's memory is
// checked against /proc/meminfo, not against the library's own answer.
//
//===----------------------------------------------------------------------===//
#include "runtime/Support.h"
#include "test/driver/cpu/MemTotal.h"
#include "test/support/TestSupport.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using TestSupport::Outcome;

using Q::Testing::memTotalFromProc;

namespace {

// Runs the real xelrt-info program and checks the exit code, output and error text of its devices
// command. Each test hands an argument vector to xelrtInfo, which starts the program with a fresh
// temporary directory as VORLANT_HOME and with telemetry and crash reporting off, so no run
// depends on another's home. The Outcome's output is then cut by linesOf, and device lines are
// matched against DeviceLine. The temporary directory is a local, so it stays until runProgram has
// returned.
Outcome xelrtInfo(std::vector<std::string> args) {
  TestSupport::TempDir home;
  return TestSupport::runProgram(
      XELRT_INFO_PATH, args,
      {"VORLANT_HOME=" + home.path, "VORLANT_TELEMETRY_ENABLED=0", "VORLANT_CRASH_REPORTING_ENABLED=0"});
}

// Empty lines are dropped, so the final newline adds no element: "a\n\nb\n" gives two lines. The
// pieces are views into the text and are copied into strings before returning.
std::vector<std::string> linesOf(const std::string &text) {
  llvm::SmallVector<llvm::StringRef, 8> pieces;
  llvm::StringRef(text).split(pieces, '\n', -1, /*KeepEmpty=*/false);
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

// Groups 1 to 7 are API, id, name, architecture, total memory, free memory and driver. Only the
// driver may contain spaces, since it can be a whole sentence.
const std::regex
    DeviceLine(R"(^(\w+)\[(\d+)\]  name: (\S+)  arch: (\S+)  memory: (\S+) total, (\S+) free  driver: (.+)$)");

// Needs a machine on which neither GPU library can be loaded; with a real driver installed the
// last two lines would differ.
TEST(XelrtInfoDevices, TheCpuAndWhyThereAreNoGpus) {
  Outcome outcome = xelrtInfo({"devices"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> lines = linesOf(outcome.out);
  ASSERT_EQ(lines.size(), 3u) << outcome.out;

  std::smatch cpu;
  ASSERT_TRUE(std::regex_match(lines[0], cpu, DeviceLine)) << lines[0];
  EXPECT_EQ(cpu[1], "cpu");
  EXPECT_EQ(cpu[2], "0");
  EXPECT_EQ(cpu[3], "cpu");
  // Both sides go through formatByteSize, so rounding cannot make them differ. Free memory changes
  // between two readings and is left unchecked.
  EXPECT_EQ(cpu[5], Q::formatByteSize(memTotalFromProc()));
  EXPECT_EQ(cpu[7], "0.0.0");

  EXPECT_EQ(lines[1], "cuda: no devices (Failed to open library \"libnvidia-ml.so.1\")");
  // Finding the prefix at position 0 means "starts with"; whatever follows the library name is not
  // compared.
  EXPECT_EQ(lines[2].rfind("hip: no devices (Failed to open library \"libamdhip64.so\"", 0), 0u) << lines[2];
}

TEST(XelrtInfoDevices, VirtualDevicesStandInForTheGpus) {
  // The option's value may be a separate argument or follow an equals sign, with the same result.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"devices", "--virtual", "hip:gfx942:2"}, {"devices", "--virtual=hip:gfx942:2"}}) {
    Outcome outcome = xelrtInfo(args);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    std::vector<std::string> lines = linesOf(outcome.out);
    ASSERT_EQ(lines.size(), 3u) << outcome.out;
    EXPECT_EQ(lines[0].rfind("cpu[0]  name: cpu  ", 0), 0u) << lines[0];
    for (int id = 0; id < 2; ++id) {
      std::smatch gpu;
      ASSERT_TRUE(std::regex_match(lines[1 + id], gpu, DeviceLine)) << lines[1 + id];
      EXPECT_EQ(gpu[1], "hip");
      EXPECT_EQ(gpu[2], std::to_string(id));
      EXPECT_EQ(gpu[3], "VirtualGPU-" + std::to_string(id));
      EXPECT_EQ(gpu[4], "gfx942");
      EXPECT_EQ(gpu[5], "192GB");
      EXPECT_EQ(gpu[6], "192GB");
      EXPECT_EQ(gpu[7], "unavailable (HIPCompilationDevice does not have access to HIP driver in compile-only mode)");
    }
  }
}

TEST(XelrtInfoDevices, AnUnusableVirtualApiIsOneLineNotAFailure) {
  Outcome outcome = xelrtInfo({"devices", "--virtual", "metal:apple-m3:1"});
  EXPECT_EQ(outcome.exitCode, 0);
  std::vector<std::string> lines = linesOf(outcome.out);
  ASSERT_EQ(lines.size(), 2u) << outcome.out;
  EXPECT_EQ(lines[1], "gpu[0]: Metal virtual device mode not yet implemented. Only CUDA is currently supported in "
                      "compile-only mode.");
}

TEST(XelrtInfoDevices, BadArgumentsAndHelp) {
  // In turn: no count, a count of zero, an empty architecture, an option without its value, and a
  // stray argument.
  for (std::vector<std::string> args : {std::vector<std::string>{"devices", "--virtual", "hip:gfx942"},
                                        {"devices", "--virtual", "hip:gfx942:0"},
                                        {"devices", "--virtual", "hip::2"},
                                        {"devices", "--virtual"},
                                        {"devices", "extra"}}) {
    Outcome outcome = xelrtInfo(args);
    EXPECT_EQ(outcome.exitCode, 2) << args.back();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("xelrt-info devices: ", 0), 0u) << outcome.err;
  }
  Outcome help = xelrtInfo({"devices", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--virtual API:ARCH:COUNT"), std::string::npos);
  Outcome list = xelrtInfo({"--help"});
  EXPECT_NE(list.out.find("  devices   "), std::string::npos);
}

} // namespace

//===- test/init/TelemetryIdsTest.cpp - Machine and session identifiers ----===//
//
// The identifiers are computed once per process: scenarios that compare two
// processes run in forked children of a parent that never computes them.
//
//===----------------------------------------------------------------------===//
#include "init/TelemetryIds.h"
#include "test/support/TestSupport.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/BLAKE3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using namespace Q;
using TestSupport::TempDir;

namespace {

/// System files report sizes that are not their contents' length; one that
/// went away (a process that ended) reads as empty.
std::string readSystemFile(const std::string &path) {
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> buffer = llvm::MemoryBuffer::getFileAsStream(path);
  return buffer ? (*buffer)->getBuffer().str() : std::string();
}

bool isUrlSafeBase64(llvm::StringRef text) {
  return llvm::all_of(text, [](char c) { return llvm::isAlnum(c) || c == '-' || c == '_'; });
}

/// The identifiers a fresh process computes, as "machine session".
std::pair<std::string, std::string> identifiersOfAChild() {
  TestSupport::Outcome outcome = TestSupport::runInChild([] {
    const TelemetryIds &ids = getTelemetryIds();
    llvm::outs() << ids.machineId << " " << ids.sessionId;
    return 0;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  auto [machine, session] = llvm::StringRef(outcome.out).split(' ');
  return {machine.str(), session.str()};
}

TEST(TelemetryIds, TwoProcessesShareTheMachineAndNotTheSession) {
  auto [machine1, session1] = identifiersOfAChild();
  auto [machine2, session2] = identifiersOfAChild();
  EXPECT_EQ(machine1, machine2);
  EXPECT_NE(session1, session2);
  for (const std::string &id : {machine1, session1, session2}) {
    EXPECT_EQ(id.size(), 43u) << id;
    EXPECT_TRUE(isUrlSafeBase64(id)) << id;
  }
}

// The machine identifier is the BLAKE3 digest of the sorted, upper-case
// hardware addresses of the machine's interfaces, as the independent b3sum
// program computes it.
TEST(TelemetryIds, TheMachineIdentifierIsTheDigestOfTheSortedAddresses) {
  std::vector<std::string> addresses;
  std::error_code error;
  for (llvm::sys::fs::directory_iterator it("/sys/class/net", error), end; it != end && !error; it.increment(error)) {
    std::string address = llvm::StringRef(readSystemFile(it->path() + "/address")).trim().upper();
    // The identifier hashes six-byte link-layer addresses.
    if (address.size() == 17)
      addresses.push_back(address);
  }
  ASSERT_FALSE(addresses.empty());
  std::sort(addresses.begin(), addresses.end());

  TempDir dir;
  std::string input = dir / "addresses";
  TestSupport::writeNewFile(input, llvm::join(addresses, ""));
  llvm::ErrorOr<std::string> b3sum = llvm::sys::findProgramByName("b3sum");
  ASSERT_TRUE(b3sum) << "b3sum is installed by scripts/setup.sh";
  TestSupport::Outcome outcome = TestSupport::runProgram(*b3sum, {"--no-names", input}, {});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  std::string digest;
  ASSERT_TRUE(llvm::tryGetFromHex(llvm::StringRef(outcome.out).trim(), digest)) << outcome.out;
  ASSERT_EQ(digest.size(), 32u);

  EXPECT_EQ(identifiersOfAChild().first, encodeBase64Url(digest.data(), digest.size()));
  EXPECT_EQ(getHardwareAddresses().size(), addresses.size()) << llvm::join(getHardwareAddresses(), " ");
}

TEST(TelemetryIds, TheMachineIdentifierIgnoresTheInterfaceOrder) {
  std::array<uint8_t, 32> random{};
  random[0] = 1;
  TelemetryIds forward = computeTelemetryIds({"0A:1B:2C:3D:4E:5F", "00:00:00:00:00:00", "FF:00:00:00:00:01"}, random);
  TelemetryIds backward = computeTelemetryIds({"FF:00:00:00:00:01", "0A:1B:2C:3D:4E:5F", "00:00:00:00:00:00"}, random);
  EXPECT_EQ(forward.machineId, backward.machineId);
  EXPECT_EQ(forward.sessionId, backward.sessionId);

  // The session digest continues the machine's hasher with the random bytes.
  llvm::BLAKE3 hasher;
  for (const char *address : {"00:00:00:00:00:00", "0A:1B:2C:3D:4E:5F", "FF:00:00:00:00:01"})
    hasher.update(llvm::StringRef(address));
  hasher.update(random);
  llvm::BLAKE3Result<> session = hasher.final();
  EXPECT_EQ(forward.sessionId, encodeBase64Url(session.data(), session.size()));

  random[0] = 2;
  TelemetryIds otherSession = computeTelemetryIds({"00:00:00:00:00:00"}, random);
  EXPECT_NE(otherSession.sessionId, computeTelemetryIds({"00:00:00:00:00:00"}, {}).sessionId);
  EXPECT_EQ(otherSession.machineId, computeTelemetryIds({"00:00:00:00:00:00"}, {}).machineId);
}

TEST(TelemetryIds, AMachineWithoutInterfacesHashesEmptyInput) {
  llvm::BLAKE3Result<> empty = llvm::BLAKE3::hash({});
  EXPECT_EQ(computeTelemetryIds({}, std::array<uint8_t, 32>{}).machineId, encodeBase64Url(empty.data(), empty.size()));
  // BLAKE3 of nothing, in hexadecimal: af1349b9...
  EXPECT_EQ(llvm::toHex(empty, /*LowerCase=*/true).substr(0, 8), "af1349b9");
}

TEST(TelemetryIds, UrlSafeBase64DropsOnlyThePadding) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char *encoded;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x66}, "Zg"},
      {{0x66, 0x6f}, "Zm8"},
      {{0x66, 0x6f, 0x6f}, "Zm9v"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
      {{0xfb, 0xef}, "--8"},
      {{0x3f, 0xff}, "P_8"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(encodeBase64Url(c.bytes.data(), c.bytes.size()), c.encoded);
  std::array<uint8_t, 32> bytes;
  bytes.fill(0xff);
  std::string encoded = encodeBase64Url(bytes.data(), bytes.size());
  EXPECT_EQ(encoded.size(), 43u);
  EXPECT_EQ(encoded, std::string(42, '_') + "8");
}

} // namespace

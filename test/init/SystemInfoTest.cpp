//===- test/init/SystemInfoTest.cpp - The host description -----------------===//
//
// The file-reading queries run on fixture trees (a root holding "proc",
// "etc" and "sys"); the host queries are checked against LLVM's own tools
// and the host's feature table.
//
//===----------------------------------------------------------------------===//
#include "init/SystemInfo.h"
#include "test/support/TestSupport.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/TargetParser/Host.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Q;
using TestSupport::TempDir;

namespace {

/// A fixture root with the given files (path below the root, content).
struct FixtureRoot {
  // The member dir is constructed before this body runs, although it is declared further down, so
  // the root exists when the files are written. Parent directories such as proc/self need no
  // separate step.
  explicit FixtureRoot(std::initializer_list<std::pair<const char *, std::string>> files) {
    for (const auto &[path, text] : files)
      TestSupport::writeNewFile(dir / path, text);
  }
  // The reference points into dir, so the fixture must outlive its use. The tests keep each
  // fixture in a named local for that reason.
  llvm::StringRef root() const { return dir.path; }
  TempDir dir;
};

// An unexpected success turns into text such as "ok: cpuinfo", so the comparison fails with a
// readable message and errorText is not asked of a successful result.
std::string errorOf(const char *what, const Result<std::string> &result) {
  return result.ok() ? std::string("ok: ") + what : result.errorText();
}

// The path has no leading slash because it is joined to a fixture root, and it ends in one so that
// "index0/" can follow directly.
constexpr char Cache[] = "sys/devices/system/cpu/cpu0/cache/";

TEST(SystemInfo, CPUModelNamesAreSortedUniqueAndOptional) {
  // This cpuinfo has no "model name" line, as on many ARM machines. That is a success without a
  // name and not an error.
  FixtureRoot arm({{"proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n\n"
                                    "processor\t: 1\nBogoMIPS\t: 50.00\n"}});
  Result<std::string> none = getCPUModelName(arm.root());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), "");

  // The trace: "Zeta 9" is found twice and kept once, "Alpha 1 " loses its trailing space, and
  // "model names" is a different key. The last line has no colon and adds an empty name, which
  // sorts first, hence the leading comma in the joined text.
  FixtureRoot mixed({{"proc/cpuinfo", "model name\t: Zeta 9\nmodel name : Alpha 1 \nmodel name\t: Zeta 9\n"
                                      "model names\t: not this\nmodel name\n"}});
  Result<std::string> names = getCPUModelName(mixed.root());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), ", Alpha 1, Zeta 9") << "a key without a value collects the empty text";

  FixtureRoot empty({});
  // Messages name the system path /proc/cpuinfo even when the file was looked for below another
  // root.
  EXPECT_EQ(errorOf("cpuinfo", getCPUModelName(empty.root())), "Can't open /proc/cpuinfo: No such file or directory");
}

TEST(SystemInfo, OSReleaseNamesLoseOnlyMatchingQuotes) {
  struct Case {
    const char *line;
    const char *name;
  };
  // Quotes are removed only as a pair of the same kind, after the blanks around the value have
  // gone. A lone quote is not a pair with itself, so it stays in the name, as does a double quote
  // closed by a single one.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Debian", "Debian"},
      {"PRETTY_NAME='Ubuntu 24.04'", "Ubuntu 24.04"},
      {"  PRETTY_NAME = \"Spaced\"  ", "Spaced"},
      {"PRETTY_NAME=\"Unbalanced", "\"Unbalanced"},
      {"PRETTY_NAME=\"Mixed'", "\"Mixed'"},
      {"PRETTY_NAME=\"\"", ""},
      {"PRETTY_NAME=\"", "\""},
      {"PRETTY_NAME=", ""},
  };
  for (const Case &c : cases) {
    // The line under test stands between two others: NAME must not be taken for PRETTY_NAME, and
    // the first PRETTY_NAME wins over the second.
    FixtureRoot root({{"etc/os-release", std::string("NAME=\"Other\"\n") + c.line + "\nPRETTY_NAME=\"Second\"\n"}});
    Result<std::string> name = getOSPrettyName(root.root());
    ASSERT_TRUE(name.ok()) << c.line;
    EXPECT_EQ(name.value(), c.name) << c.line;
  }
  // PRETTY_NAMES only begins with the wanted key, so the field counts as missing. This error
  // differs from the one for a file that cannot be opened.
  FixtureRoot missing({{"etc/os-release", "NAME=Debian\nPRETTY_NAMES=x\n"}});
  EXPECT_EQ(errorOf("os-release", getOSPrettyName(missing.root())),
            "Failed to find PRETTY_NAME field in /etc/os-release.");
  FixtureRoot none({});
  EXPECT_EQ(errorOf("os-release", getOSPrettyName(none.root())),
            "Can't open /etc/os-release: No such file or directory");
}

TEST(SystemInfo, TotalMemoryIsTheKilobyteCount) {
  // MemTotal is placed second so that it has to be found by its key. The result is the digits as
  // text, without the unit and without conversion to bytes.
  FixtureRoot root({{"proc/meminfo", "MemFree:        1000 kB\nMemTotal:       263812788 kB\n"}});
  Result<std::string> total = getTotalMemory(root.root());
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(total.value(), "263812788");
  FixtureRoot missing({{"proc/meminfo", "MemFree: 1 kB\n"}});
  EXPECT_EQ(errorOf("meminfo", getTotalMemory(missing.root())), "Failed to find MemTotal field in /proc/meminfo.");
  // Without an argument the query reads the running machine's own files, so only the form of the
  // answer can be checked.
  Result<std::string> real = getTotalMemory();
  ASSERT_TRUE(real.ok()) << real.errorText();
  uint64_t kilobytes = 0;
  // getAsInteger returns true when parsing fails, so EXPECT_FALSE here means that the whole text
  // is a decimal number.
  EXPECT_FALSE(llvm::StringRef(real.value()).getAsInteger(10, kilobytes)) << real.value();
  EXPECT_GT(kilobytes, 0u);
}

TEST(SystemInfo, AContainerIsAnyCgroupBelowTheRootOrADockerMount) {
  struct Case {
    const char *cgroup;
    const char *mountinfo; // null: no file
    bool contained;
  };
  // In the second row the cgroup path /user.slice settles the answer, and the absent mountinfo
  // does no harm. In the third, both cgroup lines name the root, so the mount below
  // /var/lib/docker/containers decides.
  const Case cases[] = {
      {"0::/\n", "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n", false},
      {"0::/user.slice\n", nullptr, true},
      {"12:cpu:/\n0::/\n", "1 0 0:1 /var/lib/docker/containers/abc/hostname /etc/hostname rw\n", true},
  };
  for (const Case &c : cases) {
    FixtureRoot root({{"proc/self/cgroup", c.cgroup}});
    if (c.mountinfo)
      TestSupport::writeNewFile(root.dir / "proc/self/mountinfo", c.mountinfo);
    Result<bool> contained = isRunningInContainer(root.root());
    ASSERT_TRUE(contained.ok()) << c.cgroup << contained.errorText();
    EXPECT_EQ(contained.value(), c.contained) << c.cgroup;
  }
  // With the cgroup at the root the mounts have to be consulted, so a missing mountinfo is an
  // error here and not a plain "no".
  FixtureRoot noMounts({{"proc/self/cgroup", "0::/\n"}});
  Result<bool> failed = isRunningInContainer(noMounts.root());
  ASSERT_FALSE(failed.ok());
  EXPECT_STREQ(failed.errorText(), "Can't open /proc/self/mountinfo: No such file or directory");
}

/// A cache tree: each index is {level, type, size}.
void writeCacheTree(const TempDir &dir, std::initializer_list<std::array<const char *, 3>> indices) {
  // Directories are numbered in list order, so an entry's position is the index number that
  // appears in error texts.
  int i = 0;
  for (const auto &[level, type, size] : indices) {
    std::string index = std::string(Cache) + "index" + std::to_string(i++) + "/";
    TestSupport::writeNewFile(dir / (index + "level"), level);
    TestSupport::writeNewFile(dir / (index + "type"), type);
    // A null size leaves the file out, which is how a cache without a stated size is described.
    if (size)
      TestSupport::writeNewFile(dir / (index + "size"), size);
  }
}

TEST(SystemInfo, CacheSizesComeFromDataAndUnifiedCachesInK) {
  FixtureRoot root({});
  writeCacheTree(root.dir, {{"1\n", "Data\n", "48K\n"},
                            {"1\n", "Instruction\n", "64K\n"},
                            {"2\n", "Unified\n", nullptr},
                            {"2\n", "Unified\n", "1024K\n"},
                            {"3\n", "Unified\n", "32768K\n"}});
  // Sizes are in bytes. Level 1 is 48 * 1024 = 49152, with the 64K instruction cache passed over.
  // The first level 2 entry has no size file, so the next one counts: 1024 * 1024 = 1048576. Level
  // 3 is 32768 * 1024 = 33554432, and level 4, which is not described, gives 0.
  const uint64_t expected[] = {49152, 1048576, 33554432, 0};
  for (unsigned level = 1; level <= 4; ++level) {
    Result<uint64_t> size = getCPUCacheSize(level, root.root());
    ASSERT_TRUE(size.ok()) << level << ": " << size.errorText();
    EXPECT_EQ(size.value(), expected[level - 1]) << level;
  }

  // A machine that describes no caches at all gives 0 for each level, not an error.
  FixtureRoot noCache({});
  for (unsigned level = 1; level <= 4; ++level) {
    Result<uint64_t> size = getCPUCacheSize(level, noCache.root());
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size.value(), 0u);
  }
}

TEST(SystemInfo, BadCacheDescriptionsFailWithTheirText) {
  struct Case {
    std::array<const char *, 3> index;
    const char *error;
  };
  // A size must be an unsigned number followed by K: "8M" has the wrong unit, "K" has no digits
  // and "-4K" has a sign. The long level still means 1 as a number, but it fails on its length
  // before it is parsed.
  const Case cases[] = {
      {{"1", "Data", "8M"}, "Cache size at index 0 is not specified in K"},
      {{"1", "Unified", "K"}, "Could not parse cache index 0 size"},
      {{"1", "Data", "-4K"}, "Could not parse cache index 0 size"},
      {{"one", "Data", "8K"}, "Could not parse cache index 0 level"},
      {{"00000000000000000000000000000001", "Data", "8K"},
       "File for cache index 0 level too large to read into fixed-size buffer"},
  };
  for (const Case &c : cases) {
    FixtureRoot root({});
    writeCacheTree(root.dir, {c.index});
    Result<uint64_t> size = getCPUCacheSize(1, root.root());
    ASSERT_FALSE(size.ok()) << c.error;
    EXPECT_STREQ(size.errorText(), c.error);
  }
  // An unreadable size skips its index; an unreadable type is the error.
  FixtureRoot bigSize({});
  // Index 0 is a level 1 data cache whose size text is too long to read, so the search moves on to
  // index 1 and gives 16 * 1024 = 16384. The same excess length in a level file is an error.
  writeCacheTree(bigSize.dir, {{"1", "Data", "0000000000000000000000000000008K"}, {"1", "Data", "16K"}});
  Result<uint64_t> skipped = getCPUCacheSize(1, bigSize.root());
  ASSERT_TRUE(skipped.ok()) << skipped.errorText();
  EXPECT_EQ(skipped.value(), 16384u);
  // Only the level file exists. Without a type the cache cannot be classified, so the query fails
  // instead of trying the next index.
  FixtureRoot noType({{"sys/devices/system/cpu/cpu0/cache/index0/level", "1"}});
  Result<uint64_t> size = getCPUCacheSize(1, noType.root());
  ASSERT_FALSE(size.ok());
  EXPECT_STREQ(size.errorText(), "Could not open cache index 0 type: No such file or directory");
}

TEST(SystemInfo, TheDescriptionBuildsFromFixturesAndFailsOnABadCache) {
  // The fixture has no meminfo, cgroup or cache files, so the build must not depend on them.
  FixtureRoot arm(
      {{"proc/cpuinfo", "processor\t: 0\nFeatures\t: fp asimd\n"}, {"etc/os-release", "PRETTY_NAME=Debian\n"}});
  Result<SystemInfo> info = buildSystemInfo(arm.root());
  ASSERT_TRUE(info.ok()) << info.errorText();
  EXPECT_EQ(info.value().cpuModelName, "");
  EXPECT_EQ(info.value().osPrettyName, "Debian");
  EXPECT_EQ(info.value().cacheSizes, (std::array<uint64_t, 4>{0, 0, 0, 0}));
  // The thread count, triple and system type describe the running machine whatever root is given,
  // so they are checked against the host or a lower bound.
  EXPECT_GE(info.value().workerThreadCount, 1u);
  EXPECT_EQ(info.value().hostTriple, llvm::sys::getProcessTriple());
  EXPECT_EQ(info.value().osType, "linux");

  // Without a release file the name is empty; the build still succeeds.
  FixtureRoot noRelease({{"proc/cpuinfo", "model name : X\n"}});
  // The release file is optional for the build, although getOSPrettyName itself reports its
  // absence as an error. The cpuinfo file, tried at the end of this test, is required.
  Result<SystemInfo> bare = buildSystemInfo(noRelease.root());
  ASSERT_TRUE(bare.ok()) << bare.errorText();
  EXPECT_EQ(bare.value().osPrettyName, "");
  EXPECT_EQ(bare.value().cpuModelName, "X");

  FixtureRoot badCache({{"proc/cpuinfo", ""}});
  // The fault sits at level 2, which shows that the build asks for more than the first level and
  // passes the cache error on unchanged.
  writeCacheTree(badCache.dir, {{"2", "Unified", "4M"}});
  Result<SystemInfo> failed = buildSystemInfo(badCache.root());
  ASSERT_FALSE(failed.ok());
  EXPECT_STREQ(failed.errorText(), "Cache size at index 0 is not specified in K");

  FixtureRoot noCpuinfo({});
  Result<SystemInfo> noModel = buildSystemInfo(noCpuinfo.root());
  ASSERT_FALSE(noModel.ok());
  EXPECT_STREQ(noModel.errorText(), "Can't open /proc/cpuinfo: No such file or directory");
}

// The CPU name is LLVM's: what llc reports as the host CPU.
TEST(SystemInfo, TheCPUNameIsWhatLlcReports) {
  // The test needs llc at this exact path and fails, rather than being skipped, on a machine
  // without it.
  TestSupport::Outcome llc = TestSupport::runProgram("/usr/lib/llvm-22/bin/llc", {"--version"}, {});
  ASSERT_EQ(llc.exitCode, 0) << llc.err;
  size_t at = llc.out.find("Host CPU: ");
  ASSERT_NE(at, std::string::npos) << llc.out;
  // The 10 is the length of "Host CPU: ". What follows is cut at the end of the line and trimmed,
  // leaving the bare CPU name.
  std::string hostCpu = llvm::StringRef(llc.out).substr(at + 10).split('\n').first.trim().str();

  Result<SystemInfo> info = getSystemInfo();
  ASSERT_TRUE(info.ok()) << info.errorText();
  EXPECT_EQ(info.value().cpuName, hostCpu);
  EXPECT_TRUE(std::is_sorted(info.value().cpuFeatures.begin(), info.value().cpuFeatures.end()));
  // The kept description is the same on every call.
  Result<SystemInfo> again = getSystemInfo();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().cpuFeatures, info.value().cpuFeatures);
  EXPECT_EQ(again.value().cacheSizes, info.value().cacheSizes);
}

// The features are the CPU's defaults as clang knows them, without what the
// host's own table says is absent.
TEST(SystemInfo, HostFeaturesAreTheCPUDefaultsTheHostHas) {
  Result<HostTargetInfo> target = getHostTargetInfo();
  ASSERT_TRUE(target.ok()) << target.errorText();
  // This is a reference into target, which has to stay alive for the rest of the test.
  const HostTargetInfo &info = target.value();
  EXPECT_EQ(info.cpuName, llvm::sys::getHostCPUName());
  EXPECT_TRUE(std::is_sorted(info.enabledFeatures.begin(), info.enabledFeatures.end()));
  // The table has three states: a feature can be listed as true, listed as false, or not listed.
  // Because lookup also gives false for a name that is not listed, the checks below need count to
  // tell the last two apart.
  llvm::StringMap<bool> host = llvm::sys::getHostCPUFeatures();
  // A default feature that the host's table does not mention stays enabled; only one listed as
  // false must be gone.
  for (const std::string &feature : info.enabledFeatures)
    EXPECT_NE(host.lookup(feature) == false && host.count(feature), true) << feature;
  for (const std::string &feature : info.removedFeatures) {
    EXPECT_TRUE(host.count(feature) && !host.lookup(feature)) << feature;
    // The binary search relies on the sorted order checked above.
    EXPECT_FALSE(std::binary_search(info.enabledFeatures.begin(), info.enabledFeatures.end(), feature)) << feature;
  }

  Result<std::vector<std::string>> all = getHostTargetFeatures(info.triple, info.cpuName);
  ASSERT_TRUE(all.ok());
  // The full default list is split between the enabled and removed features, so the two sizes must
  // add up to it. A feature dropped without being recorded would show here.
  EXPECT_EQ(all.value().size(), info.enabledFeatures.size() + info.removedFeatures.size());
  // This compares neighbours only, so it proves that nothing is repeated just for lists that are
  // sorted.
  auto listedOnce = [](const std::vector<std::string> &features) {
    return std::adjacent_find(features.begin(), features.end()) == features.end();
  };
  EXPECT_TRUE(listedOnce(info.enabledFeatures));
  EXPECT_TRUE(listedOnce(all.value()));

  // Known CPUs of both architectures this library runs on.
  struct Case {
    const char *triple, *cpu, *feature;
  };
  // Features are looked up from the triple and CPU given, not from the running machine, so the
  // x86_64 row is also checked on an ARM host and the other way round.
  for (const Case &c :
       {Case{"aarch64-unknown-linux-gnu", "neoverse-v2", "sve2"},
        Case{"aarch64-unknown-linux-gnu", "cortex-a72", "neon"}, Case{"x86_64-unknown-linux-gnu", "skylake", "avx2"}}) {
    Result<std::vector<std::string>> features = getHostTargetFeatures(c.triple, c.cpu);
    ASSERT_TRUE(features.ok()) << c.cpu << ": " << features.errorText();
    EXPECT_TRUE(std::is_sorted(features.value().begin(), features.value().end())) << c.cpu;
    EXPECT_TRUE(listedOnce(features.value())) << c.cpu;
    EXPECT_TRUE(std::binary_search(features.value().begin(), features.value().end(), c.feature)) << c.cpu;
  }
  // The target description refuses a CPU it does not know; its diagnostic
  // is the error's text.
  Result<std::vector<std::string>> unknown = getHostTargetFeatures("aarch64-unknown-linux-gnu", "no-such-cpu");
  ASSERT_FALSE(unknown.ok());
  EXPECT_STREQ(unknown.errorText(), "failed to create target info: unknown target CPU 'no-such-cpu'");

  Result<std::vector<std::string>> bad = getHostTargetFeatures("nonsense-vendor-triple", "generic");
  ASSERT_FALSE(bad.ok());
  llvm::StringRef text = bad.errorText();
  // consume_front removes the fixed prefix and reports whether it was there. The rest is only
  // searched for the triple, so the exact wording of the diagnostic may change without breaking
  // the test.
  EXPECT_TRUE(text.consume_front("failed to create target info: ")) << text.str();
  EXPECT_TRUE(text.contains("nonsense-vendor-triple")) << text.str();
}

} // namespace

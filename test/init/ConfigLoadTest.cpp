//===- test/init/ConfigLoadTest.cpp - Loading the file once per process ---===//
//
// Each scenario loads in a forked child: the parent never loads.
//
//===----------------------------------------------------------------------===//
#include "init/Config.h"
#include "init/LockFile.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace Q;
using TestSupport::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XELRT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define XELRT_TEST_SANITIZED 1
#endif
#endif
#ifndef XELRT_TEST_SANITIZED
#define XELRT_TEST_SANITIZED 0
#endif

namespace {

// Loads \p times times with VORLANT_HOME at \p home; prints each outcome.
TestSupport::Outcome loadInChild(const std::string &home, int times = 1) {
  return TestSupport::runInChild([&] {
    ::setenv("VORLANT_HOME", home.c_str(), 1);
    for (int i = 0; i < times; ++i) {
      Result<Config> config = loadConfigOnce();
      if (!config) {
        llvm::outs() << "error: " << config.errorText() << "|\n";
        continue;
      }
      llvm::outs() << "file: " << getConfigFileInUse().value_or("none") << "\n";
      for (const std::string &key : config->keys(ConfigSource::File))
        llvm::outs() << key << "=" << config->find(key)->value << "\n";
    }
    return 0;
  });
}

TEST(ConfigLoad, NoFileIsAnEmptyConfiguration) {
  TempDir home;
  TestSupport::Outcome outcome = loadInChild(home.path, 2);
  EXPECT_EQ(outcome.out, "file: none\nfile: none\n");
  EXPECT_EQ(outcome.err, "");
  // Nothing was created: no file, no lock.
  std::error_code error;
  EXPECT_EQ(llvm::sys::fs::directory_iterator(home.path, error), llvm::sys::fs::directory_iterator());
}

TEST(ConfigLoad, ReadsTheFileUnderItsLock) {
  TempDir home;
  TestSupport::writeNewFile(home / "vorlant.cfg", "[S]\r\nKey = Value ; note\r\nother = a=b\r\n");
  TestSupport::Outcome outcome = loadInChild(home.path, 2);
  std::string once = "file: " + (home / "vorlant.cfg") + "\ns.key=Value\ns.other=a=b\n";
  EXPECT_EQ(outcome.out, once + once);
  EXPECT_FALSE(llvm::sys::fs::exists(home / "vorlant.cfg.lock"));
}

TEST(ConfigLoad, WaitsForAnotherHolderOfTheLock) {
  TempDir home;
  std::string path = home / "vorlant.cfg";
  TestSupport::writeNewFile(path, "k = v\n");
  // This process holds the file's lock while a child starts loading; the
  // child reads the whole file once the lock is given back.
  std::unique_ptr<TestSupport::Child> loader;
  Result<void> held = withLockFile(path, [&]() -> Result<void> {
    loader = std::make_unique<TestSupport::Child>([&] {
      ::setenv("VORLANT_HOME", home.path.c_str(), 1);
      Result<Config> config = loadConfigOnce();
      llvm::outs() << (config ? getConfigString(*config, "k") : config.errorText()) << "\n";
      return 0;
    });
    return Result<void>::success();
  });
  ASSERT_TRUE(held.ok()) << held.errorText();
  TestSupport::Outcome outcome = loader->wait();
  EXPECT_EQ(outcome.out, "v\n");
  EXPECT_FALSE(llvm::sys::fs::exists(path + ".lock"));
}

TEST(ConfigLoad, MalformedLineIsRememberedForTheProcess) {
  TempDir home;
  TestSupport::writeNewFile(home / "vorlant.cfg", "[s]\na = 1\n  [b]\n");
  TestSupport::Outcome outcome = loadInChild(home.path, 3);
  std::string error =
      "error: " + (home / "vorlant.cfg") + ":3:1: error: malformed line: expected `key = value`\n  [b]\n^\n|\n";
  EXPECT_EQ(outcome.out, error + error + error);
}

TEST(ConfigLoad, UnreadableFileIsRemembered) {
  TempDir home;
  llvm::sys::fs::create_directories(home / "vorlant.cfg");
  TestSupport::Outcome outcome = loadInChild(home.path, 2);
  EXPECT_EQ(outcome.out, "error: Is a directory|\nerror: Is a directory|\n");
}

// Only a regular file of sane size is read; anything else is a remembered
// error that names the file. A FIFO would block the loader forever and
// /dev/zero would be read until memory runs out: the child is bounded in
// time and (outside sanitizer builds, which reserve huge address ranges) in
// address space, so such a fault fails the test instead of hanging it.
TEST(ConfigLoad, OnlyARegularFileOfSaneSizeIsRead) {
  TempDir fifoHome, zeroHome, largeHome;
  std::string fifo = fifoHome / "vorlant.cfg", zero = zeroHome / "vorlant.cfg", large = largeHome / "vorlant.cfg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_FALSE(llvm::sys::fs::create_link("/dev/zero", zero));
  TestSupport::writeNewFile(large, "k = v\n");
  ASSERT_EQ(::truncate(large.c_str(), (1 << 20) + 1), 0);

  struct Case {
    const TempDir &home;
    std::string error;
  };
  const Case cases[] = {
      {fifoHome, "configuration file '" + fifo + "' is not a regular file"},
      {zeroHome, "configuration file '" + zero + "' is not a regular file"},
      {largeHome, "configuration file '" + large + "' is 1048577 bytes, more than the limit of 1048576"},
  };
  for (const Case &c : cases) {
    TestSupport::Outcome outcome = TestSupport::runInChild([&] {
      ::alarm(60);
#if !XELRT_TEST_SANITIZED
      struct rlimit limit = {rlim_t(2) << 30, rlim_t(2) << 30};
      ::setrlimit(RLIMIT_AS, &limit);
#endif
      ::setenv("VORLANT_HOME", c.home.path.c_str(), 1);
      for (int i = 0; i < 2; ++i) {
        Result<Config> config = loadConfigOnce();
        llvm::outs() << (config ? "loaded" : config.errorText()) << "|\n";
      }
      return 0;
    });
    EXPECT_EQ(outcome.exitCode, 0) << c.error;
    EXPECT_EQ(outcome.out, c.error + "|\n" + c.error + "|\n");
  }
  // The FIFO was never opened for writing by the loader: no lock file either.
  EXPECT_FALSE(llvm::sys::fs::exists(fifo + ".lock"));
}

TEST(ConfigLoad, ManyThreadsSeeOneOutcome) {
  TempDir home;
  TestSupport::writeNewFile(home / "vorlant.cfg", "k = v\n");
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    ::setenv("VORLANT_HOME", home.path.c_str(), 1);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        Result<Config> config = loadConfigOnce();
        if (config && getConfigString(*config, "k") == "v")
          ++good;
        else
          llvm::errs() << (config ? getConfigString(*config, "k") : config.errorText()) << "\n";
      });
    for (std::thread &thread : threads)
      thread.join();
    return good == 8 ? 0 : 1;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
}

} // namespace

//===- test/context/ContextStartupTest.cpp - Creating and sharing the context ===//
//
// The configuration is loaded once per process and the context is process
// state, so every scenario runs in a forked child; the parent never creates
// a context and only checks what the child printed and how it ended.
//
//===----------------------------------------------------------------------===//
#include "init/ContextStartup.h"
#include "init/Config.h"
#include "init/Context.h"
#include "init/TelemetryContext.h"
#include "platform/corvel/CorvelRuntime.h"
#include "platform/globals/NexoGlobals.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

using namespace Q;
using TestSupport::Outcome;
using TestSupport::runInChild;

namespace {

Init::Options withDevice(const char *prefix) {
  Init::Options options;
  options.cpuDeviceOptions.emplace();
  options.cpuDeviceOptions->numWorkers = 2;
  options.cpuDeviceOptions->threadNamePrefix = prefix;
  return options;
}

Context *mustCreate(const Init::Options &options) {
  Result<Context *> context = Init::getOrCreateContext("context-test", options, "");
  if (!context.ok()) {
    llvm::errs() << "unexpected: " << context.errorText() << "\n";
    std::_Exit(99);
  }
  return context.value();
}

void expectSucceeded(const Outcome &outcome) {
  EXPECT_EQ(outcome.exitCode, 0) << "stdout:\n" << outcome.out << "stderr:\n" << outcome.err;
}

TEST(ContextOptions, EqualityIgnoresOnlyTheThreadNamePrefix) {
  struct Case {
    const char *what;
    Init::Options a, b;
    bool equal;
  };
  Init::Options plain, noCrash, deviceA = withDevice("A"), deviceB = withDevice("B"), workers = withDevice("A"),
                                profiled = withDevice("A");
  noCrash.disableCrashReporting = true;
  workers.cpuDeviceOptions->numWorkers = 3;
  profiled.cpuDeviceOptions->profileFileName = "trace";
  const Case cases[] = {
      {"both without devices", plain, Init::Options(), true},
      {"crash-reporting flag differs", plain, noCrash, false},
      {"one without device options", plain, deviceA, false},
      {"only the thread-name prefix differs", deviceA, deviceB, true},
      {"worker count differs", deviceA, workers, false},
      {"profile name differs", deviceA, profiled, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
  }
}

TEST(ContextStartup, EqualOptionsShareOneContext) {
  expectSucceeded(runInChild([] {
    Context *first = mustCreate(withDevice("Qvoz Thread"));
    // Only the prefix differs: still the same options.
    Context *second = mustCreate(withDevice("other prefix"));
    bool ok = first == second && first->useCount() == 2 && getCurrentZarvoContextPointerOrNull() == first;
    Context *third = Init::getContext();
    ok = ok && third == first && first->useCount() == 3;
    third->release();
    second->release();
    first->release();
    ok = ok && getCurrentZarvoContextPointerOrNull() == nullptr;
    return ok ? 0 : 1;
  }));
}

// The context keeps the configuration and the options in that order, and
// the CPU device in the front slot; the device goes with the context.
TEST(ContextStartup, TheContextHoldsConfigOptionsAndTheCPUDevice) {
  expectSucceeded(runInChild([] {
    Context *context = mustCreate(withDevice("Qvoz Thread"));
    Corvel::CPUDevice *device = context->getValue<Corvel::CPUDevice>();
    bool ok = device && device == Corvel::getGlobalCPUDevicePointer();
    // The store holds, in this order, the telemetry context, the configuration and the options.
    ok = ok && context->store().size() == 3 &&
         context->store().typeIndexAt(0) == ContextValueType<Telemetry::TelemetryContext>::typeIndex() &&
         context->store().typeIndexAt(1) == ContextValueType<Config>::typeIndex() &&
         context->store().typeIndexAt(2) == ContextValueType<Init::Options>::typeIndex();
    const Init::Options *options = context->getValue<Init::Options>();
    ok = ok && options && *options == withDevice("x") && options->cpuDeviceOptions->threadNamePrefix == "Qvoz Thread";
    ok = ok && context->getValue<Config>() != nullptr;
    context->release();
    ok = ok && Corvel::getGlobalCPUDevicePointer() == nullptr;
    return ok ? 0 : 1;
  }));
}

TEST(ContextStartup, AContextWithoutDeviceOptionsHasAnEmptyFrontSlot) {
  expectSucceeded(runInChild([] {
    Context *context = mustCreate(Init::Options());
    bool ok = context->front().empty() && context->getValue<Corvel::CPUDevice>() == nullptr &&
              Corvel::getGlobalCPUDevicePointer() == nullptr;
    context->release();
    return ok ? 0 : 1;
  }));
}

TEST(ContextStartup, ANewContextCanBeCreatedAfterTheLastRelease) {
  expectSucceeded(runInChild([] {
    Result<Context *> first = Init::createContext("context-test", Init::Options(), "");
    if (!first.ok())
      return 2;
    first.value()->release();
    Result<Context *> second = Init::createContext("context-test", withDevice("p"), "run");
    if (!second.ok())
      return 3;
    Context *shared = Init::getContext();
    bool ok = shared == second.value() && shared->useCount() == 2;
    shared->release();
    second.value()->release();
    return ok ? 0 : 1;
  }));
}

// A context whose count reached zero is being destroyed: nobody may take a
// reference to it, and it counts as absent until its destructor clears the
// pointer. Here the count is set to zero as a concurrent last release would.
TEST(ContextStartup, AContextAtZeroCountsAsAbsent) {
  using Create = Result<Context *> (*)(llvm::StringRef, const Init::Options &, llvm::StringRef);
  const std::pair<const char *, Create> creators[] = {{"getOrCreateContext", &Init::getOrCreateContext},
                                                      {"createContext", &Init::createContext}};
  for (const auto &[what, create] : creators) {
    Outcome outcome = runInChild([create = create] {
      Context *dying = mustCreate(Init::Options());
      auto *count = reinterpret_cast<std::atomic<int32_t> *>(dying);
      count->store(0);
      Result<Context *> created = create("context-test", Init::Options(), "");
      if (!created.ok())
        return 2;
      Context *fresh = created.value();
      bool ok = fresh != dying && fresh->useCount() == 1 && dying->useCount() == 0;
      ok = ok && getCurrentZarvoContextPointerOrNull() == fresh;
      // The dying context finishes: its destructor leaves the new one current.
      count->store(1);
      dying->release();
      ok = ok && getCurrentZarvoContextPointerOrNull() == fresh;
      Context *again = Init::getContext();
      ok = ok && again == fresh;
      again->release();
      fresh->release();
      return ok ? 0 : 1;
    });
    EXPECT_EQ(outcome.exitCode, 0) << what << "\n" << outcome.err;
  }
}

// Threads share and drop the context while it is created and destroyed over
// and over; a getter never revives a context that is going away.
TEST(ContextStartup, SharingRacesWithTheLastRelease) {
  expectSucceeded(runInChild([] {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 3000; ++i) {
          Result<Context *> context = Init::getOrCreateContext("race", Init::Options(), "");
          if (!context.ok() || context.value()->useCount() < 1 || context.value()->getValue<Init::Options>() == nullptr)
            failed = true;
          else
            context.value()->release();
        }
      });
    for (std::thread &thread : threads)
      thread.join();
    return !failed && getCurrentZarvoContextPointerOrNull() == nullptr ? 0 : 1;
  }));
}

// Misuse ends the process with these texts, word for word.
TEST(ContextStartup, MisuseEndsTheProcessWithItsText) {
  struct Case {
    const char *what;
    std::function<void()> misuse;
    const char *text;
  };
  const Case cases[] = {
      {"a second createContext",
       [] {
         (void)mustCreate(Init::Options());
         (void)Init::createContext("again", Init::Options(), "");
       },
       "Init::createContext() attempted to create a new Q::Context when onealready exists, considering using "
       "Init::getContext() instead."},
      {"different options",
       [] {
         (void)mustCreate(Init::Options());
         (void)Init::getOrCreateContext("other", withDevice("p"), "");
       },
       "Init::getOrCreateContext() requested an Q::Context with differentInit::Options to those used to create "
       "the existing Q::Context, checkthe options that are being requested."},
      {"getContext before any context", [] { (void)Init::getContext(); },
       "Init::getContext() requested the Q::Context but no context has beencreated yet, Init::createContext() "
       "must be called to create theQ::Context before calling Init::getContext()."},
      {"getContext while the last release is under way",
       [] {
         reinterpret_cast<std::atomic<int32_t> *>(mustCreate(Init::Options()))->store(0);
         (void)Init::getContext();
       },
       "Init::getContext() requested the Q::Context but no context has beencreated yet"},
      {"getContext after the last release",
       [] {
         mustCreate(Init::Options())->release();
         (void)Init::getContext();
       },
       "Init::getContext() requested the Q::Context but no context has beencreated yet"},
  };
  for (const Case &c : cases) {
    Outcome outcome = runInChild([&] {
      c.misuse();
      return 0;
    });
    EXPECT_EQ(outcome.exitCode, 128 + SIGABRT) << c.what << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(c.text), std::string::npos) << c.what << "\n" << outcome.err;
  }
}

// A configuration error is returned, the half-built context is discarded and
// there is still no context afterwards.
TEST(ContextStartup, AConfigurationErrorIsReturnedAndNoContextRemains) {
  TestSupport::TempDir home;
  TestSupport::writeNewFile(home / "vorlant.cfg", "[a]\nkey = 1\n  [b]\n");
  Outcome outcome = runInChild([&] {
    ::setenv("VORLANT_HOME", home.path.c_str(), 1);
    Result<Context *> context = Init::createContext("context-test", withDevice("p"), "");
    llvm::outs() << (context.ok() ? "created" : context.errorText()) << "|"
                 << (Corvel::getGlobalCPUDevicePointer() ? "device" : "no device") << "\n";
    llvm::outs().flush();
    (void)Init::getContext();
    return 0;
  });
  EXPECT_NE(outcome.out.find("vorlant.cfg:3:1: error: malformed line"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("|no device\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.exitCode, 128 + SIGABRT);
  EXPECT_NE(outcome.err.find("Init::getContext() requested the Q::Context but no context"), std::string::npos);
}

} // namespace

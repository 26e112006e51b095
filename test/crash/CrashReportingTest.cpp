//===- test/crash/CrashReportingTest.cpp - Crash reports end to end --------===//
//
// Every scenario runs in a forked child that turns crash reporting on for
// itself (the test process keeps it off), creates the context with the real
// handler program and, where the scenario asks, crashes. The parent runs the
// loopback HTTP server the handler uploads to and reads the database.
//
//===----------------------------------------------------------------------===//
#include "init/CrashReporting.h"
#include "init/Config.h"
#include "init/Context.h"
#include "init/ContextStartup.h"
#include "init/TelemetryIds.h"
#include "platform/globals/NexoGlobals.h"
#include "runtime/Support.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/TestSupport.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/JSON.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Q;
using TestSupport::Outcome;
using TestSupport::TempDir;

namespace {

constexpr char FailureLinePrefix[] = "Failed to initialize Crashpad.  Crash reporting will not be available.  Cause: ";

/// Turns crash reporting on for this (child) process with \p home as the
/// data directory; an empty \p handler leaves the handler path unset.
void enableCrashReporting(const std::string &home, const std::string &url, const std::string &handler) {
  ::setenv("VORLANT_HOME", home.c_str(), 1);
  ::setenv("VORLANT_CRASH_REPORTING_ENABLED", "1", 1);
  ::setenv("VORLANT_CRASH_REPORTING_URL", url.c_str(), 1);
  if (!handler.empty())
    ::setenv("VORLANT_CRASH_REPORTING_HANDLER_PATH", handler.c_str(), 1);
  // The upload goes to the loopback server, never through a proxy.
  ::setenv("NO_PROXY", "*", 1);
}

Context *createOrExit(llvm::StringRef programName, const Init::Options &options = Init::Options()) {
  Result<Context *> context = Init::createContext(programName, options, "");
  if (!context.ok()) {
    llvm::errs() << "context: " << context.errorText() << "\n";
    std::_Exit(90);
  }
  return context.value();
}

[[gnu::noinline]] void crashWritingTo(uintptr_t address) {
  volatile uintptr_t target = address;
  *reinterpret_cast<volatile int *>(target) = 1;
}

/// Recurses until the stack runs out; the report must then be made on the
/// alternate stack.
[[gnu::noinline]] int overflowStack(int depth) {
  volatile char frame[1024];
  frame[0] = char(depth);
  if (depth < 0) // never: the stack runs out first
    return 0;
  return overflowStack(depth + 1) + frame[0];
}

std::vector<std::string> listFiles(const std::string &directory) {
  std::vector<std::string> names;
  if (DIR *dir = ::opendir(directory.c_str())) {
    while (dirent *entry = ::readdir(dir))
      if (entry->d_name[0] != '.')
        names.push_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

/// The files of \p directory once there are \p count of them (or after ten
/// seconds).
std::vector<std::string> waitForFiles(const std::string &directory, size_t count) {
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> names = listFiles(directory);
    if (names.size() >= count)
      return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return listFiles(directory);
}

/// System files report sizes that are not their contents' length; one that
/// went away (a process that ended) reads as empty.
std::string readSystemFile(const std::string &path) {
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> buffer = llvm::MemoryBuffer::getFileAsStream(path);
  return buffer ? (*buffer)->getBuffer().str() : std::string();
}

/// Processes whose command line holds "--database=<database>".
std::vector<int> findHandlerProcesses(const std::string &database) {
  std::vector<int> pids;
  std::string wanted = "--database=" + database;
  for (const std::string &name : listFiles("/proc")) {
    if (!llvm::all_of(name, llvm::isDigit))
      continue;
    std::string cmdline = readSystemFile("/proc/" + name + "/cmdline");
    llvm::SmallVector<llvm::StringRef, 16> args;
    llvm::StringRef(cmdline).split(args, '\0');
    if (llvm::is_contained(args, wanted))
      pids.push_back(std::stoi(name));
  }
  return pids;
}

int countLines(llvm::StringRef text, llvm::StringRef needle) {
  int count = 0;
  llvm::SmallVector<llvm::StringRef, 8> lines;
  text.split(lines, '\n');
  for (llvm::StringRef line : lines)
    count += line.contains(needle);
  return count;
}

llvm::json::Object readReport(const std::string &path) {
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(TestSupport::readWholeFile(path));
  if (!parsed) {
    ADD_FAILURE() << path << ": " << llvm::toString(parsed.takeError());
    return {};
  }
  llvm::json::Object *object = parsed->getAsObject();
  return object ? std::move(*object) : llvm::json::Object();
}

std::string stringField(const llvm::json::Object &object, llvm::StringRef key) {
  std::optional<llvm::StringRef> value = object.getString(key);
  return value ? value->str() : "<missing " + key.str() + ">";
}

// The whole road: a crash in a host with a context becomes one report with
// the annotations and the signal, uploaded to "/" and the program name, and
// moved to the completed folder; the process still dies with SIGSEGV.
TEST(CrashReporting, ASegmentationFaultIsReportedAndUploaded) {
  TempDir home;
  TestSupport::LoopbackHttpServer server;
  const std::string program = "crash test/\xC3\xBC";
  Outcome outcome = TestSupport::runInChild([&] {
    enableCrashReporting(home.path, server.url(), CRASH_HANDLER_PATH);
    createOrExit(program);
    crashWritingTo(0x10);
    return 1;
  });
  EXPECT_EQ(outcome.exitCode, 128 + SIGSEGV) << outcome.err;
  EXPECT_EQ(outcome.err.find("Failed to initialize Crashpad"), std::string::npos) << outcome.err;

  std::vector<TestSupport::HttpRequest> requests = server.waitForRequests(1, std::chrono::seconds(60));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "POST /crash%20test%2F%C3%BC HTTP/1.1");
  EXPECT_NE(requests[0].headers.find("multipart/form-data"), std::string::npos) << requests[0].headers;

  std::string database = home / "crashdb";
  std::vector<std::string> completed = waitForFiles(database + "/completed", 1);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(listFiles(database + "/pending").empty());
  EXPECT_TRUE(listFiles(database + "/new").empty());

  llvm::json::Object report = readReport(database + "/completed/" + completed[0]);
  EXPECT_EQ(report.getInteger("signal"), SIGSEGV);
  EXPECT_EQ(stringField(report, "signal_name"), "SIGSEGV");
  EXPECT_EQ(stringField(report, "fault_address"), "0x10");
  EXPECT_EQ(stringField(report, "id") + ".json", completed[0]);
  const llvm::json::Object *annotations = report.getObject("annotations");
  ASSERT_TRUE(annotations);
  EXPECT_EQ(stringField(*annotations, "program"), program);
  EXPECT_EQ(stringField(*annotations, "version"), getVersionString());
  const TelemetryIds &ids = getTelemetryIds();
  EXPECT_EQ(stringField(*annotations, "machineid"), ids.machineId);
  std::string session = stringField(*annotations, "sessionid");
  EXPECT_EQ(session.size(), 43u);
  EXPECT_NE(session, ids.sessionId) << "the child is another session";

  // The innermost frame is the faulting instruction in this program.
  const llvm::json::Array *frames = report.getArray("frames");
  ASSERT_TRUE(frames && !frames->empty());
  const llvm::json::Object *top = (*frames)[0].getAsObject();
  ASSERT_TRUE(top);
  std::string self = llvm::sys::fs::getMainExecutable(nullptr, nullptr);
  EXPECT_EQ(stringField(*top, "module"), self);

  // The upload carries the annotations as fields and the report as a file.
  const std::string &body = requests[0].body;
  for (const char *field : {"program", "version", "machineid", "sessionid"})
    EXPECT_NE(body.find(std::string("name=\"") + field + "\""), std::string::npos) << field;
  EXPECT_NE(body.find("name=\"report\"; filename=\"" + completed[0] + "\""), std::string::npos) << body;
  EXPECT_NE(body.find(session), std::string::npos);
}

// Sanitizer runtimes put their own pthread_create first in the search order,
// so there the library's thread-creation hook is never reached.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ThreadHookReached = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool ThreadHookReached = false;
#else
constexpr bool ThreadHookReached = true;
#endif
#else
constexpr bool ThreadHookReached = true;
#endif

// Every thread the process starts gets an alternate signal stack of its own
// from the library's pthread_create, before crash reporting starts or
// without it.
TEST(CrashReporting, EveryNewThreadHasAnAlternateSignalStack) {
  if (!ThreadHookReached)
    GTEST_SKIP() << "the sanitizer's pthread_create comes first";
  Dl_info found = {};
  ASSERT_NE(::dladdr(::dlsym(RTLD_DEFAULT, "pthread_create"), &found), 0);
  EXPECT_NE(std::string(found.dli_fname).find("libXELRT.so"), std::string::npos) << found.dli_fname;

  stack_t seen[2] = {};
  int calls[2] = {-1, -1};
  std::thread([&] { calls[0] = ::sigaltstack(nullptr, &seen[0]); }).join();
  std::thread([&] { calls[1] = ::sigaltstack(nullptr, &seen[1]); }).join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(calls[i], 0);
    EXPECT_FALSE(seen[i].ss_flags & SS_DISABLE) << i;
    EXPECT_GE(seen[i].ss_size, size_t(MINSIGSTKSZ)) << i;
  }
}

// A fault on another thread is reported with that thread's frames, and a
// stack overflow is reported from the thread's alternate stack, on the thread
// that created the context and on any other.
TEST(CrashReporting, OtherThreadsAndStackOverflowsAreReported) {
  struct Case {
    const char *what;
    std::function<void()> crash;
    bool otherThread;
  };
  const Case cases[] = {
      {"fault on another thread", [] { std::thread([] { crashWritingTo(0x50); }).join(); }, true},
      {"stack overflow", [] { (void)overflowStack(0); }, false},
      {"stack overflow on another thread", [] { std::thread([] { (void)overflowStack(0); }).join(); }, true},
  };
  TestSupport::LoopbackHttpServer server;
  for (const Case &c : cases) {
    if (!ThreadHookReached && c.otherThread && std::string(c.what).find("overflow") != std::string::npos)
      continue;
    TempDir home;
    Outcome outcome = TestSupport::runInChild([&] {
      enableCrashReporting(home.path, server.url(), CRASH_HANDLER_PATH);
      createOrExit("threads");
      c.crash();
      return 1;
    });
    EXPECT_EQ(outcome.exitCode, 128 + SIGSEGV) << c.what << "\n" << outcome.err;
    std::vector<std::string> reports = waitForFiles(home / "crashdb/completed", 1);
    ASSERT_EQ(reports.size(), 1u) << c.what;
    llvm::json::Object report = readReport(home / ("crashdb/completed/" + reports[0]));
    EXPECT_EQ(report.getInteger("tid") != report.getInteger("pid"), c.otherThread) << c.what;
    const llvm::json::Array *frames = report.getArray("frames");
    ASSERT_TRUE(frames && !frames->empty()) << c.what;
    const llvm::json::Object *top = (*frames)[0].getAsObject();
    ASSERT_TRUE(top);
    EXPECT_EQ(stringField(*top, "module"), llvm::sys::fs::getMainExecutable(nullptr, nullptr)) << c.what;
    if (c.otherThread && std::string(c.what).find("overflow") == std::string::npos)
      EXPECT_EQ(stringField(report, "fault_address"), "0x50");
  }
}

// A host's own handler that was there before still runs after the report
// is written, and an abort is reported with its signal.
TEST(CrashReporting, ThePreviousHandlerRunsAfterTheReport) {
  TempDir home;
  TestSupport::LoopbackHttpServer server;
  Outcome outcome = TestSupport::runInChild([&] {
    struct sigaction action = {};
    action.sa_handler = [](int) { ::_exit(42); };
    ::sigaction(SIGSEGV, &action, nullptr);
    enableCrashReporting(home.path, server.url(), CRASH_HANDLER_PATH);
    createOrExit("host-with-handler");
    crashWritingTo(0x20);
    return 1;
  });
  EXPECT_EQ(outcome.exitCode, 42) << outcome.err;
  EXPECT_EQ(waitForFiles(home / "crashdb/completed", 1).size(), 1u);

  TempDir abortHome;
  outcome = TestSupport::runInChild([&]() -> int {
    enableCrashReporting(abortHome.path, server.url(), CRASH_HANDLER_PATH);
    createOrExit("aborting");
    std::abort();
  });
  EXPECT_EQ(outcome.exitCode, 128 + SIGABRT) << outcome.err;
  std::vector<std::string> reports = waitForFiles(abortHome / "crashdb/completed", 1);
  ASSERT_EQ(reports.size(), 1u);
  llvm::json::Object report = readReport(abortHome / ("crashdb/completed/" + reports[0]));
  EXPECT_EQ(report.getInteger("signal"), SIGABRT);
  EXPECT_EQ(stringField(report, "fault_address"), "0x0");
}

// A handler that died before the crash is started again for the report.
TEST(CrashReporting, AHandlerThatDiedIsStartedAgainAtTheCrash) {
  TempDir home;
  TestSupport::LoopbackHttpServer server;
  std::string database = home / "crashdb";
  Outcome outcome = TestSupport::runInChild([&] {
    enableCrashReporting(home.path, server.url(), CRASH_HANDLER_PATH);
    createOrExit("restarted");
    std::vector<int> handlers = findHandlerProcesses(database);
    if (handlers.size() != 1)
      return 2;
    ::kill(handlers[0], SIGKILL);
    for (int round = 0; round < 200 && !findHandlerProcesses(database).empty(); ++round)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    crashWritingTo(0x40);
    return 1;
  });
  EXPECT_EQ(outcome.exitCode, 128 + SIGSEGV) << outcome.err;
  std::vector<std::string> reports = waitForFiles(database + "/completed", 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(stringField(readReport(database + "/completed/" + reports[0]), "fault_address"), "0x40");
}

// An upload the server refuses leaves the report pending.
TEST(CrashReporting, ARefusedUploadStaysPending) {
  TempDir home;
  TestSupport::LoopbackHttpServer server(503);
  Outcome outcome = TestSupport::runInChild([&] {
    enableCrashReporting(home.path, server.url(), CRASH_HANDLER_PATH);
    createOrExit("refused");
    crashWritingTo(0x30);
    return 1;
  });
  EXPECT_EQ(outcome.exitCode, 128 + SIGSEGV) << outcome.err;
  ASSERT_EQ(server.waitForRequests(1, std::chrono::seconds(60)).size(), 1u);
  // The handler writes its failure line after the answer; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listFiles(home / "crashdb/pending").size(), 1u);
  EXPECT_TRUE(listFiles(home / "crashdb/completed").empty());
}

/// Sends this (child) process's standard error, and so the handler's, to
/// \p path.
void sendStandardErrorTo(const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

/// Waits up to \p seconds for the handlers serving \p database to end; the
/// ones still running are killed (so none outlives the test) and counted.
size_t handlersLeftAfter(const std::string &database, int seconds) {
  for (int round = 0; round < seconds * 20 && !findHandlerProcesses(database).empty(); ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<int> left = findHandlerProcesses(database);
  for (int pid : left)
    ::kill(pid, SIGKILL);
  return left.size();
}

/// Whether \p pid has ended: gone, or a zombie waiting for its parent.
bool processEnded(int pid) {
  std::string stat = readSystemFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

// Without an upload address of its own the handler has the built-in one,
// under ".invalid": it is not looked up, nothing is sent, and the report
// stays pending without a word.
TEST(CrashReporting, TheBuiltInUploadAddressIsNeverLookedUp) {
  TempDir home;
  std::string database = home / "crashdb";
  Outcome outcome = TestSupport::runInChild([&] {
    enableCrashReporting(home.path, "", CRASH_HANDLER_PATH);
    sendStandardErrorTo(home / "stderr.txt");
    createOrExit("unconfigured");
    crashWritingTo(0x60);
    return 1;
  });
  EXPECT_EQ(outcome.exitCode, 128 + SIGSEGV);
  EXPECT_EQ(waitForFiles(database + "/pending", 1).size(), 1u);
  EXPECT_EQ(handlersLeftAfter(database, 10), 0u);
  EXPECT_EQ(TestSupport::readWholeFile(home / "stderr.txt"), "");
  EXPECT_EQ(listFiles(database + "/pending").size(), 1u);
  EXPECT_TRUE(listFiles(database + "/completed").empty());
}

// The settings record is read only when it is a small regular file, at
// start-up and by the handler after a crash: a FIFO would block either for
// ever. Start-up says so and writes a new record; the handler says so and
// keeps the report pending.
TEST(CrashReporting, ASettingsRecordThatIsNoSmallRegularFileIsRefused) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make; // makes the record at the path
    const char *problem;
  };
  const Case cases[] = {
      {"fifo", [](const std::string &path) { ::mkfifo(path.c_str(), 0600); }, " is not a regular file"},
      {"large file",
       [](const std::string &path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         if (fd >= 0 && ::ftruncate(fd, 64 << 20) == 0)
           (void)!::pwrite(fd, "uploads_enabled=1\n", 18, 0);
         ::close(fd);
       },
       " is larger than 4096 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // At start-up.
    TempDir home;
    std::string settings = home / "crashdb/settings";
    llvm::sys::fs::create_directories(home / "crashdb");
    c.make(settings);
    Outcome outcome = TestSupport::runInChild([&] {
      ::alarm(20); // a blocked start-up ends here
      enableCrashReporting(home.path, "http://127.0.0.1:9", CRASH_HANDLER_PATH);
      createOrExit("settings")->release();
      return isCrashHandlerRunning() ? 0 : 1;
    });
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err,
              "Warning: the settings record " + settings + c.problem + "; crash reporting writes a new one\n");
    EXPECT_EQ(TestSupport::readWholeFile(settings), "uploads_enabled=1\n");

    // In the handler after a crash: the record is swapped after start-up.
    TempDir crashHome;
    std::string database = crashHome / "crashdb";
    TestSupport::LoopbackHttpServer server;
    outcome = TestSupport::runInChild([&] {
      enableCrashReporting(crashHome.path, server.url(), CRASH_HANDLER_PATH);
      sendStandardErrorTo(crashHome / "stderr.txt");
      createOrExit("settings-after-start");
      if (::rename((database + "/settings").c_str(), (database + "/old-settings").c_str()) != 0)
        return 2;
      c.make(database + "/settings");
      crashWritingTo(0x70);
      return 1;
    });
    EXPECT_EQ(outcome.exitCode, 128 + SIGSEGV);
    std::vector<std::string> pending = waitForFiles(database + "/pending", 1);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(handlersLeftAfter(database, 10), 0u);
    std::string reportId = llvm::StringRef(pending[0]).drop_back(5).str(); // ".json"
    EXPECT_EQ(TestSupport::readWholeFile(crashHome / "stderr.txt"), "vorlant-crashpad-handler: the settings record " +
                                                                        database + "/settings" + c.problem +
                                                                        "; report " + reportId + " stays pending\n");
    EXPECT_TRUE(server.waitForRequests(1, std::chrono::seconds(0)).empty());
  }
}

// A handler that never says it is ready is given up after ten seconds and
// ended, with whatever it started.
TEST(CrashReporting, AHandlerThatNeverBecomesReadyIsEnded) {
  TempDir home, bin;
  std::string pids = bin / "pids";
  std::string handler = bin / "silent-handler";
  TestSupport::writeNewFile(handler, "#!/bin/sh\nsleep 60 &\necho \"$$ $!\" > " + pids + "\nwait\n");
  ::chmod(handler.c_str(), 0700);
  Outcome outcome = TestSupport::runInChild([&] {
    enableCrashReporting(home.path, "http://127.0.0.1:9", handler);
    Context *context = createOrExit("never-ready");
    bool running = isCrashHandlerRunning();
    context->release();
    return running ? 1 : 0;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.err.find(std::string(FailureLinePrefix) + "crashpad failed to start handler"), std::string::npos)
      << outcome.err;
  int script = 0, sleeper = 0;
  ASSERT_EQ(std::sscanf(TestSupport::readWholeFile(pids).c_str(), "%d %d", &script, &sleeper), 2);
  bool ended = false;
  for (int round = 0; round < 100 && !ended; ++round) {
    ended = processEnded(script) && processEnded(sleeper);
    if (!ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(processEnded(script)) << "the handler " << script << " is still running";
  EXPECT_TRUE(processEnded(sleeper)) << "the handler's child " << sleeper << " is still running";
  ::kill(script, SIGKILL);
  ::kill(sleeper, SIGKILL);
}

// Start-up failures print their one line and the context is created anyway.
TEST(CrashReporting, StartUpFailuresPrintOneLineAndTheContextIsCreated) {
  TempDir noHandlerDir;
  struct Case {
    const char *what;
    std::string home;
    std::string handler;
    std::string path;
    std::string cause;
  };
  TempDir home;
  const Case cases[] = {
      {"configured handler missing", home.path, "/nonexistent/vorlant-crashpad-handler", "",
       "crashpad failed to start handler"},
      {"configured handler not a program", home.path, home / "crashdb/settings", "",
       "crashpad failed to start handler"},
      {"no handler on the search path", home.path, "", noHandlerDir.path,
       "while locating crashpad handler: unable to locate crashpad handler executable"},
      {"no data directory can be made", "/proc/self/no-such-dir", CRASH_HANDLER_PATH, "",
       "/proc/self/no-such-dir could not be created: "},
  };
  for (const Case &c : cases) {
    Outcome outcome = TestSupport::runInChild([&] {
      enableCrashReporting(c.home, "http://127.0.0.1:9", c.handler);
      if (!c.path.empty())
        ::setenv("PATH", c.path.c_str(), 1);
      Context *context = createOrExit("failing");
      bool ok = context && getCurrentZarvoContextPointerOrNull() == context && !isCrashHandlerRunning();
      context->release();
      return ok ? 0 : 1;
    });
    EXPECT_EQ(outcome.exitCode, 0) << c.what << "\n" << outcome.err;
    EXPECT_EQ(countLines(outcome.err, "Failed to initialize Crashpad"), 1) << c.what << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(FailureLinePrefix + c.cause), std::string::npos) << c.what << "\n" << outcome.err;
  }
}

// One handler serves the process: a second context starts none. The
// handler has /dev/null for input and no descriptor of the host but its
// standard output and error and its socket.
TEST(CrashReporting, OneHandlerPerProcessWithNoHostDescriptors) {
  TempDir home;
  std::string database = home / "crashdb";
  Outcome outcome = TestSupport::runInChild([&] {
    enableCrashReporting(home.path, "http://127.0.0.1:9", CRASH_HANDLER_PATH);
    // A descriptor opened without close-on-exec, as careless hosts do.
    int leaky = ::open("/dev/zero", O_RDONLY);
    createOrExit("once")->release();
    Context *second = createOrExit("once");
    std::vector<int> handlers = findHandlerProcesses(database);
    if (handlers.size() != 1) {
      llvm::errs() << "handlers: " << handlers.size() << "\n";
      return 1;
    }
    std::string fdDir = "/proc/" + std::to_string(handlers[0]) + "/fd";
    std::vector<std::string> fds = listFiles(fdDir);
    llvm::sort(fds);
    llvm::SmallString<64> input;
    ssize_t n = ::readlink((fdDir + "/0").c_str(), input.data(), input.capacity());
    input.resize_for_overwrite(n > 0 ? size_t(n) : 0);
    second->release();
    ::close(leaky);
    if (fds != std::vector<std::string>{"0", "1", "2", "3"} || input != "/dev/null") {
      llvm::errs() << "descriptors: " << llvm::join(fds, ",") << " input: " << input << "\n";
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  // The handler ends with the process it served.
  for (int round = 0; round < 200 && !findHandlerProcesses(database).empty(); ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(findHandlerProcesses(database).empty());
}

// The options' flag and the configuration keep the handler from starting;
// crash reporting follows telemetry unless it is set itself.
TEST(CrashReporting, TheOptionsAndTheConfigurationTurnItOff) {
  struct Case {
    const char *what;
    const char *crash; // null: unset
    const char *telemetry;
    bool disableOption;
    bool started;
  };
  const Case cases[] = {
      {"on", "1", "0", false, true},
      {"off by the options", "1", "1", true, false},
      {"off by its key", "0", "1", false, false},
      {"follows telemetry off", nullptr, "0", false, false},
      {"follows telemetry on", nullptr, "1", false, true},
      {"default on", nullptr, nullptr, false, true},
  };
  for (const Case &c : cases) {
    TempDir home;
    Outcome outcome = TestSupport::runInChild([&] {
      enableCrashReporting(home.path, "http://127.0.0.1:9", CRASH_HANDLER_PATH);
      for (auto [name, value] : {std::pair{"VORLANT_CRASH_REPORTING_ENABLED", c.crash},
                                 std::pair{"VORLANT_TELEMETRY_ENABLED", c.telemetry}}) {
        if (value)
          ::setenv(name, value, 1);
        else
          ::unsetenv(name);
      }
      Init::Options options;
      options.disableCrashReporting = c.disableOption;
      Context *context = createOrExit("switch", options);
      bool started = isCrashHandlerRunning();
      context->release();
      return started ? 10 : 11;
    });
    EXPECT_EQ(outcome.exitCode, c.started ? 10 : 11) << c.what << "\n" << outcome.err;
    EXPECT_EQ(llvm::sys::fs::exists(home / "crashdb"), c.started) << c.what;
  }
}

// Start-up leaves uploads on whatever the settings record said before.
TEST(CrashReporting, StartUpSwitchesUploadsOn) {
  for (const char *before : {"", "uploads_enabled=0\n", "uploads_enabled=1\n", "something else\n"}) {
    TempDir home;
    if (*before)
      TestSupport::writeNewFile(home / "crashdb/settings", before);
    Outcome outcome = TestSupport::runInChild([&] {
      enableCrashReporting(home.path, "http://127.0.0.1:9", CRASH_HANDLER_PATH);
      createOrExit("uploads")->release();
      return isCrashHandlerRunning() ? 0 : 1;
    });
    EXPECT_EQ(outcome.exitCode, 0) << before << outcome.err;
    EXPECT_EQ(TestSupport::readWholeFile(home / "crashdb/settings"), "uploads_enabled=1\n") << before;
    for (const char *folder : {"new", "pending", "completed"})
      EXPECT_TRUE(llvm::sys::fs::is_directory(home / ("crashdb/" + std::string(folder)))) << folder;
  }
}

// A configuration that does not load stops start-up before the handler.
TEST(CrashReporting, AConfigurationErrorStartsNoHandler) {
  TempDir home;
  TestSupport::writeNewFile(home / "vorlant.cfg", "[crash_reporting]\nthis line is malformed\n");
  Outcome outcome = TestSupport::runInChild([&] {
    enableCrashReporting(home.path, "http://127.0.0.1:9", CRASH_HANDLER_PATH);
    Result<Context *> context = Init::createContext("bad-config", Init::Options(), "");
    return !context.ok() && !isCrashHandlerRunning() && !getCurrentZarvoContextPointerOrNull() ? 0 : 1;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_FALSE(llvm::sys::fs::exists(home / "crashdb"));
}

TEST(CrashReporting, TheUploadAddressEncodesTheProgramName) {
  Config configured;
  configured.set("crash_reporting.url", "http://127.0.0.1:8080/upload");
  struct Case {
    const char *program;
    const char *path;
  };
  const Case cases[] = {
      {"", "/"},     {"AZaz09-._~", "/AZaz09-._~"},         {"a b/c?d#e&f=g%h", "/a%20b%2Fc%3Fd%23e%26f%3Dg%25h"},
      {"..", "/.."}, {"\xC3\xBC\x01\xFF", "/%C3%BC%01%FF"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(getCrashUploadURL(&configured, c.program), std::string("http://127.0.0.1:8080/upload") + c.path)
        << c.program;

  // Without an address of its own, the product's endpoint lies under the
  // reserved ".invalid" domain unless the build names a real one.
  for (Config *config : {static_cast<Config *>(nullptr), new Config()}) {
    std::string url = getCrashUploadURL(config, "tool");
    llvm::StringRef rest(url);
    ASSERT_TRUE(rest.consume_front("https://")) << url;
    llvm::StringRef host = rest.split('/').first;
    EXPECT_TRUE(host.ends_with(".invalid")) << url;
    EXPECT_TRUE(llvm::StringRef(url).ends_with("/tool")) << url;
    delete config;
  }
}

TEST(CrashReporting, TheHandlerIsFoundInTheConfigurationOrOnTheSearchPath) {
  Config configured;
  configured.set("crash_reporting.handler_path", "/not/checked/here");
  Result<std::string> fromConfig = findCrashHandler(&configured);
  ASSERT_TRUE(fromConfig.ok());
  EXPECT_EQ(fromConfig.value(), "/not/checked/here");

  TempDir bin;
  std::string handler = bin / "vorlant-crashpad-handler";
  TestSupport::writeNewFile(handler, "#!/bin/sh\n");
  ::chmod(handler.c_str(), 0755);
  Outcome outcome = TestSupport::runInChild([&] {
    ::setenv("PATH", bin.path.c_str(), 1);
    Result<std::string> found = findCrashHandler(nullptr);
    if (!found.ok() || found.value() != handler)
      return 1;
    ::setenv("PATH", "/nonexistent", 1);
    Result<std::string> missing = findCrashHandler(nullptr);
    return !missing.ok() && llvm::StringRef(missing.errorText()) == "unable to locate crashpad handler executable" ? 0
                                                                                                                   : 2;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(getCrashDatabaseDir("/data/dir"), "/data/dir/crashdb");
}

} // namespace

//===- init/CrashReporting.cpp - Starting crash reporting -----------------===//
#include "init/CrashReporting.h"

#include "init/Config.h"
#include "init/Directories.h"
#include "platform/crash/CrashClient.h"
#include "platform/crash/ReportDatabase.h"
#include "runtime/Support.h"

#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/raw_ostream.h"

#include <atomic>
#include <mutex>

#ifndef XELRT_CRASH_UPLOAD_URL
// Gathers what a Crashpad handler needs, from database directory and handler program to upload
// address and annotations, and then launches it. startCrashReporting drives the helpers and leaves
// at the first step it cannot do without, printing the cause through reportFailure. A mutex and an
// atomic flag are the shared state: the mutex admits one start at a time, and the flag is set only
// after a successful launch, so a later call can try again after a failure.
#define XELRT_CRASH_UPLOAD_URL "https://crash-reports.vorlant.invalid"
#endif

namespace Q {

namespace {

constexpr llvm::StringLiteral HandlerProgram = "vorlant-crashpad-handler";

std::mutex startMutex;
std::atomic<bool> handlerRunning{false};

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Bytes are read as unsigned, so the shift and the mask each give an index from 0 to 15 even for
// bytes above 127. A space (0x20) becomes "%20", and the two UTF-8 bytes 0xC3 0xA9 become
// "%C3%A9".
void appendPercentEncoded(std::string &out, llvm::StringRef text) {
  static const char Hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
}

void reportFailure(const llvm::Twine &cause) {
  llvm::errs() << "Failed to initialize Crashpad.  Crash reporting will not be available.  Cause: " << cause << "\n";
}

} // namespace

// The telemetry setting is passed as the fallback, so an explicit crash key wins over it:
// telemetry off with no crash key gives false, telemetry off with the crash key true gives true.
bool isCrashReportingEnabled(const Config &config) {
  return getConfigBool(config, "crash_reporting.enabled", getConfigBool(config, "telemetry.enabled", true));
}

std::string getCrashDatabaseDir(llvm::StringRef dataDirectory) {
  llvm::SmallString<256> path(dataDirectory);
  llvm::sys::path::append(path, "crashdb");
  return std::string(path);
}

Result<std::string> findCrashHandler(const Config *config) {
  if (config) {
    llvm::StringRef configured = getConfigString(*config, "crash_reporting.handler_path");
    if (!configured.empty())
      return configured.str();
  }
  llvm::ErrorOr<std::string> found = llvm::sys::findProgramByName(HandlerProgram);
  if (found && !found->empty())
    return *found;
  return Result<std::string>::error("unable to locate crashpad handler executable");
}

// The base is used as written and only the program name is encoded, so a name such as "a/b"
// becomes "a%2Fb" and stays one path segment.
std::string getCrashUploadURL(const Config *config, llvm::StringRef programName) {
  llvm::StringRef base = config ? getConfigString(*config, "crash_reporting.url") : llvm::StringRef();
  std::string url = base.empty() ? std::string(XELRT_CRASH_UPLOAD_URL) : base.str();
  url += '/';
  appendPercentEncoded(url, programName);
  return url;
}

void startCrashReporting(llvm::StringRef programName, llvm::StringRef machineId, llvm::StringRef sessionId,
                         const Config *config) {
  // Held for the whole start, so two contexts created at once cannot both find the flag false and
  // launch two handlers.
  std::lock_guard<std::mutex> lock(startMutex);
  // One handler serves the process for its whole life; a later context does
  // not start a second one.
  if (handlerRunning.load())
    return;

  Result<std::string> dataDirectory = getDataDirectory(/*create=*/true);
  if (!dataDirectory.ok())
    return reportFailure(dataDirectory.errorText());
  std::string databaseDir = getCrashDatabaseDir(dataDirectory.value());

  Result<std::string> handler = findCrashHandler(config);
  if (!handler.ok())
    return reportFailure(llvm::Twine("while locating crashpad handler: ") + handler.errorText());

  Crash::HandlerOptions options;
  options.handlerPath = handler.takeValue();
  options.databaseDir = databaseDir;
  options.metricsDir = databaseDir;
  options.url = getCrashUploadURL(config, programName);

  // Uploads are always on after a start; a database that cannot be opened
  // only skips this (the handler reports what it cannot write).
  if (std::unique_ptr<Crash::ReportDatabase> database = Crash::ReportDatabase::initialize(databaseDir)) {
    // The setting is written only when it cannot be read or is off; a database that already allows
    // uploads is left untouched.
    bool enabled = false;
    std::string problem;
    if (!database->getUploadsEnabled(enabled, &problem) || !enabled)
      (void)database->setUploadsEnabled(true);
    if (!problem.empty())
      llvm::errs() << "Warning: " << problem << "; crash reporting writes a new one\n";
  }

  options.annotations = {{"program", programName.str()},
                         {"version", getVersionString()},
                         {"machineid", machineId.str()},
                         {"sessionid", sessionId.str()}};
  options.arguments = {"--no-rate-limit"};
  options.restartable = true;
  // The start is requested synchronously because the result of startHandler decides whether the
  // flag below is set.
  options.asynchronousStart = false;
  if (!Crash::startHandler(options))
    return reportFailure("crashpad failed to start handler");
  handlerRunning.store(true);
}

bool isCrashHandlerRunning() { return handlerRunning.load(); }

} // namespace Q

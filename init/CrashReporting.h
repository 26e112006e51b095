//===- init/CrashReporting.h - Starting crash reporting ---------*- C++ -*-===//
//
// When the process context is created with crash reporting enabled, a
// separate handler process is started that writes a report into the crash
// database (the data directory followed by "crashdb") when this process
// crashes and uploads it. Start-up failures never stop the host: they print
// one line on standard error and the process runs on without crash reports.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_CRASHREPORTING_H
#define XELRT_INIT_CRASHREPORTING_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <string>

namespace Q {

class Config;

/// "crash_reporting.enabled", whose default is "telemetry.enabled", whose
/// default is true.
XELRT_API bool isCrashReportingEnabled(const Config &config);

/// \p dataDirectory followed by "crashdb".
XELRT_API std::string getCrashDatabaseDir(llvm::StringRef dataDirectory);

/// A non-empty "crash_reporting.handler_path" (not checked for existence),
/// else "vorlant-crashpad-handler" on the executable search path, else the
/// error "unable to locate crashpad handler executable".
XELRT_API Result<std::string> findCrashHandler(const Config *config);

/// A non-empty "crash_reporting.url", else the product's endpoint, followed
/// by "/" and the program name with every byte outside the URL's unreserved
/// characters percent-encoded.
XELRT_API std::string getCrashUploadURL(const Config *config, llvm::StringRef programName);

/// Starts the crash handler with the annotations "program", "version",
/// "machineid" and "sessionid", unless one already runs in this process. A
/// failure prints "Failed to initialize Crashpad.  Crash reporting will not
/// be available.  Cause: " and its cause on standard error.
XELRT_API void startCrashReporting(llvm::StringRef programName, llvm::StringRef machineId, llvm::StringRef sessionId,
                                   const Config *config);

/// Whether a crash handler was started in this process.
XELRT_API bool isCrashHandlerRunning();

} // namespace Q

#endif

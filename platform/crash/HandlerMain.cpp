//===- platform/crash/HandlerMain.cpp - vorlant-crashpad-handler ----------===//
//
// Started by the crash client with its end of a socket pair at descriptor 3.
// It waits until the client either closes the socket (the process ended
// without crashing) or sends one crash message; then it writes one report
// into the database, tells the client to go on dying, and, when uploads are
// enabled, uploads the report and moves it to the completed folder.
//
// Its command line is the one HandlerArguments.h describes; the metrics
// directory and --no-rate-limit are accepted and have no effect here.
//
//===----------------------------------------------------------------------===//
#include "platform/crash/CrashProtocol.h"
#include "platform/crash/CrashReport.h"
#include "platform/crash/HandlerArguments.h"
#include "platform/crash/ReportDatabase.h"
#include "platform/crash/ReportUpload.h"
#include "platform/otel/ReservedHost.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

using namespace Q::Crash;

namespace {

void sendByte(int fd, char byte) {
  while (::send(fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

} // namespace

int main(int argc, char **argv) {
  int clientFd = HandlerSocketFd;
  HandlerOptions settings = parseHandlerArguments(argc, argv, clientFd);
  // A peer that closes early must fail the upload, not end the handler.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<ReportDatabase> database = ReportDatabase::initialize(settings.databaseDir);
  if (!database) {
    std::fprintf(stderr, "vorlant-crashpad-handler: cannot open the report database \"%s\"\n",
                 settings.databaseDir.c_str());
    return 1;
  }
  sendByte(clientFd, Ready);

  CrashMessage message;
  ssize_t n;
  do
    n = ::recv(clientFd, &message, sizeof message, 0);
  while (n < 0 && errno == EINTR);
  // End of file (or a broken socket): the client is gone without crashing.
  if (n <= 0)
    return 0;
  if (size_t(n) != sizeof message || message.magic != CrashMessageMagic || message.frameCount > MaxCrashFrames) {
    std::fprintf(stderr, "vorlant-crashpad-handler: ignoring a malformed crash message\n");
    sendByte(clientFd, Acknowledged);
    return 1;
  }

  std::string reportId = newReportId();
  std::string json = formatReport(reportId, message, settings.annotations, readModules(message.pid));
  std::string fileName = reportId + ".json";
  std::string fresh = database->newFolder() + "/" + fileName;
  std::string pending = database->pendingFolder() + "/" + fileName;
  bool written = writeNewFile(fresh, json) && ::rename(fresh.c_str(), pending.c_str()) == 0;
  // The crashed process may die now: the report is on disk (or cannot be).
  sendByte(clientFd, Acknowledged);
  ::close(clientFd);
  if (!written) {
    std::fprintf(stderr, "vorlant-crashpad-handler: cannot write a report into %s: %s\n", database->directory().c_str(),
                 std::strerror(errno));
    ::unlink(fresh.c_str());
    return 1;
  }

  bool uploadsEnabled = false;
  std::string settingsProblem;
  if (!database->getUploadsEnabled(uploadsEnabled, &settingsProblem)) {
    if (!settingsProblem.empty())
      std::fprintf(stderr, "vorlant-crashpad-handler: %s; report %s stays pending\n", settingsProblem.c_str(),
                   reportId.c_str());
    return 0;
  }
  // The built-in address under ".invalid" means no upload was configured:
  // it is not looked up, and the report stays pending.
  if (!uploadsEnabled || settings.url.empty() || otel::http::hasReservedInvalidHost(settings.url))
    return 0;
  std::string error;
  if (!uploadReport(settings.url, pending, fileName, settings.annotations, settings.attachments, error)) {
    // The report stays in the pending folder.
    std::fprintf(stderr, "vorlant-crashpad-handler: upload of report %s failed: %s\n", reportId.c_str(), error.c_str());
    return 0;
  }
  std::string completed = database->completedFolder() + "/" + fileName;
  if (::rename(pending.c_str(), completed.c_str()) != 0)
    std::fprintf(stderr, "vorlant-crashpad-handler: cannot move report %s to completed: %s\n", reportId.c_str(),
                 std::strerror(errno));
  return 0;
}

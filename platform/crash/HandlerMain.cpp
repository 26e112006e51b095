//===- platform/crash/HandlerMain.cpp - vorlant-crashpad-handler ----------===//
//
// Started by the crash client with its end of a socket pair at descriptor 3.
// It waits until the client either closes the socket (the process ended
// without crashing) or sends one crash message; then it writes one report
// into the database, tells the client to go on dying, and, when uploads are
// enabled, uploads the report and moves it to the completed folder.
//
// Options: --database=DIR --metrics-dir=DIR --url=URL --annotation=KEY=VALUE
// (repeated) --attachment=FILE (repeated) --initial-client-fd=N
// --no-rate-limit. Unknown options are ignored, so newer clients can start
// an older handler.
//
//===----------------------------------------------------------------------===//
#include "platform/crash/CrashProtocol.h"
#include "platform/crash/CrashReport.h"
#include "platform/crash/ReportDatabase.h"
#include "platform/crash/ReportUpload.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace Q::Crash;

namespace {

struct HandlerSettings {
  std::string database;
  std::string metricsDir;
  std::string url;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> attachments;
  int clientFd = HandlerSocketFd;
};

bool startsWith(const std::string &text, const char *prefix, std::string &rest) {
  size_t length = std::strlen(prefix);
  if (text.compare(0, length, prefix) != 0)
    return false;
  rest = text.substr(length);
  return true;
}

HandlerSettings parseArguments(int argc, char **argv) {
  HandlerSettings settings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (startsWith(arg, "--database=", value))
      settings.database = value;
    else if (startsWith(arg, "--metrics-dir=", value))
      settings.metricsDir = value;
    else if (startsWith(arg, "--url=", value))
      settings.url = value;
    else if (startsWith(arg, "--attachment=", value))
      settings.attachments.push_back(value);
    else if (startsWith(arg, "--initial-client-fd=", value))
      settings.clientFd = std::atoi(value.c_str());
    else if (startsWith(arg, "--annotation=", value)) {
      size_t equals = value.find('=');
      if (equals != std::string::npos)
        settings.annotations[value.substr(0, equals)] = value.substr(equals + 1);
    }
  }
  return settings;
}

void sendByte(int fd, char byte) {
  while (::send(fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

} // namespace

int main(int argc, char **argv) {
  HandlerSettings settings = parseArguments(argc, argv);
  // A peer that closes early must fail the upload, not end the handler.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<ReportDatabase> database = ReportDatabase::initialize(settings.database);
  if (!database) {
    std::fprintf(stderr, "vorlant-crashpad-handler: cannot open the report database \"%s\"\n",
                 settings.database.c_str());
    return 1;
  }
  sendByte(settings.clientFd, Ready);

  CrashMessage message;
  ssize_t n;
  do
    n = ::recv(settings.clientFd, &message, sizeof message, 0);
  while (n < 0 && errno == EINTR);
  // End of file (or a broken socket): the client is gone without crashing.
  if (n <= 0)
    return 0;
  if (size_t(n) != sizeof message || message.magic != CrashMessageMagic ||
      message.frameCount > MaxCrashFrames) {
    std::fprintf(stderr, "vorlant-crashpad-handler: ignoring a malformed crash message\n");
    sendByte(settings.clientFd, Acknowledged);
    return 1;
  }

  std::string reportId = newReportId();
  std::string json = formatReport(reportId, message, settings.annotations, readModules(message.pid));
  std::string fileName = reportId + ".json";
  std::string fresh = database->newFolder() + "/" + fileName;
  std::string pending = database->pendingFolder() + "/" + fileName;
  bool written = writeNewFile(fresh, json) && ::rename(fresh.c_str(), pending.c_str()) == 0;
  // The crashed process may die now: the report is on disk (or cannot be).
  sendByte(settings.clientFd, Acknowledged);
  ::close(settings.clientFd);
  if (!written) {
    std::fprintf(stderr, "vorlant-crashpad-handler: cannot write a report into %s: %s\n",
                 database->directory().c_str(), std::strerror(errno));
    ::unlink(fresh.c_str());
    return 1;
  }

  bool uploadsEnabled = false;
  if (!database->getUploadsEnabled(uploadsEnabled) || !uploadsEnabled || settings.url.empty())
    return 0;
  std::string error;
  if (!uploadReport(settings.url, pending, fileName, settings.annotations, settings.attachments, error)) {
    // The report stays in the pending folder.
    std::fprintf(stderr, "vorlant-crashpad-handler: upload of report %s failed: %s\n", reportId.c_str(),
                 error.c_str());
    return 0;
  }
  std::string completed = database->completedFolder() + "/" + fileName;
  if (::rename(pending.c_str(), completed.c_str()) != 0)
    std::fprintf(stderr, "vorlant-crashpad-handler: cannot move report %s to completed: %s\n", reportId.c_str(),
                 std::strerror(errno));
  return 0;
}

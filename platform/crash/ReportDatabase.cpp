//===- platform/crash/ReportDatabase.cpp - The crash-report database ------===//
#include "platform/crash/ReportDatabase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Q::Crash {

namespace {

/// Creates \p path and its missing parents; true when it is a directory now.
bool makeDirectories(const std::string &path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0)
    return S_ISDIR(info.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash)))
    return false;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

/// A settings record is one short line; nothing larger is one.
constexpr size_t MaxSettingsBytes = 4096;

/// Reads the settings record at \p path into \p text. Only a regular file
/// of at most MaxSettingsBytes is read: a FIFO would block the open, a
/// device such as /dev/zero never ends. On failure \p problem says why,
/// naming the file (empty when there is no record).
bool readSettings(const std::string &path, std::string &text, std::string &problem) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      problem = "cannot open the settings record " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = "the settings record " + path + " is not a regular file";
  } else {
    char buffer[MaxSettingsBytes + 1];
    size_t filled = 0;
    while (filled < sizeof buffer) {
      ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        problem = "cannot read the settings record " + path + ": " + std::strerror(errno);
        break;
      }
      if (n == 0)
        break;
      filled += size_t(n);
    }
    if (problem.empty() && filled > MaxSettingsBytes)
      problem = "the settings record " + path + " is larger than " + std::to_string(MaxSettingsBytes) + " bytes";
    if (problem.empty())
      text.assign(buffer, filled);
  }
  ::close(fd);
  return problem.empty();
}

/// A settings record with the given upload flag, written beside the record
/// under a random name and renamed over it, so a reader never sees half.
bool writeSettings(const std::string &path, bool uploadsEnabled) {
  unsigned char random[8] = {};
  if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
    return false;
  char suffix[2 * sizeof random + 1];
  for (size_t i = 0; i < sizeof random; ++i)
    std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
  std::string temporary = path + ".tmp-" + suffix;
  if (!writeNewFile(temporary, std::string("uploads_enabled=") + (uploadsEnabled ? "1" : "0") + "\n"))
    return false;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

} // namespace

bool writeNewFile(const std::string &path, const std::string &text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  const char *data = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= size_t(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok)
    ::unlink(path.c_str());
  return ok;
}

std::unique_ptr<ReportDatabase> ReportDatabase::initialize(const std::string &directory) {
  if (directory.empty())
    return nullptr;
  std::unique_ptr<ReportDatabase> database(new ReportDatabase(directory));
  for (const std::string &folder : {database->newFolder(), database->pendingFolder(), database->completedFolder()})
    if (!makeDirectories(folder))
      return nullptr;
  struct stat info;
  if (::stat(database->settingsPath().c_str(), &info) != 0 &&
      !writeSettings(database->settingsPath(), /*uploadsEnabled=*/false))
    return nullptr;
  return database;
}

bool ReportDatabase::getUploadsEnabled(bool &enabled, std::string *problem) const {
  std::string text, why;
  if (!readSettings(settingsPath(), text, why)) {
    if (problem)
      *problem = why;
    return false;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line == "uploads_enabled=1" || line == "uploads_enabled=0") {
      enabled = line.back() == '1';
      return true;
    }
  }
  return false;
}

bool ReportDatabase::setUploadsEnabled(bool enabled) { return writeSettings(settingsPath(), enabled); }

} // namespace Q::Crash

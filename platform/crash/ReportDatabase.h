//===- platform/crash/ReportDatabase.h - The crash-report database -*- C++ -*-===//
//
// A database is a directory with three report folders and a settings record:
//   new/        reports being written
//   pending/    complete reports not uploaded yet
//   completed/  reports the upload address accepted
//   settings    "key=value" lines; "uploads_enabled" is 0 or 1
// The client creates it and switches uploads on; the handler writes reports
// into it and reads the upload setting. Shared by both, free of LLVM so the
// handler starts fast.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_CRASH_REPORTDATABASE_H
#define XELRT_PLATFORM_CRASH_REPORTDATABASE_H

#include <memory>
#include <string>

namespace Q::Crash {

class ReportDatabase {
public:
  /// Opens the database in \p directory, creating the directory, its report
  /// folders and a settings record (uploads off) as needed. Null when any of
  /// them cannot be made.
  static std::unique_ptr<ReportDatabase> initialize(const std::string &directory);

  /// Reads whether uploads are enabled; false when the record cannot be read
  /// or holds no valid "uploads_enabled" line. Only a regular file of at
  /// most 4 KiB is read, without blocking; when the record is there but is
  /// not one, or cannot be read, \p problem (if given) says so, naming it.
  bool getUploadsEnabled(bool &enabled, std::string *problem = nullptr) const;
  /// Rewrites the settings record (atomically, by renaming a new file over
  /// it); false on failure.
  bool setUploadsEnabled(bool enabled);

  const std::string &directory() const { return root; }
  std::string newFolder() const { return root + "/new"; }
  std::string pendingFolder() const { return root + "/pending"; }
  std::string completedFolder() const { return root + "/completed"; }
  std::string settingsPath() const { return root + "/settings"; }

private:
  explicit ReportDatabase(std::string root) : root(std::move(root)) {}
  std::string root;
};

/// Writes \p text into a new file \p path (created exclusively) and flushes
/// it to disk; removes the file and returns false on failure.
bool writeNewFile(const std::string &path, const std::string &text);

} // namespace Q::Crash

#endif

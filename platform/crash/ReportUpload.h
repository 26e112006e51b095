//===- platform/crash/ReportUpload.h - Uploading one crash report -*- C++ -*-===//
#ifndef XELRT_PLATFORM_CRASH_REPORTUPLOAD_H
#define XELRT_PLATFORM_CRASH_REPORTUPLOAD_H

#include <map>
#include <string>
#include <vector>

namespace Q::Crash {

/// Sends the report file as a multipart/form-data POST to \p url: one text
/// part per annotation (named by its key) and the file as the part "report"
/// (application/json), followed by one part "attachment" per extra file.
/// True when the server answered with a 2xx status; \p error says why not.
bool uploadReport(const std::string &url, const std::string &reportPath, const std::string &reportName,
                  const std::map<std::string, std::string> &annotations, const std::vector<std::string> &attachments,
                  std::string &error);

} // namespace Q::Crash

#endif

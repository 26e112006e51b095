//===- test/backends/TestSupport.cpp - Files and child processes ----------===//
#include "TestSupport.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

namespace Q::PLIX::testing {

// Gives tests scratch directories and child processes whose output comes back as a string.
// runProgram joins the two: it writes the input into a TempDirectory, redirects the child's
// streams to files there, and reads the output back before the destructor deletes them. fileCheck
// builds on runProgram, passing the checks as a file and the text as standard input.
TempDirectory::TempDirectory() {
  std::error_code ec = llvm::sys::fs::createUniqueDirectory("xelrt-backends", dir);
  EXPECT_FALSE(ec) << ec.message();
}

TempDirectory::~TempDirectory() { llvm::sys::fs::remove_directories(dir); }

std::string TempDirectory::file(llvm::StringRef name) const {
  llvm::SmallString<128> path(dir);
  llvm::sys::path::append(path, name);
  return path.str().str();
}

std::vector<std::string> TempDirectory::list() const {
  std::vector<std::string> names;
  std::error_code ec;
  // An error ends the walk and leaves the names gathered so far. Directory order is unspecified,
  // hence the sort below.
  for (llvm::sys::fs::directory_iterator it(dir, ec), end; it != end && !ec; it.increment(ec))
    names.push_back(llvm::sys::path::filename(it->path()).str());
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(llvm::StringRef path, llvm::StringRef bytes) {
  int fd;
  std::error_code ec = llvm::sys::fs::openFileForWrite(path, fd, llvm::sys::fs::CD_CreateNew);
  // A failed ASSERT returns from this function only, before the unopened descriptor is used; the
  // caller carries on.
  ASSERT_FALSE(ec) << path.str() << ": " << ec.message();
  llvm::raw_fd_ostream out(fd, /*shouldClose=*/true);
  out << bytes;
}

std::string readFile(llvm::StringRef path) {
  // An unreadable file yields the same empty string as an empty one.
  auto buffer = llvm::MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false);
  return buffer ? (*buffer)->getBuffer().str() : std::string();
}

ChildResult runProgram(llvm::StringRef program, llvm::ArrayRef<std::string> arguments, llvm::StringRef input) {
  TempDirectory scratch;
  std::string outputPath = scratch.file("output");
  std::string inputPath = scratch.file("input");
  writeFile(inputPath, input);
  std::vector<llvm::StringRef> argv{program};
  for (const std::string &argument : arguments)
    argv.push_back(argument);
  // In order: standard input, output and error. The last two share one path, so both streams land
  // in one file.
  std::optional<llvm::StringRef> redirects[] = {llvm::StringRef(inputPath), llvm::StringRef(outputPath),
                                                llvm::StringRef(outputPath)};
  std::string error;
  // The nullopt keeps the parent's environment, and the first zero means no time limit.
  int code = llvm::sys::ExecuteAndWait(program, argv, std::nullopt, redirects, 0, 0, &error);
  std::string output = readFile(outputPath);
  // A negative code means the program could not be run or crashed, so the reason is added to
  // whatever it printed.
  if (code < 0)
    output += error;
  return {code, output};
}

std::string fileCheck(llvm::StringRef text, llvm::StringRef checks) {
  TempDirectory scratch;
  std::string checkFile = scratch.file("checks");
  writeFile(checkFile, checks);
  ChildResult result = runProgram("/usr/lib/llvm-22/bin/FileCheck", {checkFile}, text);
  return result.exitCode == 0 ? std::string() : result.output;
}

std::string systemCCompiler() {
  // The first name found on PATH wins: without cc, an installed gcc is chosen before clang-22.
  for (const char *name : {"cc", "gcc", "clang-22"})
    if (auto found = llvm::sys::findProgramByName(name))
      return *found;
  return "cc";
}

} // namespace Q::PLIX::testing

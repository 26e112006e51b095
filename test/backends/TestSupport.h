//===- test/backends/TestSupport.h - Files and child processes --*- C++ -*-===//
#ifndef XELRT_TEST_BACKENDS_TESTSUPPORT_H
#define XELRT_TEST_BACKENDS_TESTSUPPORT_H

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringRef.h"

#include <string>
#include <vector>

namespace Q::PLIX::testing {

/// A directory created exclusively, removed with its contents on every path.
class TempDirectory {
public:
  TempDirectory();
  ~TempDirectory();
  llvm::StringRef path() const { return dir; }
  std::string file(llvm::StringRef name) const;
  /// The names of the regular files in the directory, sorted.
  std::vector<std::string> list() const;

private:
  llvm::SmallString<128> dir;
};

/// Writes \p bytes to \p path (created exclusively).
void writeFile(llvm::StringRef path, llvm::StringRef bytes);
std::string readFile(llvm::StringRef path);

struct ChildResult {
  int exitCode;
  std::string output; // standard output and standard error
};

/// Runs \p program with \p arguments (an argument vector, no shell) and
/// collects what it prints; \p input, when given, is its standard input.
ChildResult runProgram(llvm::StringRef program, llvm::ArrayRef<std::string> arguments, llvm::StringRef input = "");

/// Runs FileCheck-22 with \p checks over \p text; empty on success, else its
/// report.
std::string fileCheck(llvm::StringRef text, llvm::StringRef checks);

/// The system C compiler.
std::string systemCCompiler();

} // namespace Q::PLIX::testing

#endif

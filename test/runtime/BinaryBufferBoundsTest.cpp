//===- test/runtime/BinaryBufferBoundsTest.cpp - Writes stay inside buffers ===//
//
// A mapped file region and a positional write have a fixed end: a write that
// would cross it is refused before a byte lands, and the process ends with
// the misuse named. Each write runs in a forked child; the parent reads the
// file afterwards.
//
//===----------------------------------------------------------------------===//
#include "runtime/BinaryBuffer.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/FileSystem.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

using namespace Q;

namespace {

/// An 8-byte file holding "........", mapped for writing in the child.
BinaryBufferOStream *mapEightBytes(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  std::error_code ec;
  llvm::sys::fs::mapped_file_region region(llvm::sys::fs::convertFDToNativeFile(fd),
                                           llvm::sys::fs::mapped_file_region::readwrite, 8, 0, ec);
  ::close(fd);
  if (ec)
    std::_Exit(3);
  return new BinaryBufferOStream(std::move(region), path);
}

TEST(BinaryBufferBounds, WritesPastAFixedEndAreRefused) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> write;
    const char *fatal;
    const char *fileAfter;
  } cases[] = {
      {"appending past a mapped region",
       [](const std::string &path) {
         BinaryBufferOStream *stream = mapEightBytes(path);
         *stream << "12345";
         *stream << "6789"; // one byte too many
       },
       "write past the end of a mapped binary buffer", "12345..."},
      {"a positional write past a mapped region",
       [](const std::string &path) {
         BinaryBufferOStream *stream = mapEightBytes(path);
         stream->pwrite("ab", 2, 6);
         stream->pwrite("xyz", 3, 6);
       },
       "positional write past the end of a binary buffer", "......ab"},
      {"a positional write past zero-filled bytes",
       [](const std::string &) {
         BinaryBufferOStream stream(8);
         stream.pwrite("x", 1, 8);
       },
       "positional write past the end of a binary buffer", "........"},
  };
  for (const Case &c : cases) {
    TestSupport::TempDir dir;
    std::string path = dir / "region";
    TestSupport::writeNewFile(path, "........");
    TestSupport::Outcome outcome = TestSupport::runInChild([&] {
      c.write(path);
      return 0;
    });
    EXPECT_EQ(outcome.exitCode, 128 + SIGABRT) << c.what;
    EXPECT_NE(outcome.err.find(c.fatal), std::string::npos) << c.what << ": " << outcome.err;
    EXPECT_EQ(TestSupport::readWholeFile(path), c.fileAfter) << c.what;
  }
}

} // namespace

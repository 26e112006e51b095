//===- test/runtime/TensorDumpTest.cpp - Binary dumps of tensors ----------===//
//
// Dump files are read back by a reader of this test's own, written from the
// file format, not with the writer's code.
//
//===----------------------------------------------------------------------===//
#include "runtime/TensorDump.h"
#include "init/Context.h"
#include "init/ContextStartup.h"
#include "runtime/CInterface.h"
#include "runtime/DType.h"
#include "runtime/TensorPrint.h"
#include "runtime/TensorShape.h"
#include "test/support/TestSupport.h"
#include "test/support/ZarvoReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <vector>

using namespace Q;
using TestSupport::TempDir;
using namespace ZarvoTest;

namespace {

// The explicit size keeps zero bytes inside the data, which a plain C string conversion would cut
// off. This lets file contents be compared with memory as strings.
std::string asBytes(const void *data, size_t size) { return std::string(static_cast<const char *>(data), size); }

/// Dumps with the writer, capturing its announcement on standard error.
Result<void> dump(const std::string &directory, llvm::StringRef label, const TensorShape &shape, const void *data,
                  uint64_t size, bool withHeader, std::string *announced = nullptr) {
  // Capturing has to end before anything is returned, on failure as well as success, because only
  // one capture of the stream can be active at a time.
  testing::internal::CaptureStderr();
  Result<void> written = writeTensorDump(directory, label, shape, data, size, withHeader);
  std::string log = testing::internal::GetCapturedStderr();
  if (announced)
    *announced = log;
  return written;
}

TEST(TensorDump, AHeaderedDumpReadsBack) {
  TempDir dir;
  float values[] = {1, 2, 3, 4, 5, 6};
  int64_t dims[] = {2, 3};
  TensorShape shape(dims, 2, DType::F32);
  // Neither level of this directory has been made by the test, so the writer has to create both.
  std::string out = dir / "out/sub", announced;
  Result<void> written = dump(out, "a/b c", shape, values, sizeof values, true, &announced);
  ASSERT_TRUE(written.ok()) << written.errorText();
  // The slash and the space in the label each become an underscore, and a dump with a header gets
  // the extension. The raw dump further down has none.
  std::string path = out + "/a_b_c.zarvo";
  EXPECT_EQ(announced, "Writing debug binary tensor 2x3xf32 of 24 bytes to '" + path + "'\n");

  ZarvoFile file = readZarvo(path);
  EXPECT_EQ(file.magic, 0x932B2B7A6F765193ull);
  EXPECT_EQ(file.reserved, 0u);
  EXPECT_EQ(file.version, 1u);
  // 14 fixed bytes, 5 for the name and 4 for each of the two dimensions make 27, which puts the
  // data at offset 27 + 24 = 51.
  EXPECT_EQ(file.headerSize, 14u + 5 + 4 * 2);
  EXPECT_EQ(file.name, "a_b_c");
  // The literal pins the code stored in the file, so renumbering the element types would fail here
  // even if writer and enum still agreed.
  EXPECT_EQ(file.elementType, 81);
  EXPECT_EQ(file.rank, 2);
  // The shape holds 64-bit dimensions, but the file stores them in 32 bits.
  EXPECT_EQ(file.dims, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(file.dataOffset, file.headerSize + 24);
  EXPECT_EQ(file.data, asBytes(values, sizeof values));

  struct stat info;
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  // The mask leaves out the group bits, since the process umask may clear some of them. The owner
  // must have full access and others none.
  EXPECT_EQ(info.st_mode & 0707, 0700) << "made for the owner and group only";
}

// The label has ten letters and nine separators, each replaced by one underscore, so the name
// keeps its 19 characters. With no dimensions the header is 14 + 19 = 33 bytes.
TEST(TensorDump, EveryUnsafeCharacterIsReplacedAndRankZeroWorks) {
  TempDir dir;
  int16_t value = -5;
  TensorShape scalar(nullptr, 0, DType::SI16);
  ASSERT_TRUE(dump(dir.path, "p q\\r/s:t?u\"v<w>x|y", scalar, &value, sizeof value, true).ok());
  ZarvoFile file = readZarvo(dir / "p_q_r_s_t_u_v_w_x_y.zarvo");
  EXPECT_EQ(file.name, "p_q_r_s_t_u_v_w_x_y");
  EXPECT_EQ(file.headerSize, 14u + 19);
  EXPECT_EQ(file.rank, 0);
  EXPECT_EQ(file.elementType, uint8_t(DType::SI16));
  EXPECT_EQ(file.data, asBytes(&value, sizeof value));
}

// A 2x4 shape of one-byte elements needs 8 bytes, so the last two of the ten supplied must not
// reach the file.
TEST(TensorDump, ARawDumpHoldsTheBytesTheShapeNeeds) {
  TempDir dir;
  uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  int64_t dims[] = {2, 4};
  // More bytes than the shape needs: only the tensor's own are written.
  ASSERT_TRUE(dump(dir.path, "raw", TensorShape(dims, 2, DType::UI8), bytes, sizeof bytes, false).ok());
  EXPECT_EQ(TestSupport::readWholeFile(dir / "raw"), asBytes(bytes, 8));
}

// A label from compiled code is cut at its first NUL before it names a file:
// what follows cannot reach another directory.
TEST(TensorDump, ALabelEndsAtItsFirstNul) {
  TempDir dir;
  int32_t value = 3;
  TensorShape scalar(nullptr, 0, DType::SI32);
  const char label[] = "ab\0/../../escape";
  // Passing sizeof label - 1 drops only the final terminator, so the embedded NUL and the 13
  // characters after it do reach the writer. A plain pointer would stop at the NUL and test
  // nothing.
  ASSERT_TRUE(dump(dir.path, llvm::StringRef(label, sizeof label - 1), scalar, &value, 4, true).ok());
  ZarvoFile file = readZarvo(dir / "ab.zarvo");
  EXPECT_EQ(file.name, "ab");
  EXPECT_EQ(file.headerSize, 14u + 2);
  // Cutting at a leading NUL leaves an empty label, which is refused with the same error as a
  // missing one.
  Result<void> onlyNul = dump(dir.path, llvm::StringRef("\0x", 2), scalar, &value, 4, true);
  EXPECT_STREQ(onlyNul.errorText(), "Debug printing of tensors in binary format requires a label");
}

TEST(TensorDump, ASymbolicLinkIsNotFollowed) {
  TempDir dir;
  std::string target = dir / "precious";
  TestSupport::writeNewFile(target, "keep me");
  // The link sits at exactly the path the writer will open for label "t". Following it would
  // overwrite the target, so the target's contents are checked as well as the error.
  ASSERT_EQ(::symlink(target.c_str(), (dir / "t.zarvo").c_str()), 0);
  int32_t value = 3;
  Result<void> written = dump(dir.path, "t", TensorShape(nullptr, 0, DType::SI32), &value, 4, true);
  EXPECT_STREQ(written.errorText(), ("Unable to write to debug tensor binary '" + (dir / "t.zarvo") + "'").c_str());
  EXPECT_EQ(TestSupport::readWholeFile(target), "keep me");
}

TEST(TensorDump, BadRequestsAreErrorsAndWriteNothing) {
  TempDir dir;
  // This file has two uses: it blocks the creation of a directory beneath it, and it is the single
  // entry expected when the directory is counted at the end.
  TestSupport::writeNewFile(dir / "a-file", "x");
  // Four floats take the 16 bytes that a 2x2xf32 shape needs. The short case only understates the
  // size to 12.
  float values[4] = {};
  int64_t square[] = {2, 2}, dynamic[] = {2, -1};
  TensorShape shape(square, 2, DType::F32);
  struct Case {
    const char *what;
    std::string directory;
    std::string label;
    TensorShape shape;
    uint64_t size;
    std::string error;
  } cases[] = {
      {"no label", dir.path, "", shape, 16, "Debug printing of tensors in binary format requires a label"},
      {"a short buffer", dir.path, "short", shape, 12,
       "tensor of shape 2x2xf32 needs 16 bytes but its buffer holds 12"},
      {"a dynamic dimension", dir.path, "dyn", TensorShape(dynamic, 2, DType::F32), 16,
       "tensor of shape 2x?xf32 has a dynamic dimension"},
      {"no byte size", dir.path, "odd", TensorShape(square, 2, DType(65)), 16,
       "element type eltType<unknown65> has no known byte size"},
      {"a directory that cannot be made", dir / "a-file/sub", "t", shape, 16,
       "Unable to create output directory for writing debug tensor binary: Not a directory"},
  };
  for (const Case &c : cases) {
    Result<void> written = dump(c.directory, c.label, c.shape, values, c.size, true);
    EXPECT_STREQ(written.errorText(), c.error.c_str()) << c.what;
  }
  std::error_code error;
  int files = 0;
  // Directories count as entries too, so one left behind by a refused dump would also fail the
  // check. An iteration error ends the loop.
  for (llvm::sys::fs::directory_iterator it(dir.path, error), end; it != end && !error; it.increment(error))
    ++files;
  EXPECT_EQ(files, 1) << "only the file the test made";
}

// Compiled code dumps through the C entry point under the host's options.
TEST(TensorDump, TheEntryPointDumpsUnderTheContextsOptions) {
  TempDir dir;
  // The context belongs to the process, so it is created in a child. The child reports through its
  // exit code and output, with 2 meaning that no context could be made, and the checks run in the
  // parent.
  TestSupport::Outcome outcome = TestSupport::runInChild([&] {
    Result<Context *> context = Init::createContext("dump-test", Init::Options(), "");
    if (!context.ok())
      return 2;
    // The options must be in the store before the print call, which looks them up there. Here
    // style 4 sends the tensor to a file in the given directory.
    context.value()->store().emplace<DebugTensorPrintOptions>(DebugTensorPrintOptions{4, 6, dir / "dumps"});
    float values[] = {1, 2, 3, 4, 5, 6};
    int64_t dims[] = {2, 3};
    XEL_RT_DebugTensorPrint("layer:1", 7, int(DType::F32), dims, 2, values, sizeof values);
    context.value()->release();
    return 0;
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  std::string path = dir / "dumps/layer_1.zarvo";
  EXPECT_EQ(outcome.err, "Writing debug binary tensor 2x3xf32 of 24 bytes to '" + path + "'\n");
  ZarvoFile file = readZarvo(path);
  EXPECT_EQ(file.name, "layer_1");
  EXPECT_EQ(file.dims, (std::vector<int32_t>{2, 3}));
  // The array printed above exists only in the child's lambda, so the parent needs its own copy of
  // the values.
  float expected[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(file.data, asBytes(expected, sizeof expected));
}

} // namespace

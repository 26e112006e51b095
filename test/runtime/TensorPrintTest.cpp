//===- test/runtime/TensorPrintTest.cpp - Text prints of tensors ----------===//
//
// A golden table of both text layouts, then the C entry point: unlabelled,
// and labelled through the process context (in forked children, since the
// context is process state).
//
//===----------------------------------------------------------------------===//
#include "runtime/TensorPrint.h"
#include "init/Context.h"
#include "init/ContextStartup.h"
#include "runtime/CInterface.h"
#include "runtime/DType.h"
#include "runtime/TensorShape.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <numeric>
#include <vector>

using namespace Q;
using TestSupport::Outcome;
using TestSupport::runInChild;

namespace {

/// Raw element bytes made from values of type T.
template <typename T> std::vector<unsigned char> bytesOf(std::initializer_list<T> values) {
  // The bytes are copied in host order, just as a tensor buffer would hold them. Four int32_t
  // values, for instance, give 16 bytes.
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}
// Counts up from 0 in type T, so each printed value equals its position and an elided range is
// easy to see. With int8_t and a count of 8 this is 8 bytes, with int32_t it is 32.
template <typename T> std::vector<unsigned char> iota(size_t count) {
  std::vector<T> values(count);
  std::iota(values.begin(), values.end(), T(0));
  std::vector<unsigned char> bytes(count * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// One row of the golden table. Its text and its error are checked independently, because a print
// that fails may already have written something.
struct PrintCase {
  const char *what;
  std::vector<int64_t> dims;
  DType type;
  // May be shorter than the shape needs, or empty, which is how the rows on buffer checks are
  // built.
  std::vector<unsigned char> data;
  // 0 is the bracketed tensor(...) layout and 1 the tensor<...> line. The table shows 2, 3 and 4
  // printing nothing here, and other values are refused.
  uint32_t style;
  // Sets the digits after the point in the exponent form of style 1: 2 gives 1.00e+00. Style 0
  // prints four decimals even though its rows pass 6.
  uint32_t precision;
  // The complete text left in the stream, compared even in rows that expect an error.
  const char *expected;
  const char *error; // null: the print succeeds
};

// Style 0 shows up to six entries along a dimension and shortens eight to the first three and the
// last three, for columns, rows and blocks alike. Ranks 0 and 1 are still wrapped in two brackets.
// The styles also report trouble differently: style 0 writes the problem into the text and
// succeeds, while style 1 returns it as an error. A 2x2xsi32 shape with 12 bytes instead of 16
// shows both.
TEST(TensorPrint, GoldenTable) {
  // The small float rows are given as bit patterns. 0x3E00 as f16 has exponent 15 - 15 = 0 and
  // fraction 512/1024, so it is 1.5. 0xC010 as bf16 has the sign set, exponent 128 - 127 = 1 and
  // fraction 16/128, so it is -1.125 * 2 = -2.25. In the complex row, four floats make two
  // elements of 8 bytes each. A bool byte of 3 prints as True, since any nonzero value counts.
  const PrintCase cases[] = {
      {"2x2 si32",
       {2, 2},
       DType::SI32,
       bytesOf<int32_t>({1, 2, 3, 4}),
       0,
       6,
       "tensor([[1, 2],\n[3, 4]], dtype=si32, shape=[2,2])\n",
       nullptr},
      {"rank 1 gets two brackets",
       {3},
       DType::SI32,
       bytesOf<int32_t>({1, 2, 3}),
       0,
       6,
       "tensor([[1, 2, 3]], dtype=si32, shape=[3])\n",
       nullptr},
      {"rank 0", {}, DType::SI32, bytesOf<int32_t>({7}), 0, 6, "tensor([[7]], dtype=si32, shape=[])\n", nullptr},
      {"8 columns are elided",
       {1, 8},
       DType::SI32,
       iota<int32_t>(8),
       0,
       6,
       "tensor([[0, 1, 2, ..., 5, 6, 7]], dtype=si32, shape=[1,8])\n",
       nullptr},
      {"6 columns are not",
       {6},
       DType::SI32,
       iota<int32_t>(6),
       0,
       6,
       "tensor([[0, 1, 2, 3, 4, 5]], dtype=si32, shape=[6])\n",
       nullptr},
      {"8 rows are elided",
       {8, 1},
       DType::SI8,
       iota<int8_t>(8),
       0,
       6,
       "tensor([[0],\n[1],\n[2],\n ..., \n\n[5],\n[6],\n[7]], dtype=si8, shape=[8,1])\n",
       nullptr},
      {"rank 3 blocks",
       {2, 2, 2},
       DType::SI32,
       iota<int32_t>(8),
       0,
       6,
       "tensor([[[0, 1],\n[2, 3]],\n\n[[4, 5],\n[6, 7]]], dtype=si32, shape=[2,2,2])\n",
       nullptr},
      {"8 blocks are elided",
       {8, 1, 1},
       DType::SI8,
       iota<int8_t>(8),
       0,
       6,
       "tensor([[[0]],\n\n[[1]],\n\n[[2]]\n ..., \n,\n\n[[5]],\n\n[[6]],\n\n[[7]]], dtype=si8, shape=[8,1,1])\n",
       nullptr},
      {"signed and unsigned",
       {4},
       DType::SI8,
       bytesOf<int8_t>({-1, -128, 127, 0}),
       0,
       6,
       "tensor([[-1, -128, 127, 0]], dtype=si8, shape=[4])\n",
       nullptr},
      {"unsigned 8 bits",
       {2},
       DType::UI8,
       bytesOf<uint8_t>({255, 0}),
       0,
       6,
       "tensor([[255, 0]], dtype=ui8, shape=[2])\n",
       nullptr},
      {"unsigned 64 bits",
       {1},
       DType::UI64,
       bytesOf<uint64_t>({~uint64_t(0)}),
       1,
       6,
       "tensor<1xui64> [18446744073709551615]\n",
       nullptr},
      {"signed 16 bits", {2}, DType::SI16, bytesOf<int16_t>({-2, 300}), 1, 6, "tensor<2xsi16> [-2, 300]\n", nullptr},
      {"bool",
       {2},
       DType::Bool,
       bytesOf<uint8_t>({3, 0}),
       0,
       6,
       "tensor([[True, False]], dtype=bool, shape=[2])\n",
       nullptr},
      {"f32 fixed", {}, DType::F32, bytesOf<float>({1.5f}), 0, 6, "tensor([[1.5000]], dtype=f32, shape=[])\n", nullptr},
      {"f32 exponent", {}, DType::F32, bytesOf<float>({1.5f}), 1, 6, "tensor<f32> [1.500000e+00]\n", nullptr},
      {"2x3 f32 exponent, all values",
       {2, 3},
       DType::F32,
       bytesOf<float>({1, -2, 0.5f, 100, 0, 3}),
       1,
       2,
       "tensor<2x3xf32> [1.00e+00, -2.00e+00, 5.00e-01, 1.00e+02, 0.00e+00, 3.00e+00]\n",
       nullptr},
      {"f64 fixed",
       {2},
       DType::F64,
       bytesOf<double>({-2.25, 0.1}),
       0,
       6,
       "tensor([[-2.2500, 0.1000]], dtype=f64, shape=[2])\n",
       nullptr},
      {"f16 and bf16", {1}, DType::F16, bytesOf<uint16_t>({0x3E00}), 1, 1, "tensor<1xf16> [1.5e+00]\n", nullptr},
      {"bf16",
       {1},
       DType::BF16,
       bytesOf<uint16_t>({0xC010}),
       0,
       6,
       "tensor([[-2.2500]], dtype=bf16, shape=[1])\n",
       nullptr},
      {"complex elements show their type",
       {2},
       DType(uint8_t(DType::F32) | 0x20),
       bytesOf<float>({1, 2, 3, 4}),
       0,
       6,
       "tensor([[complex<f32>, complex<f32>]], dtype=complex<f32>, shape=[2])\n",
       nullptr},
      {"si1 rows cannot be printed",
       {2, 2},
       DType::SI1,
       bytesOf<uint8_t>({1}),
       0,
       6,
       "tensor([Printing-Error,\nPrinting-Error], dtype=si1, shape=[2,2])\n"
       "Could not print tensor with dtype si1 with error: \nUnhandled bit-width 1\n"
       "Could not print tensor with dtype si1 with error: \nUnhandled bit-width 1\n\n",
       nullptr},
      {"si1 in the tensor< layout",
       {2, 2},
       DType::SI1,
       bytesOf<uint8_t>({1}),
       1,
       6,
       "tensor<2x2xsi1> []\n",
       "Printing-ErrorCould not print tensor with dtype si1 with error: \nUnhandled bit-width 1\n"},
      {"zero rows", {0, 3}, DType::SI32, {}, 0, 6, "tensor([], dtype=si32, shape=[0,3])\n", nullptr},
      // The buffer is checked against what the shape needs before a read.
      {"a short buffer in style 0",
       {2, 2},
       DType::SI32,
       bytesOf<int32_t>({1, 2, 3}),
       0,
       6,
       "Printing-Error: tensor of shape 2x2xsi32 needs 16 bytes but its buffer holds 12\n",
       nullptr},
      {"a short buffer in style 1",
       {2, 2},
       DType::SI32,
       bytesOf<int32_t>({1, 2, 3}),
       1,
       6,
       "",
       "tensor of shape 2x2xsi32 needs 16 bytes but its buffer holds 12"},
      {"a dynamic dimension",
       {-1, 2},
       DType::F32,
       bytesOf<float>({1, 2}),
       0,
       6,
       "Printing-Error: tensor of shape ?x2xf32 has a dynamic dimension\n",
       nullptr},
      // A width that cannot be printed reads no data, so it is reported as
      // such before the buffer is measured, however short it is.
      {"a type of unknown width",
       {1},
       DType(65),
       bytesOf<uint8_t>({1}),
       0,
       6,
       "tensor([Printing-Error], dtype=eltType<unknown65>, shape=[1])\n"
       "Could not print tensor with dtype eltType<unknown65> with error: \nUnhandled bit-width -1\n\n",
       nullptr},
      {"a type of unknown width in the tensor< layout",
       {2},
       DType(65),
       {},
       1,
       6,
       "tensor<2xeltType<unknown65>> []\n",
       "Printing-ErrorCould not print tensor with dtype eltType<unknown65> with error: \nUnhandled bit-width -1\n"},
      {"si1 rows with no data",
       {2, 8},
       DType::SI1,
       {},
       0,
       6,
       "tensor([Printing-Error,\nPrinting-Error], dtype=si1, shape=[2,8])\n"
       "Could not print tensor with dtype si1 with error: \nUnhandled bit-width 1\n"
       "Could not print tensor with dtype si1 with error: \nUnhandled bit-width 1\n\n",
       nullptr},
      {"f4 in the tensor< layout with no data",
       {3},
       DType::F4E2M1FN,
       {},
       1,
       6,
       "tensor<3xf4e2m1fn> []\n",
       "Printing-ErrorCould not print tensor with dtype f4e2m1fn with error: \nUnhandled bit-width 4\n"},
      {"an unknown style", {1}, DType::SI32, bytesOf<int32_t>({1}), 7, 6, "", "unknown ResultOutputStyle style"},
      {"style 2 prints nothing", {1}, DType::SI32, bytesOf<int32_t>({1}), 2, 6, "", nullptr},
      {"style 3 prints nothing", {1}, DType::SI32, bytesOf<int32_t>({1}), 3, 6, "", nullptr},
      {"style 4 prints nothing", {1}, DType::SI32, bytesOf<int32_t>({1}), 4, 6, "", nullptr},
  };
  for (const PrintCase &c : cases) {
    // A rank 0 row has an empty dims vector, so the count of 0 is what tells the shape to read no
    // dimensions.
    TensorShape shape(c.dims.data(), int64_t(c.dims.size()), c.type);
    std::string text;
    llvm::raw_string_ostream os(text);
    // The real buffer size is passed along with the shape, which lets the printer refuse a short
    // buffer before reading past its end.
    Result<void> printed = printTensorValues(os, c.data.data(), c.data.size(), shape, c.style, c.precision);
    // The stream may still be holding text back, so it is flushed before the string is compared.
    os.flush();
    // Compared before looking at the error, since a failing print can leave text behind: the si1
    // row in style 1 writes "tensor<2x2xsi1> []" and then returns its error.
    EXPECT_EQ(text, c.expected) << c.what;
    if (c.error) {
      EXPECT_FALSE(printed.ok()) << c.what;
      EXPECT_STREQ(printed.errorText(), c.error) << c.what;
    } else {
      EXPECT_TRUE(printed.ok()) << c.what << ": " << printed.errorText();
    }
  }
}

// The child creates no context, so a pass also shows that printing without a label does not need
// one.
TEST(TensorPrint, AnUnlabelledPrintDescribesTheBuffer) {
  Outcome outcome = runInChild([] {
    int64_t dims[] = {2, 3};
    // The address is made up and must not be read: only the pointer and the size are printed.
    // Reading through it would normally crash the child and change the exit code. The size of 24
    // matches 2 * 3 floats of 4 bytes.
    XEL_RT_DebugTensorPrint(nullptr, 0, int(DType::F32), dims, 2, reinterpret_cast<void *>(0x1000), 24);
    return 0;
  });
  EXPECT_EQ(outcome.exitCode, 0);
  // The address is padded to 16 hexadecimal digits, so the text has the same width for any
  // pointer.
  EXPECT_EQ(outcome.out, "Tensor(2x3xf32, TensorBufferRef(0x0000000000001000, 24))\n");
}

/// Runs \p body with a process context holding \p options (none when null).
Outcome withContext(const DebugTensorPrintOptions *options, const std::function<void()> &body) {
  // The child gets its own copy of the caller's memory, so the body can use arrays captured by
  // reference. An exit code of 2 means that the context could not be created and the body did not
  // run.
  return runInChild([&] {
    Result<Context *> context = Init::createContext("print-test", Init::Options(), "");
    if (!context.ok())
      return 2;
    // With null the store is left without options, which is how the default style is tested.
    if (options)
      context.value()->store().emplace<DebugTensorPrintOptions>(*options);
    body();
    // The body must run before this release, since a labelled print looks up the context.
    context.value()->release();
    return 0;
  });
}

// The label and " = " come before the tensor text, except in a silent style, which drops the label
// as well. An unknown style is noticed only after the label has been written, and the process
// still exits normally.
TEST(TensorPrint, ALabelledPrintFollowsTheContextsOptions) {
  int32_t ints[] = {1, 2, 3, 4};
  float floats[] = {1.5f, -2.0f};
  int64_t square[] = {2, 2}, pair[] = {2};
  // Capturing by reference keeps the array type, so sizeof gives the full 16 bytes of the four
  // integers and not the size of a pointer.
  auto printInts = [&] { XEL_RT_DebugTensorPrint("t", 1, int(DType::SI32), square, 2, ints, sizeof ints); };
  auto printFloats = [&] { XEL_RT_DebugTensorPrint("x", 1, int(DType::F32), pair, 1, floats, sizeof floats); };

  // The fields are style, precision and dump directory, in that order. Precision 3 is what turns
  // 1.5 into 1.500e+00, and the directory plays no part in these text styles.
  DebugTensorPrintOptions angle{1, 3, ""}, silent{3, 6, ""}, unknown{7, 6, ""};
  struct Case {
    const char *what;
    const DebugTensorPrintOptions *options;
    std::function<void()> print;
    const char *expected;
  } cases[] = {
      {"no options: style 0", nullptr, printInts, "t = tensor([[1, 2],\n[3, 4]], dtype=si32, shape=[2,2])\n"},
      {"style 1 with precision 3", &angle, printFloats, "x = tensor<2xf32> [1.500e+00, -2.000e+00]\n"},
      {"style 3", &silent, printInts, ""},
      {"an unknown style writes the label only", &unknown, printInts, "t = "},
  };
  // Each case runs in a fresh child, so options stored for one cannot affect the next.
  for (const Case &c : cases) {
    Outcome outcome = withContext(c.options, c.print);
    EXPECT_EQ(outcome.exitCode, 0) << c.what << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, c.expected) << c.what;
  }
}

// A labelled print needs the context for its options, so without one it stops the process instead
// of falling back to style 0. That fallback applies only when a context exists but holds no
// options.
TEST(TensorPrint, ALabelledPrintWithoutAContextEndsTheProcess) {
  Outcome outcome = runInChild([] {
    int32_t value = 1;
    // A null dimension pointer is fine here because the rank is 0. If the call did return, the
    // child would exit with 0 and the check below would fail.
    XEL_RT_DebugTensorPrint("t", 1, int(DType::SI32), nullptr, 0, &value, sizeof value);
    return 0;
  });
  // Death by a signal is reported as 128 plus its number, so an abort can be told apart from an
  // ordinary exit code.
  EXPECT_EQ(outcome.exitCode, 128 + SIGABRT);
  // The message is searched for within standard error, not compared whole, so other text around it
  // does not matter.
  EXPECT_NE(outcome.err.find("Init::getContext() requested the Q::Context but no context has beencreated yet"),
            std::string::npos)
      << outcome.err;
}

} // namespace

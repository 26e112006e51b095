//===- test/runtime/SupportTest.cpp - Results and shared helpers ----------===//
#include "runtime/Support.h"
#include "runtime/Result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace Q;

namespace {

// Both records take 16 bytes whether or not there is a payload, so a change in size is caught
// here. The tag is masked with ResultTagMask before each comparison, which keeps the check
// independent of bits outside the mask.
TEST(ResultTest, RecordIsPayloadThenTag) {
  EXPECT_EQ(sizeof(Result<void>), 16u);
  EXPECT_EQ(sizeof(Result<int64_t>), 16u);
  Result<int64_t> value(int64_t(5));
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(value.tag() & ResultTagMask, ResultValue);
  EXPECT_EQ(*value, 5);
}

TEST(ResultTest, ErrorsKeepTheirOwnership) {
  Result<int> borrowed = Result<int>::error("static text");
  EXPECT_FALSE(borrowed.ok());
  EXPECT_EQ(borrowed.tag() & ResultTagMask, ResultBorrowedError);
  EXPECT_STREQ(borrowed.errorText(), "static text");

  // The Twine pieces are temporaries that end with this statement, so the message has to be
  // composed inside the call. The result then owns its text, unlike the borrowed literal above.
  Result<int> owned = makeErrorMessage(llvm::Twine("code ") + llvm::Twine(42) + " failed");
  EXPECT_EQ(owned.tag() & ResultTagMask, ResultOwnedError);
  EXPECT_STREQ(owned.errorText(), "code 42 failed");
}

TEST(ResultTest, EmptyMessageIsAnOwnedEmptyText) {
  Result<void> error = makeErrorMessage("");
  EXPECT_EQ(error.tag() & ResultTagMask, ResultOwnedError);
  ASSERT_NE(error.errorText(), nullptr);
  EXPECT_STREQ(error.errorText(), "");
}

// The composed length is 300 + 1 + 300 = 601 characters.
TEST(ResultTest, LongComposedMessagesGrowPastTheStackBuffer) {
  std::string piece(300, 'x');
  Result<void> error = makeErrorMessage(llvm::Twine(piece) + "-" + piece);
  EXPECT_EQ(std::strlen(error.errorText()), 601u);
}

// An error travels up through functions of other types; only one owner
// frees the text, and a moved-from result reads "moved out".
TEST(ResultTest, MovingAnErrorLeavesOneOwner) {
  Result<int> inner = makeErrorMessage("inner");
  // The raw pointer is kept so that the later comparisons prove the text itself was handed over
  // and not copied.
  const char *text = inner.errorText();
  Result<std::string> outer = inner.takeError();
  EXPECT_EQ(inner.tag() & ResultTagMask, ResultMovedOut);
  EXPECT_EQ(outer.errorText(), text);

  Result<std::string> moved = std::move(outer);
  // Reading the source after the move is deliberate: its tag must no longer claim the text.
  EXPECT_EQ(outer.tag() & ResultTagMask, ResultMovedOut);
  EXPECT_EQ(moved.errorText(), text);
}

TEST(ResultTest, TakeValueMovesItOut) {
  Result<std::string> r(std::string("payload"));
  std::string v = r.takeValue();
  EXPECT_EQ(v, "payload");
  EXPECT_EQ(r.tag() & ResultTagMask, ResultMovedOut);
}

// The unit is picked before rounding: 1048575 is one byte short of 1MB, so it stays in KB and its
// 1023.999 prints as 1024.00. Exact multiples drop the fraction, and GB is the largest unit, so
// 2^50 bytes print as 2^20 GB.
TEST(SupportTest, FormatByteSize) {
  struct Case {
    uint64_t bytes;
    const char *text;
  } cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1KB"},
      {1536, "1.50KB"},
      {1048575, "1024.00KB"},
      {1048576, "1MB"},
      {1073741824, "1GB"},
      {uint64_t(1) << 50, "1048576GB"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(formatByteSize(c.bytes), c.text) << c.bytes;
}

// The match covers the whole given length, so a stray space or an extra letter makes the answer
// false. Unrecognised text is false too, not an error.
TEST(SupportTest, ParseBoolString) {
  for (const char *yes : {"1", "ON", "on", "True", "TRUE", "true"})
    EXPECT_TRUE(parseBoolString(yes, std::strlen(yes))) << yes;
  for (const char *no : {"0", "yes", "off", "", "1 ", " on", "truee", "2"})
    EXPECT_FALSE(parseBoolString(no, std::strlen(no))) << '"' << no << '"';
}

TEST(SupportTest, AlignedAllocate) {
  void *wide = alignedAllocate(64, 1);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
  std::memset(wide, 0xab, 64); // the size is rounded up to the alignment
  std::free(wide);

  for (size_t align : {1, 8}) {
    void *plain = alignedAllocate(align, 3);
    ASSERT_NE(plain, nullptr);
    std::free(plain);
  }
}

TEST(SupportTest, AlignedAllocateRefusesBadRequests) {
  EXPECT_EQ(alignedAllocate(48, 16), nullptr);              // not a power of two
  // Rounding SIZE_MAX - 10 up to a multiple of 4096 does not fit in size_t; an unchecked sum would
  // wrap round to 0.
  EXPECT_EQ(alignedAllocate(4096, SIZE_MAX - 10), nullptr); // rounding overflows
}

TEST(SupportTest, FillRandomBytes) {
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(fillRandomBytes(a, sizeof a).ok());
  ASSERT_TRUE(fillRandomBytes(b, sizeof b).ok());
  // Both buffers start zeroed, so equal contents would mean that neither was filled.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(fillRandomBytes(nullptr, 0).ok());
}

TEST(SupportTest, BuildRecord) {
  const BuildInfo &info = getBuildInfo();
  EXPECT_EQ(info.major, 26u);
  EXPECT_EQ(info.minor, 5u);
  EXPECT_EQ(info.patch, 0u);
  EXPECT_STREQ(info.suffix, "");
  EXPECT_EQ(std::strlen(info.sourceRevision), 8u);
  EXPECT_STREQ(info.buildKind, "production");
  EXPECT_STREQ(getVersionString(), "26.5.0");
}

TEST(SupportTest, EqualCStrings) {
  EXPECT_TRUE(equalCStrings("abc", "abc"));
  EXPECT_FALSE(equalCStrings("abc", "abd"));
  // A prefix must not count as equal, so the terminator takes part in the comparison.
  EXPECT_FALSE(equalCStrings("ab", "abc"));
}

} // namespace

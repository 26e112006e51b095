//===- test/runtime/BinaryBufferTest.cpp - Counted byte buffers ----------===//
#include "runtime/BinaryBuffer.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace Q;

namespace {

// Checks the counted byte buffer and the output stream built on top of it: where bytes are stored,
// how they are aligned, and when they and their owner are let go. Buffers begin with one
// reference, which adopt() takes over, and dropping the last handle frees the storage or unmaps
// the file. The stream appends at its position and patches existing bytes in place, over heap
// memory or a mapped file. The last test covers opening a file for such a mapping.
struct CountedOwner : RefCountedObject {
  explicit CountedOwner(bool &destroyed) : destroyed(destroyed) {}
  ~CountedOwner() override { destroyed = true; }
  // Refers to a flag in the test, which must outlive the owner because the destructor writes to
  // it.
  bool &destroyed;
  // Has no terminating null, so the length 4 must be passed along with the pointer.
  char bytes[4] = {'o', 'w', 'n', 'd'};
};

/// A temporary file created exclusively and removed on every path.
struct TempFile {
  llvm::SmallString<128> path;
  // Stays -1 if creation fails, which tells the destructor that there is nothing to close.
  int fd = -1;
  // An error_code converts to true on failure, hence the check for false.
  TempFile() { EXPECT_FALSE(llvm::sys::fs::createTemporaryFile("binary-buffer", "bin", fd, path)); }
  ~TempFile() {
    if (fd >= 0)
      ::close(fd);
    llvm::sys::fs::remove(path);
  }
};

TEST(BinaryBuffer, HeapCopiesAlignLongBytesAndKeepShortOnesInline) {
  // Twenty bytes are too long for inline storage, so they go to a heap block aligned to 16. A null
  // is kept behind them at index 20, outside the reported size.
  std::string twenty(20, 'x');
  BinaryBufferRef longBuffer = BinaryBufferRef::adopt(new BinaryBuffer(twenty.data(), 20));
  EXPECT_EQ(longBuffer->size(), 20u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(longBuffer->data()) % 16, 0u);
  EXPECT_EQ(longBuffer->bytes(), twenty);
  EXPECT_EQ(longBuffer->data()[20], '\0');

  BinaryBufferRef shortBuffer = BinaryBufferRef::adopt(new BinaryBuffer("abc", 3));
  EXPECT_EQ(shortBuffer->size(), 3u);
  const char *object = reinterpret_cast<const char *>(shortBuffer.get());
  // The three bytes must lie between the start of the object and its end, which proves that no
  // separate block is used. The storage kind is still HeapBytes.
  EXPECT_GE(shortBuffer->data(), object);
  EXPECT_LT(shortBuffer->data(), object + sizeof(BinaryBuffer));
  EXPECT_EQ(shortBuffer->storageKind(), BinaryBuffer::HeapBytes);
}

TEST(BinaryBuffer, LayoutIsTheSharedOne) {
  EXPECT_EQ(sizeof(BinaryBuffer), 96u);
  EXPECT_EQ(sizeof(BinaryBufferOStream), 144u);
  BinaryBufferOStream stream;
  // The static_cast applies the offset of each base class before the address is reinterpreted, so
  // the difference shows where the stream part begins: at 96, directly after the whole
  // BinaryBuffer.
  auto *base = reinterpret_cast<char *>(static_cast<BinaryBuffer *>(&stream));
  auto *streamPart = reinterpret_cast<char *>(static_cast<llvm::raw_pwrite_stream *>(&stream));
  EXPECT_EQ(streamPart - base, 96);
  EXPECT_EQ(*reinterpret_cast<int32_t *>(base + 8), 1);
  EXPECT_EQ(base[88], 0); // heap bytes
}

TEST(BinaryBuffer, CountsReferences) {
  bool destroyed = false;
  auto *owner = new CountedOwner(destroyed);
  // The buffer takes over the owner's initial reference. The test therefore never releases the
  // owner itself, and the flag flips with the last buffer handle.
  BinaryBufferRef shared = BinaryBufferRef::adopt(BinaryBuffer::createSharedBytes(owner, owner->bytes, 4));
  EXPECT_EQ(shared->bytes(), "ownd");
  BinaryBufferRef copy = shared;
  EXPECT_EQ(shared->useCount(), 2);
  copy.reset();
  EXPECT_EQ(shared->useCount(), 1);
  EXPECT_FALSE(destroyed);
  shared.reset(); // the buffer's release drops its reference on the owner
  EXPECT_TRUE(destroyed);
}

TEST(BinaryBuffer, OwnsMemoryBuffers) {
  BinaryBufferRef owned = BinaryBufferRef::adopt(
      BinaryBuffer::createOwnedMemoryBuffer(llvm::MemoryBuffer::getMemBufferCopy("memory buffer bytes")));
  EXPECT_EQ(owned->storageKind(), BinaryBuffer::OwnedMemoryBuffer);
  EXPECT_EQ(owned->bytes(), "memory buffer bytes");
}

TEST(BinaryBufferOStream, WritesAndPatches) {
  BinaryBufferRef ref = BinaryBufferRef::adopt(new BinaryBufferOStream());
  auto &stream = static_cast<BinaryBufferOStream &>(*ref);
  stream << "abc";
  // Replaces the b at offset 1 and leaves the append position at 3.
  stream.pwrite("X", 1, 1);
  EXPECT_EQ(ref->bytes(), "aXc");
  EXPECT_EQ(stream.tell(), 3u);
  // Without buffering, bytes() sees each write at once and no flush is needed before reading.
  EXPECT_EQ(stream.GetBufferSize(), 0u) << "the stream must be unbuffered";

  // Growth keeps every byte and the alignment of the heap block.
  std::string big(100000, 'q');
  // The size becomes 3 + 100000 = 100003, far beyond the first allocation, so the earlier bytes
  // have to survive the move to a larger block.
  stream << big;
  EXPECT_EQ(ref->size(), 100003u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ref->data()) % 16, 0u);
  EXPECT_EQ(ref->bytes().substr(3), big);
}

TEST(BinaryBufferOStream, ZeroFilledStartAppendsAfterTheZeros) {
  // The eight zeros count as already written: appending four bytes gives a position of 8 + 4 = 12.
  BinaryBufferOStream stream(8);
  EXPECT_EQ(stream.BinaryBuffer::bytes(), std::string(8, '\0'));
  stream << "tail";
  EXPECT_EQ(stream.BinaryBuffer::bytes(), std::string(8, '\0') + "tail");
  EXPECT_EQ(stream.tell(), 12u);
}

TEST(BinaryBufferOStream, WritesThroughAMappedFile) {
  TempFile file;
  // The new file is empty, and a mapping does not extend it, so it must have its 8 bytes before it
  // is mapped.
  ASSERT_FALSE(llvm::sys::fs::resize_file(file.fd, 8));
  std::error_code ec;
  llvm::sys::fs::mapped_file_region region(llvm::sys::fs::convertFDToNativeFile(file.fd),
                                           llvm::sys::fs::mapped_file_region::readwrite, 8, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  {
    BinaryBufferRef ref = BinaryBufferRef::adopt(new BinaryBufferOStream(std::move(region), file.path));
    auto &stream = static_cast<BinaryBufferOStream &>(*ref);
    EXPECT_EQ(ref->storageKind(), BinaryBuffer::MappedFile);
    stream << "mapped";
    // The position counts the 6 bytes written, while size() reports all 8 bytes of the mapping.
    EXPECT_EQ(stream.tell(), 6u);
    stream.pwrite("M", 1, 0);
    EXPECT_EQ(ref->size(), 8u);
    EXPECT_EQ(ref->bytes().substr(0, 6), "Mapped");
  } // unmapped here
  // Read back only after the block above has dropped the last handle, which ends the mapping.
  auto contents = llvm::MemoryBuffer::getFile(file.path);
  ASSERT_TRUE(bool(contents));
  // The explicit length keeps the two trailing nulls in the comparison; a plain literal would end
  // after six characters.
  EXPECT_EQ((*contents)->getBuffer(), llvm::StringRef("Mapped\0\0", 8));
}

TEST(BinaryBufferDeathTest, PositionalWritePastTheEndIsFatal) {
  BinaryBufferOStream stream;
  // The stream is empty, so offset 5 lies past its end. A positional write patches existing bytes
  // and does not grow the buffer.
  EXPECT_DEATH(stream.pwrite("x", 1, 5), "positional write past the end");
}

TEST(OpenFileForMapping, AcceptsFilesAndRefusesTheRest) {
  Result<MappableFile> directory = openFileForMapping("/tmp", true);
  ASSERT_FALSE(directory);
  EXPECT_STREQ(directory.errorText(), "cannot map file that is not an actual file or block device");

  TempFile file;
  // Built from the unique temporary name, so that no file is expected at this path.
  llvm::SmallString<128> missing(file.path);
  missing += ".missing";
  Result<MappableFile> absent = openFileForMapping(missing, true);
  ASSERT_FALSE(absent);
  EXPECT_STREQ(absent.errorText(), std::error_code(ENOENT, std::generic_category()).message().c_str());

  // With false as the second argument a missing file is created, whereas true reported ENOENT for
  // the same path just above.
  Result<MappableFile> created = openFileForMapping(missing, false);
  ASSERT_TRUE(created) << created.errorText();
  EXPECT_EQ(created->status.getSize(), 0u);
  ::close(created->fd);
  // TempFile removes only its own path, so the file created here must be removed by hand.
  llvm::sys::fs::remove(missing);

  Result<MappableFile> existing = openFileForMapping(file.path, true);
  ASSERT_TRUE(existing) << existing.errorText();
  EXPECT_EQ(existing->status.type(), llvm::sys::fs::file_type::regular_file);
  ::close(existing->fd);
}

} // namespace

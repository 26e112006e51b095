//===- runtime/TensorDump.cpp - Binary dumps of tensors -------------------===//
#include "runtime/TensorDump.h"

#include "runtime/TensorPrint.h"
#include "runtime/TensorShape.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Q {

// Different labels can end up with one name: "a/b" and "a:b" both give "a_b", and the later dump
// then replaces the earlier one in the same directory.
std::string sanitizeDumpLabel(llvm::StringRef label) {
  // A label from compiled code may carry a NUL: what follows it never
  // reaches the file system.
  std::string name = label.take_until([](char c) { return c == '\0'; }).str();
  for (char &c : name)
    if (llvm::StringRef(" \\/:?\"<>|").contains(c))
      c = '_';
  return name;
}

namespace {

// Shifts the value out from its low byte up, so the file's byte order does not depend on the host:
// a uint32_t 0x0102 becomes 02 01 00 00.
template <typename T> void appendLittleEndian(llvm::SmallVectorImpl<char> &out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    out.push_back(char(uint64_t(value) >> (8 * i) & 0xff));
}

bool writeAll(int fd, const char *bytes, uint64_t size) {
  while (size > 0) {
    // A call may write less than asked, so the loop resumes after the bytes that were taken. Each
    // request is capped at 1 GiB.
    ssize_t written = ::write(fd, bytes, size_t(std::min<uint64_t>(size, 1u << 30)));
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes += written;
    size -= uint64_t(written);
  }
  return true;
}

} // namespace

Result<void> writeTensorDumpFile(const std::string &path, llvm::StringRef name, const TensorShape &shape,
                                 const void *data, uint64_t dataBytes, bool withHeader) {
  llvm::SmallVector<char, 128> header;
  if (withHeader) {
    unsigned rank = shape.getNumDims();
    // The 14 fixed bytes are the name length (4), element type (1), rank (1) and data offset (8).
    // The name "t" with shape [2,2] gives 14 + 1 + 8 = 23.
    uint64_t headerSize = 14 + name.size() + 4 * uint64_t(rank);
    appendLittleEndian<uint64_t>(header, TensorDumpMagic);
    appendLittleEndian<uint32_t>(header, 0);
    appendLittleEndian<uint32_t>(header, TensorDumpVersion);
    appendLittleEndian<uint64_t>(header, headerSize);
    appendLittleEndian<uint32_t>(header, uint32_t(name.size()));
    header.append(name.begin(), name.end());
    header.push_back(char(shape.getElementType()));
    header.push_back(char(rank));
    for (unsigned i = 0; i < rank; ++i)
      appendLittleEndian<int32_t>(header, int32_t(shape.getDim(i)));
    // The offset counts from the start of the file, so it adds the 24 bytes from the magic through
    // the header size field: 23 gives 47.
    appendLittleEndian<uint64_t>(header, headerSize + 24);
  }

  // Never follow a symbolic link planted where the dump goes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  // Without withHeader the header is empty, nothing is written here and the file starts with the
  // data.
  ok = ok && writeAll(fd, header.data(), header.size());
  ok = ok && writeAll(fd, static_cast<const char *>(data), dataBytes);
  // close stands first in the condition so that the descriptor is released even after a failed
  // write. Its own failure counts too, since some file systems report write errors only then.
  if (fd >= 0)
    ok = ::close(fd) == 0 && ok;
  if (!ok)
    return makeErrorMessage("Unable to write to debug tensor binary '" + llvm::Twine(path) + "'");
  return Result<void>::success();
}

Result<void> writeTensorDump(llvm::StringRef directory, llvm::StringRef label, const TensorShape &shape,
                             const void *data, uint64_t byteSize, bool withHeader) {
  std::string name = sanitizeDumpLabel(label);
  if (name.empty())
    return Result<void>::error("Debug printing of tensors in binary format requires a label");
  if (!directory.empty()) {
    auto mode = llvm::sys::fs::perms(0770);
    if (std::error_code error = llvm::sys::fs::create_directories(directory, /*IgnoreExisting=*/true, mode))
      return makeErrorMessage("Unable to create output directory for writing debug tensor binary: " +
                              llvm::Twine(error.message()));
  }
  // The size is settled before the file is opened, because opening truncates: a shape that does
  // not fit its buffer leaves an earlier dump intact.
  Result<uint64_t> dataBytes = getTensorDataByteSize(shape, byteSize);
  if (!dataBytes)
    return dataBytes.takeError();

  std::string fileName = withHeader ? name + ".zarvo" : name;
  llvm::SmallString<256> path(directory);
  llvm::sys::path::append(path, fileName);
  llvm::raw_ostream &log = llvm::errs();
  log << "Writing debug binary tensor ";
  shape.print(log);
  log << " of " << *dataBytes << " bytes to '" << path << "'\n";
  return writeTensorDumpFile(std::string(path), name, shape, data, *dataBytes, withHeader);
}

} // namespace Q

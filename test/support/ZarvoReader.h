//===- test/support/ZarvoReader.h - Reading ".zarvo" dumps independently -*- C++ -*-===//
//
// A reader of tensor dump files written from the file format alone (fields
// in order, little-endian), so tests check the writer against the format
// rather than against itself.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_CONTEXT_ZARVOREADER_H
#define XELRT_TEST_CONTEXT_ZARVOREADER_H

#include "test/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ZarvoTest {

/// A ".zarvo" file as the format describes it.
struct ZarvoFile {
  uint64_t magic = 0;
  uint32_t reserved = 0, version = 0;
  uint64_t headerSize = 0;
  std::string name;
  uint8_t elementType = 0, rank = 0;
  std::vector<int32_t> dims;
  uint64_t dataOffset = 0;
  std::string data;
};

/// Reads little-endian fields in order; fails on a short file.
class FieldReader {
public:
  explicit FieldReader(const std::string &bytes) : bytes(bytes) {}
  template <typename T> T next() {
    if (offset + sizeof(T) > bytes.size()) {
      ADD_FAILURE() << "file ends inside a field at " << offset;
      return T();
    }
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      value |= uint64_t(uint8_t(bytes[offset + i])) << (8 * i);
    offset += sizeof(T);
    return T(value);
  }
  std::string take(size_t size) {
    std::string out = bytes.substr(offset, size);
    offset += size;
    return out;
  }
  size_t offset = 0;

private:
  const std::string &bytes;
};

inline ZarvoFile readZarvo(const std::string &path) {
  std::string bytes = TestSupport::readWholeFile(path);
  FieldReader in(bytes);
  ZarvoFile file;
  file.magic = in.next<uint64_t>();
  file.reserved = in.next<uint32_t>();
  file.version = in.next<uint32_t>();
  file.headerSize = in.next<uint64_t>();
  size_t headerStart = in.offset;
  file.name = in.take(in.next<uint32_t>());
  file.elementType = in.next<uint8_t>();
  file.rank = in.next<uint8_t>();
  for (unsigned i = 0; i < file.rank; ++i)
    file.dims.push_back(in.next<int32_t>());
  file.dataOffset = in.next<uint64_t>();
  EXPECT_EQ(in.offset - headerStart, file.headerSize) << "the header size covers name length .. data offset";
  EXPECT_EQ(in.offset, file.dataOffset) << "the data starts where the header says";
  file.data = bytes.substr(std::min(bytes.size(), size_t(file.dataOffset)));
  return file;
}

} // namespace ZarvoTest

#endif

//===- test/fakes/gpu/FakeElf.h - The 64-bit ELF records the fakes read -*- C++ -*-===//
//
// Device binaries (cubins, AMDGPU code objects) are 64-bit little-endian ELF
// files; the fakes read their headers, sections and symbols with these
// records, laid out as in every 64-bit ELF file.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_FAKES_GPU_FAKEELF_H
#define XELRT_TEST_FAKES_GPU_FAKEELF_H

#include <cstdint>

namespace Q::Testing::FakeGpu::Elf {

struct Header {
  unsigned char ident[16];
  uint16_t type, machine;
  uint32_t version;
  uint64_t entry, programHeaders, sectionHeaders;
  uint32_t flags;
  uint16_t headerSize, programHeaderSize, programHeaderCount, sectionHeaderSize, sectionHeaderCount, sectionNames;
};
struct Section {
  uint32_t name, type;
  uint64_t flags, address, offset, size;
  uint32_t link, info;
  uint64_t alignment, entrySize;
};
struct Symbol {
  uint32_t name;
  unsigned char info, other;
  uint16_t section;
  uint64_t value, size;
};
static_assert(sizeof(Header) == 64 && sizeof(Section) == 64 && sizeof(Symbol) == 24);

constexpr uint32_t SymbolTable = 2, DynamicSymbolTable = 11;
constexpr unsigned char ObjectSymbol = 1, FunctionSymbol = 2;

} // namespace Q::Testing::FakeGpu::Elf

#endif

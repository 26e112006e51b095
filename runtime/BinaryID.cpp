//===- runtime/BinaryID.cpp - The library's build identifier --------------===//
//
// The build id is read from this library's own notes in memory. The object is
// found with dl_iterate_phdr as the one whose loaded segments contain this
// file's code; shared libraries have no PT_PHDR header to find the load bias
// from, and dl_iterate_phdr gives it directly.
//
//===----------------------------------------------------------------------===//
#include "runtime/BinaryID.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringRef.h"

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <xxhash.h>

namespace Q::XELRT {

namespace {

struct Search {
  uintptr_t address; // an address inside this library
  std::string buildID;
};

uint64_t alignTo(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

/// The first GNU build-id note in the PT_NOTE segment at [begin, begin+size).
bool findBuildIDNote(const unsigned char *begin, uint64_t size, uint64_t align, std::string &out) {
  // Notes are padded to the segment's alignment (4, or 8 for GNU property
  // notes in their own segment).
  align = align == 8 ? 8 : 4;
  uint64_t offset = 0;
  while (offset + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) header;
    std::memcpy(&header, begin + offset, sizeof header);
    uint64_t nameOffset = offset + sizeof header;
    uint64_t descOffset = nameOffset + alignTo(header.n_namesz, align);
    uint64_t next = descOffset + alignTo(header.n_descsz, align);
    if (next > size)
      return false;
    llvm::StringRef name(reinterpret_cast<const char *>(begin + nameOffset), header.n_namesz);
    if (header.n_type == NT_GNU_BUILD_ID && name == llvm::StringRef("GNU\0", 4)) {
      out = llvm::toHex(llvm::ArrayRef<uint8_t>(begin + descOffset, header.n_descsz), /*LowerCase=*/true);
      return true;
    }
    offset = next;
  }
  return false;
}

int visitObject(struct dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<Search *>(data);
  bool containsUs = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !containsUs; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    containsUs = segment.p_type == PT_LOAD && search->address >= start && search->address < start + segment.p_memsz;
  }
  if (!containsUs)
    return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE)
      continue;
    auto *notes = reinterpret_cast<const unsigned char *>(info->dlpi_addr + segment.p_vaddr);
    if (findBuildIDNote(notes, segment.p_memsz, segment.p_align, search->buildID))
      break;
  }
  return 1; // stop: this is our object, with or without a note
}

const std::string &getBuildID() {
  static const std::string buildID = [] {
    Search search{reinterpret_cast<uintptr_t>(&visitObject), {}};
    dl_iterate_phdr(&visitObject, &search);
    return search.buildID;
  }();
  return buildID;
}

} // namespace

std::string getXELRTBinaryID() {
  std::string id = getBuildID();
  // Read on every call: the digest follows the variable's current value.
  if (const char *compiler = std::getenv("VORLANT_NVPTX_COMPILER_PATH")) {
    XXH128_hash_t digest = XXH3_128bits(compiler, std::strlen(compiler));
    uint8_t bytes[16];
    for (unsigned i = 0; i < 8; ++i) {
      bytes[i] = uint8_t(digest.low64 >> (8 * i));
      bytes[8 + i] = uint8_t(digest.high64 >> (8 * i));
    }
    id += '-';
    id += llvm::toHex(bytes, /*LowerCase=*/true);
  }
  return id;
}

} // namespace Q::XELRT

//===- runtime/TensorDump.h - Binary dumps of tensors ------------*- C++ -*-===//
//
// A labelled tensor can be dumped for offline inspection: the raw bytes, or a
// ".zarvo" file with a header before them. All integers are little-endian:
//
//   u64 magic 0x932B2B7A6F765193   u32 reserved 0   u32 version 1
//   u64 header size = 14 + name length + 4 x rank (name length .. data offset)
//   u32 name length   name bytes   u8 element type   u8 rank
//   i32 x rank dimensions (truncated)
//   u64 data offset = header size + 24   then the data
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_TENSORDUMP_H
#define XELRT_RUNTIME_TENSORDUMP_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>

namespace Q {

class TensorShape;

constexpr uint64_t TensorDumpMagic = 0x932B2B7A6F765193ull;
constexpr uint32_t TensorDumpVersion = 1;

/// The label up to its first NUL, with each of  \/:?"<>| and space replaced
/// by "_".
XELRT_API std::string sanitizeDumpLabel(llvm::StringRef label);

/// Dumps a tensor into \p directory (created with its parents, mode 0770,
/// when missing; empty: the current directory) as the sanitised label, with
/// ".zarvo" and the header when \p withHeader. Announces the file on
/// standard error.
XELRT_API Result<void> writeTensorDump(llvm::StringRef directory, llvm::StringRef label, const TensorShape &shape,
                                       const void *data, uint64_t byteSize, bool withHeader);

/// Writes the dump file itself: \p dataBytes of \p data, after the header
/// naming \p name when \p withHeader. A symbolic link at \p path is refused.
XELRT_API Result<void> writeTensorDumpFile(const std::string &path, llvm::StringRef name, const TensorShape &shape,
                                           const void *data, uint64_t dataBytes, bool withHeader);

} // namespace Q

#endif

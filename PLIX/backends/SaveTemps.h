//===- PLIX/backends/SaveTemps.h - Intermediate files on request -*- C++ -*-===//
//
// With a save-temps prefix, intermediate artefacts are also written to disk,
// named after the XXH3 128-bit digest of their bytes: the prefix, ".", the
// high and the low 64 bits in lower-case hexadecimal without leading zeros,
// then the suffix.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_SAVETEMPS_H
#define XELRT_PLIX_BACKENDS_SAVETEMPS_H

#include "runtime/Export.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Q::PLIX {

/// The file name that saveTempsFile uses for \p bytes.
XELRT_API std::string getSaveTempsFileName(llvm::StringRef prefix, llvm::StringRef suffix,
                                           llvm::ArrayRef<uint8_t> bytes);

/// Writes the bytes to the save-temps file. True on success and when
/// \p prefix is empty (nothing is written); false when the file cannot be
/// created or written (a partly written file is removed).
XELRT_API bool saveTempsFile(const std::string &prefix, const std::string &suffix, const void *data, size_t size);
XELRT_API bool saveTempsFile(const std::string &prefix, const std::string &suffix, llvm::ArrayRef<uint8_t> bytes);

} // namespace Q::PLIX

#endif

//===- PLIX/backends/SaveTemps.cpp - Intermediate files on request --------===//
#include "PLIX/backends/SaveTemps.h"

#include "mlir/Support/FileUtilities.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/ToolOutputFile.h"
#include "llvm/Support/xxhash.h"

namespace Q::PLIX {

std::string getSaveTempsFileName(llvm::StringRef prefix, llvm::StringRef suffix, llvm::ArrayRef<uint8_t> bytes) {
  llvm::XXH128_hash_t digest = llvm::xxh3_128bits(bytes);
  std::string name = prefix.str();
  name += '.';
  name += llvm::utohexstr(digest.high64, /*LowerCase=*/true);
  name += llvm::utohexstr(digest.low64, /*LowerCase=*/true);
  name += suffix;
  return name;
}

bool saveTempsFile(const std::string &prefix, const std::string &suffix, const void *data, size_t size) {
  if (prefix.empty())
    return true;
  llvm::ArrayRef<uint8_t> bytes(static_cast<const uint8_t *>(data), size);
  std::unique_ptr<llvm::ToolOutputFile> file = mlir::openOutputFile(getSaveTempsFileName(prefix, suffix, bytes));
  if (!file)
    return false;
  llvm::raw_fd_ostream &out = file->os();
  out.write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  out.close();
  // A failed write (a full disk, a file size limit) must come back as false:
  // left uncleared, the stream would end the process when it is destroyed.
  if (out.has_error()) {
    out.clear_error();
    return false; // not kept: the partial file is removed
  }
  file->keep();
  return true;
}

bool saveTempsFile(const std::string &prefix, const std::string &suffix, llvm::ArrayRef<uint8_t> bytes) {
  return saveTempsFile(prefix, suffix, bytes.data(), bytes.size());
}

} // namespace Q::PLIX

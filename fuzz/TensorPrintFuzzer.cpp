//===- fuzz/TensorPrintFuzzer.cpp - Tensor prints and dumps ----------------===//
//
// Compiled code's debug print through the C interface, with every layout and
// both dump files: the input chooses the options, the element type, the
// shape (negative and unranked included), the label and the bytes, and the
// buffer is exactly the rest of the input, however short for the shape.
//
// Input: style, precision, element type, rank (9 and above: unranked), label
// length, then rank 16-bit signed dimensions, the label and the data.
//
//===----------------------------------------------------------------------===//
#include "init/Context.h"
#include "init/ContextStartup.h"
#include "runtime/CInterface.h"
#include "runtime/TensorPrint.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
Q::Context *Context = nullptr;
std::string Directory;

void cleanUp() {
  if (Context)
    Context->release();
  llvm::sys::fs::remove_directories(Directory);
}

/// Removes what a dump wrote, so runs do not fill the disk.
void emptyDirectory() {
  std::error_code error;
  std::vector<std::string> entries;
  for (llvm::sys::fs::directory_iterator it(Directory, error), end; it != end && !error; it.increment(error))
    entries.push_back(it->path());
  for (const std::string &entry : entries)
    llvm::sys::fs::remove_directories(entry);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  llvm::SmallString<128> dir;
  if (llvm::sys::fs::createUniqueDirectory("tensor-print-fuzz", dir))
    std::abort();
  Directory = std::string(dir);
  std::string home = Directory + "-home";
  llvm::sys::fs::create_directories(home);
  ::setenv("VORLANT_HOME", home.c_str(), 1);
  ::setenv("VORLANT_TELEMETRY_ENABLED", "0", 1);
  ::setenv("VORLANT_CRASH_REPORTING_ENABLED", "0", 1);
  Q::Result<Q::Context *> created = Q::Init::createContext("tensor-print-fuzz", Q::Init::Options(), "");
  if (!created.ok())
    std::abort();
  Context = created.value();
  Context->store().emplace<Q::DebugTensorPrintOptions>(Q::DebugTensorPrintOptions{});
  std::atexit(cleanUp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t Header = 5;
  if (size < Header)
    return 0;
  Q::DebugTensorPrintOptions &options = *Context->getValue<Q::DebugTensorPrintOptions>();
  options.style = data[0] % 8; // 5 to 7 are unknown styles
  options.precision = data[1] % 32;
  options.directory = (data[0] & 0x80) ? Directory + "/nested/dir" : Directory;
  int elementType = data[2];
  int64_t rank = data[3] <= 8 ? int64_t(data[3]) : -1;
  size_t labelLength = data[4] % 32;
  data += Header;
  size -= Header;

  std::vector<int64_t> dims;
  for (int64_t i = 0; i < rank && size >= 2; ++i, data += 2, size -= 2) {
    int16_t dim;
    std::memcpy(&dim, data, 2);
    dims.push_back(dim);
  }
  if (rank > 0 && dims.size() != size_t(rank))
    return 0;
  labelLength = std::min(labelLength, size);
  std::string label(reinterpret_cast<const char *>(data), labelLength);
  data += labelLength;
  size -= labelLength;
  // The bytes in a block of their own, so reading past them is caught.
  std::vector<uint8_t> bytes(data, data + size);

  XEL_RT_DebugTensorPrint(labelLength ? label.data() : nullptr, labelLength, elementType, dims.data(), rank,
                          bytes.data(), bytes.size());
  emptyDirectory();
  return 0;
}

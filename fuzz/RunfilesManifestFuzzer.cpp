//===- fuzz/RunfilesManifestFuzzer.cpp - Runfiles manifests ----------------===//
//
// Any bytes as a program's runfiles manifest: the manifest is read and a few
// locations, some taken from the input itself, are looked up.
//
//===----------------------------------------------------------------------===//
#include "platform/runfiles/Runfiles.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {
// The program "<dir>/program" whose manifest "<dir>/program.runfiles_manifest"
// each input replaces; removed at exit.
std::string Directory, Program, Manifest;

void removeDirectory() { llvm::sys::fs::remove_directories(Directory); }
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  llvm::SmallString<128> dir;
  if (llvm::sys::fs::createUniqueDirectory("runfiles-fuzz", dir))
    std::abort();
  Directory = std::string(dir);
  Program = Directory + "/program";
  Manifest = Program + ".runfiles_manifest";
  std::atexit(removeDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  llvm::StringRef text(reinterpret_cast<const char *>(data), size);
  {
    std::error_code error;
    llvm::raw_fd_ostream out(Manifest, error);
    if (error)
      std::abort();
    out << text;
  }
  std::string error;
  std::unique_ptr<Q::Runfiles> runfiles = Q::Runfiles::create(Program, "", &error);
  if (!runfiles)
    return 0;
  for (const std::string &location : {std::string("_main/a"), std::string(""), std::string("/abs"),
                                      std::string("_main/../x"), std::string("repo/dir/")})
    (void)runfiles->rlocation(location);
  // Locations the input names: each line's first word.
  for (llvm::StringRef rest = text; !rest.empty();) {
    auto [line, after] = rest.split('\n');
    (void)runfiles->rlocation(line.split(' ').first.str());
    rest = after;
  }
  return 0;
}

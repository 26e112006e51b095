//===- platform/runfiles/Runfiles.h - Finding a build's runfiles -*- C++ -*-===//
//
// A build places the files a program needs at run time ("runfiles") in a
// tree next to the program, or lists them in a manifest. A location is a
// repository name, "/" and a path inside that repository ("_main/..." for
// the main repository); the lookup maps it to an absolute path, or to the
// empty text when it cannot. Provided by libRunfiles.so.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_RUNFILES_RUNFILES_H
#define XELRT_PLATFORM_RUNFILES_RUNFILES_H

#include <map>
#include <memory>
#include <string>

namespace Q {

class Runfiles {
public:
  /// For a test: the manifest named by RUNFILES_MANIFEST_FILE, else the tree
  /// named by RUNFILES_DIR, else the tree TEST_SRCDIR. Null (with \p error
  /// set) when none of them is set or the manifest cannot be read.
  static std::unique_ptr<Runfiles> createForTest(std::string *error = nullptr);

  /// For the program at \p programPath: the manifest
  /// "<program>.runfiles_manifest" or "<program>.runfiles/MANIFEST", else the
  /// tree "<program>.runfiles/". \p sourceRepository is the repository of the
  /// caller (empty for the main one); locations are taken as canonical names.
  static std::unique_ptr<Runfiles> create(const std::string &programPath, const std::string &sourceRepository = "",
                                          std::string *error = nullptr);

  /// The absolute path of \p location, or the empty text. An absolute
  /// location is returned as it is; one that is empty or not normalised
  /// (".", ".." or empty components) is not found. In tree form the path is
  /// returned whether or not it exists; in manifest form only listed
  /// locations are found.
  std::string rlocation(const std::string &location) const;

  ~Runfiles();

  bool usesManifest() const { return manifest; }

private:
  Runfiles(std::string root, bool manifest) : root(std::move(root)), manifest(manifest) {}
  static std::unique_ptr<Runfiles> fromManifest(const std::string &path, std::string *error);

  std::string root;
  bool manifest;
  std::map<std::string, std::string> entries;
};

} // namespace Q

#endif

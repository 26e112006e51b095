//===- platform/runfiles/Runfiles.cpp - Finding a build's runfiles --------===//
#include "platform/runfiles/Runfiles.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace Q {

namespace {

// Locates the files a build puts beside a program and maps their relative locations to paths. The
// factories pick a source from environment variables or from names next to the program, and yield
// either a manifest, parsed once into a map, or a directory root. Lookups then go to the map or
// join onto the root, according to the mode fixed at construction. Factories report failure with a
// null pointer and an optional error text, which they leave untouched on success.
const char *nonEmptyEnv(const char *name) {
  const char *value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool isRegularFile(const std::string &path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isDirectory(const std::string &path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A relative location whose every component is a plain name: it cannot
// leave the tree.
bool isNormalisedLocation(const std::string &location) {
  if (location.empty())
    return false;
  size_t start = 0;
  while (true) {
    size_t end = location.find('/', start);
    std::string component = location.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Doubled and trailing slashes give an empty component, so "a//b" and "a/" are both refused.
    if (component.empty() || component == "." || component == "..")
      return false;
    if (end == std::string::npos)
      return true;
    start = end + 1;
  }
}

void setError(std::string *error, std::string text) {
  if (error)
    *error = std::move(text);
}

} // namespace

Runfiles::~Runfiles() = default;

std::unique_ptr<Runfiles> Runfiles::fromManifest(const std::string &path, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    setError(error, "cannot read runfiles manifest '" + path + "'");
    return nullptr;
  }
  std::unique_ptr<Runfiles> runfiles(new Runfiles(path, true));
  // One entry a line: the location, one space, the absolute path (which may
  // itself hold spaces; an empty one stands for an empty file).
  std::string line;
  while (std::getline(in, line)) {
    // Manifests with CRLF line ends would otherwise leave a carriage return at the end of each
    // path.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty())
      continue;
    size_t space = line.find(' ');
    // Only the first space separates: "a/b c d" maps "a/b" to "c d". When a location repeats, the
    // last line wins.
    if (space == std::string::npos)
      runfiles->entries[line] = std::string();
    else
      runfiles->entries[line.substr(0, space)] = line.substr(space + 1);
  }
  return runfiles;
}

std::unique_ptr<Runfiles> Runfiles::createForTest(std::string *error) {
  // The first non-empty variable decides. A manifest that cannot be read fails the call rather
  // than falling through to the directories, whose existence is not checked here.
  if (const char *manifest = nonEmptyEnv("RUNFILES_MANIFEST_FILE"))
    return fromManifest(manifest, error);
  if (const char *directory = nonEmptyEnv("RUNFILES_DIR"))
    return std::unique_ptr<Runfiles>(new Runfiles(directory, false));
  if (const char *directory = nonEmptyEnv("TEST_SRCDIR"))
    return std::unique_ptr<Runfiles>(new Runfiles(directory, false));
  setError(error, "TEST_SRCDIR is not set");
  return nullptr;
}

std::unique_ptr<Runfiles> Runfiles::create(const std::string &programPath, const std::string &sourceRepository,
                                           std::string *error) {
  (void)sourceRepository; // Locations are canonical names; there is no repository mapping.
  if (programPath.empty()) {
    setError(error, "no program path to find runfiles from");
    return nullptr;
  }
  // Manifests take precedence over the directory, so a tree holding its own MANIFEST is served
  // through that map.
  for (const std::string &manifest : {programPath + ".runfiles_manifest", programPath + ".runfiles/MANIFEST"})
    if (isRegularFile(manifest))
      return fromManifest(manifest, error);
  std::string directory = programPath + ".runfiles";
  if (isDirectory(directory))
    return std::unique_ptr<Runfiles>(new Runfiles(directory, false));
  setError(error, "no runfiles found for '" + programPath + "'");
  return nullptr;
}

// Absolute paths pass through unchanged. An empty result can mean a malformed location, one absent
// from the manifest, or an entry listed with an empty path. In directory mode the joined path is
// returned without checking that it exists.
std::string Runfiles::rlocation(const std::string &location) const {
  if (!location.empty() && location.front() == '/')
    return location;
  if (!isNormalisedLocation(location))
    return std::string();
  if (manifest) {
    auto found = entries.find(location);
    return found == entries.end() ? std::string() : found->second;
  }
  return root + "/" + location;
}

} // namespace Q

//===- init/Directories.cpp - Per-user directories and the config file ----===//
#include "init/Directories.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace Q {

namespace {

// Turns the environment into ordered lists of directories and picks one by probing the file
// system. getSearchPaths builds the list for a kind of state, findBestPathForType looks for an
// existing entry before it creates one, and getConfigFilePath looks for the file itself before it
// settles for a directory. The order of each list is the order of preference, and the later steps
// rely on the list having at least one entry. Decisions are traced through getCacheLogStream.
constexpr llvm::StringLiteral OptDirectory = "/opt/vorlant";
constexpr llvm::StringLiteral EtcDirectory = "/etc/vorlant";
constexpr llvm::StringLiteral ConfigFileName = "vorlant.cfg";

// A variable set to the empty string gives an empty string, not nullopt, so getSearchPaths still
// treats it as set.
std::optional<std::string> readEnv(const char *name) {
  if (const char *value = std::getenv(name))
    return std::string(value);
  return std::nullopt;
}

std::string join(llvm::StringRef first, std::initializer_list<llvm::StringRef> rest) {
  llvm::SmallString<256> path(first);
  for (llvm::StringRef component : rest)
    llvm::sys::path::append(path, component);
  return std::string(path);
}

// Anything at the path counts, whatever its type.
bool pathExists(llvm::StringRef path) {
  // A path whose status cannot be read, for instance for lack of permission, counts as absent.
  llvm::sys::fs::file_status status;
  return !llvm::sys::fs::status(path, status) && status.type() != llvm::sys::fs::file_type::file_not_found;
}

llvm::raw_ostream &logEnv(const char *name, const std::optional<std::string> &value) {
  return getCacheLogStream("config") << "getSearchPaths: " << name << "=" << (value ? *value : "<unset>") << "\n";
}

// VORLANT_HOME and VORLANT_DERIVED_PATH: one directory, "cache" inside it for
// the cache.
std::vector<std::string> rootForms(PathType type, const std::string &root) {
  if (type == PathType::Cache)
    return {join(root, {"cache"})};
  return {root};
}

} // namespace

std::vector<std::string> getSearchPaths(PathType type) {
  // The first of the three override variables that is set supplies the whole list, with no
  // fallback behind it: VORLANT_HOME=/a gives only "/a/cache" for the cache and only "/a" for the
  // other kinds.
  std::optional<std::string> home = readEnv("VORLANT_HOME");
  logEnv("VORLANT_HOME", home);
  if (home)
    return rootForms(type, *home);

  std::optional<std::string> derived = readEnv("VORLANT_DERIVED_PATH");
  logEnv("VORLANT_DERIVED_PATH", derived);
  if (derived)
    return rootForms(type, *derived);

  std::optional<std::string> testTmp = readEnv("TEST_TMPDIR");
  logEnv("TEST_TMPDIR", testTmp);
  if (testTmp)
    return {join(*testTmp, {".vorlant"})};

  std::vector<std::string> paths;
  std::optional<std::string> userHome = readEnv("HOME");
  bool dotDirExists = false;
  if (userHome) {
    std::string dotDir = join(*userHome, {".vorlant"});
    // An existing ".vorlant" goes ahead of the XDG directory; a missing one is added after it, so
    // it is created only if the XDG directory cannot be.
    dotDirExists = pathExists(dotDir);
    if (dotDirExists) {
      if (type == PathType::Cache) {
        // The nested directory is preferred when it exists. Otherwise the lookup stops at
        // ".vorlant" itself, which was just found to exist, so the XDG cache is not reached.
        paths.push_back(join(dotDir, {".cache", "vorlant"}));
        paths.push_back(dotDir);
      } else {
        paths.push_back(dotDir);
      }
    }
  }

  const char *xdgName = type == PathType::Config ? "XDG_CONFIG_HOME"
                        : type == PathType::Data ? "XDG_DATA_HOME"
                                                 : "XDG_CACHE_HOME";
  std::optional<std::string> xdg = readEnv(xdgName);
  if (!xdg && userHome) {
    xdg = type == PathType::Config ? join(*userHome, {".config"})
          : type == PathType::Data ? join(*userHome, {".local", "share"})
                                   : join(*userHome, {".cache"});
  }
  if (xdg)
    paths.push_back(join(*xdg, {"vorlant"}));

  // With HOME=/home/u, no ".vorlant" and no XDG variable, the cache list is
  // "/home/u/.cache/vorlant", "/home/u/.vorlant/cache", "/opt/vorlant".
  if (userHome && !dotDirExists)
    paths.push_back(type == PathType::Cache ? join(*userHome, {".vorlant", "cache"}) : join(*userHome, {".vorlant"}));
  paths.push_back(std::string(OptDirectory));

  getCacheLogStream("config") << "getSearchPaths: " << paths.size() << " candidate paths\n";
  for (const std::string &path : paths)
    getCacheLogStream("config") << "  " << path << "\n";
  return paths;
}

// The whole list is checked for existing entries before anything is created, so an existing
// "/opt/vorlant" wins over a per-user directory that would first have to be made.
Result<std::string> findBestPathForType(PathType type, bool create) {
  std::vector<std::string> candidates = getSearchPaths(type);
  for (const std::string &candidate : candidates) {
    if (pathExists(candidate)) {
      getCacheLogStream("config") << "findBestPathForType: found existing: " << candidate << "\n";
      return candidate;
    }
  }
  if (!create)
    return candidates.front();

  std::optional<std::string> firstFailure;
  for (const std::string &candidate : candidates) {
    std::error_code error = llvm::sys::fs::create_directories(candidate);
    if (!error) {
      getCacheLogStream("config") << "findBestPathForType: created new: " << candidate << "\n";
      return candidate;
    }
    // The first failure is kept because it concerns the most preferred candidate.
    if (!firstFailure)
      firstFailure = candidate + " could not be created: " + error.message();
  }
  getCacheLogStream("config") << "findBestPathForType: all candidates failed\n";
  if (!firstFailure)
    return Result<std::string>::error("no candidates for directory");
  return makeErrorMessage(*firstFailure);
}

Result<std::string> getDataDirectory(bool create) { return findBestPathForType(PathType::Data, create); }

Result<std::string> getConfigFilePath(bool create) {
  std::vector<std::string> directories = getSearchPaths(PathType::Config);
  // This directory is only searched for an existing file; it is not among the candidates
  // findBestPathForType may create.
  directories.push_back(std::string(EtcDirectory));
  for (const std::string &directory : directories) {
    std::string file = join(directory, {ConfigFileName});
    if (pathExists(file))
      return file;
  }
  // At most the directory is created here, so the returned path may name a file that does not
  // exist yet.
  Result<std::string> directory = findBestPathForType(PathType::Config, create);
  if (!directory)
    return directory.takeError();
  return join(*directory, {ConfigFileName});
}

llvm::raw_ostream &getCacheLogStream(llvm::StringRef component) {
  static const bool enabled = [] {
    const char *value = std::getenv("VORLANT_ENABLE_CACHE_LOGGING");
    // Only the exact text "0" turns logging off; "false" or "00" turns it on.
    return value && *value && std::strcmp(value, "0") != 0;
  }();
  if (!enabled)
    return llvm::nulls();
  // The prefix is written on each call, so callers fetch the stream once per line.
  return llvm::errs() << "[vorlant-cache][" << component << "] ";
}

} // namespace Q

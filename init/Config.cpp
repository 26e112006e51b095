//===- init/Config.cpp - The process configuration ------------------------===//
#include "init/Config.h"

#include "init/DebugOptions.h"
#include "init/Directories.h"
#include "init/InstallPaths.h"
#include "init/LockFile.h"
#include "platform/globals/NexoGlobals.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Q {

//===----------------------------------------------------------------------===//
// Config
//===----------------------------------------------------------------------===//

Config::Config(const Config &other) { *this = other; }

Config &Config::operator=(const Config &other) {
  if (this == &other)
    return *this;
  Config fresh;
  for (const auto &entry : other.entries)
    fresh.record(entry.getKey(), entry.getValue().value, entry.getValue().source);
  return *this = std::move(fresh);
}

const Config::Entry &Config::record(llvm::StringRef key, llvm::StringRef value, ConfigSource source) const {
  auto [slot, inserted] = entries.try_emplace(key, Entry{llvm::StringRef(), source});
  Entry &entry = slot->getValue();
  entry.source = source;
  // An unchanged value keeps its text; a changed one gets new text, so what
  // an earlier lookup handed out is never written over.
  if (inserted || entry.value != value) {
    char *text = storage.Allocate<char>(value.size() + 1);
    std::copy(value.begin(), value.end(), text);
    text[value.size()] = '\0';
    entry.value = llvm::StringRef(text, value.size());
  }
  return entry;
}

const Config::Entry *Config::find(llvm::StringRef key) const {
  auto found = entries.find(key);
  return found == entries.end() ? nullptr : &found->getValue();
}

std::vector<std::string> Config::keys(ConfigSource source) const {
  std::vector<std::string> result;
  for (const auto &entry : entries)
    if (entry.getValue().source == source)
      result.push_back(entry.getKey().str());
  std::sort(result.begin(), result.end());
  return result;
}

llvm::StringRef getConfigSourceName(ConfigSource source) {
  switch (source) {
  case ConfigSource::Unset:
    return "unset";
  case ConfigSource::Override:
    return "override";
  case ConfigSource::Environment:
    return "environment";
  case ConfigSource::Derived:
    return "derived";
  case ConfigSource::File:
    return "file";
  }
  return "unset";
}

//===----------------------------------------------------------------------===//
// The file format
//===----------------------------------------------------------------------===//

namespace {

constexpr llvm::StringLiteral LineEnds = "\n\r\f\v";
constexpr llvm::StringLiteral Whitespace = " \t\n\v\f\r";
constexpr llvm::StringLiteral MalformedLine = "malformed line: expected `key = value`";

ErrorText malformedLineError(llvm::StringRef line, llvm::SourceMgr *sourceManager) {
  llvm::SMLoc location = llvm::SMLoc::getFromPointer(line.data());
  // Only a location inside one of its buffers can be rendered.
  if (!sourceManager || sourceManager->FindBufferContainingLoc(location) == 0)
    return ErrorText::borrowed(MalformedLine.data());
  std::string text;
  llvm::raw_string_ostream out(text);
  sourceManager->GetMessage(location, llvm::SourceMgr::DK_Error, MalformedLine)
      .print(nullptr, out, /*ShowColors=*/false);
  return makeErrorMessage(text);
}

} // namespace

Result<void> parseConfigText(Config &config, llvm::StringRef text, llvm::SourceMgr *sourceManager) {
  std::string section;
  while (!text.empty()) {
    // Exactly one terminator ends a line, so "\r\n" leaves an empty line.
    size_t end = text.find_first_of(LineEnds);
    llvm::StringRef line = text.substr(0, end);
    text = end == llvm::StringRef::npos ? llvm::StringRef() : text.drop_front(end + 1);

    if (line.trim(Whitespace).empty())
      continue;
    if (line.front() == '[') {
      section = line.drop_front().split(']').first.trim(Whitespace).str();
      continue;
    }
    llvm::StringRef content = line.substr(0, line.find_first_of(";#"));
    if (content.trim(Whitespace).empty())
      continue;
    size_t equals = content.find('=');
    if (equals == llvm::StringRef::npos || equals + 1 == content.size())
      return malformedLineError(line, sourceManager);

    llvm::StringRef name = content.take_front(equals).trim(Whitespace);
    llvm::StringRef value = content.drop_front(equals + 1).trim(Whitespace);
    std::string key = section.empty() ? name.lower() : llvm::StringRef(section + "." + name.str()).lower();
    config.set(key, value, ConfigSource::File);
  }
  return Result<void>::success();
}

//===----------------------------------------------------------------------===//
// Loading once
//===----------------------------------------------------------------------===//

namespace {

struct LoaderState {
  std::once_flag debugOptionsOnce;
  std::once_flag fileOnce;
  Config loaded;
  std::optional<ErrorText> loadError;
  std::optional<std::string> fileInUse;
};

LoaderState &getLoaderState() {
  static LoaderState state;
  return state;
}

ErrorText copyError(const ErrorText &error) {
  if (error.owned())
    return makeErrorMessage(error.message());
  return ErrorText::borrowed(error.message());
}

// A configuration file is a few dozen lines: anything this large is not one,
// and reading it would hold up every context start-up.
constexpr uint64_t MaxConfigFileSize = 1 << 20;

ErrorText notARegularFile(const std::string &path) {
  return makeErrorMessage("configuration file '" + path + "' is not a regular file");
}

// Reads the whole file; the error code's message on failure. Only a regular
// file of at most MaxConfigFileSize bytes is read: a FIFO would block the
// start-up forever and a device such as /dev/zero never ends. The checks are
// made on the open descriptor, so a file swapped in after them is not read.
Result<std::unique_ptr<llvm::MemoryBuffer>> readFile(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return makeErrorMessage(std::error_code(errno, std::generic_category()).message());
  struct stat status;
  std::optional<ErrorText> refused;
  if (::fstat(fd, &status) != 0)
    refused = makeErrorMessage(std::error_code(errno, std::generic_category()).message());
  else if (S_ISDIR(status.st_mode)) // what reading it would say
    refused = makeErrorMessage(std::make_error_code(std::errc::is_a_directory).message());
  else if (!S_ISREG(status.st_mode))
    refused = notARegularFile(path);
  else if (uint64_t(status.st_size) > MaxConfigFileSize)
    refused = makeErrorMessage("configuration file '" + path + "' is " + llvm::Twine(uint64_t(status.st_size)) +
                               " bytes, more than the limit of " + llvm::Twine(MaxConfigFileSize));
  if (refused) {
    ::close(fd);
    return std::move(*refused);
  }
  // Read, not mapped: a file truncated by another process must not fault.
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> buffer = llvm::MemoryBuffer::getOpenFile(
      fd, path, uint64_t(status.st_size), /*RequiresNullTerminator=*/false, /*IsVolatile=*/true);
  ::close(fd);
  if (!buffer)
    return makeErrorMessage(buffer.getError().message());
  return std::move(*buffer);
}

void loadConfigFile(LoaderState &state) {
  Result<std::string> pathResult = getConfigFilePath(/*create=*/false);
  if (!pathResult)
    return; // No place for a file: an empty configuration.
  std::string path = pathResult.takeValue();

  llvm::sys::fs::file_status status;
  if (std::error_code error = llvm::sys::fs::status(path, status)) {
    if (error != std::errc::no_such_file_or_directory)
      state.loadError.emplace(makeErrorMessage(error.message()));
    return;
  }
  state.fileInUse = path;
  // Not even opened (for its lock): opening a device can act on it.
  if (status.type() != llvm::sys::fs::file_type::regular_file &&
      status.type() != llvm::sys::fs::file_type::directory_file) {
    state.loadError.emplace(notARegularFile(path));
    return;
  }

  // Read under the file's lock when its directory can hold the lock file.
  std::optional<Result<std::unique_ptr<llvm::MemoryBuffer>>> read;
  llvm::StringRef parent = llvm::sys::path::parent_path(path);
  if (!llvm::sys::fs::access(parent.empty() ? "." : parent, llvm::sys::fs::AccessMode::Write)) {
    Result<void> locked = withLockFile(path, [&]() -> Result<void> {
      read.emplace(readFile(path));
      return Result<void>::success();
    });
    if (!locked) {
      state.loadError.emplace(locked.takeError());
      return;
    }
  } else {
    read.emplace(readFile(path));
  }
  if (!*read) {
    state.loadError.emplace(read->takeError());
    return;
  }

  llvm::SourceMgr sourceManager;
  unsigned bufferId = sourceManager.AddNewSourceBuffer(read->takeValue(), llvm::SMLoc());
  Config parsed;
  Result<void> parsedOk = parseConfigText(parsed, sourceManager.getMemoryBuffer(bufferId)->getBuffer(), &sourceManager);
  if (!parsedOk) {
    state.loadError.emplace(parsedOk.takeError());
    return;
  }
  state.loaded = std::move(parsed);
}

} // namespace

Result<Config> loadConfigOnce() {
  LoaderState &state = getLoaderState();
  std::call_once(state.debugOptionsOnce, parseDebugOptions);
  std::call_once(state.fileOnce, [&] { loadConfigFile(state); });
  if (state.loadError)
    return copyError(*state.loadError);
  return Config(state.loaded);
}

std::optional<std::string> getConfigFileInUse() {
  LoaderState &state = getLoaderState();
  std::call_once(state.debugOptionsOnce, parseDebugOptions);
  std::call_once(state.fileOnce, [&] { loadConfigFile(state); });
  return state.fileInUse;
}

//===----------------------------------------------------------------------===//
// Lookup
//===----------------------------------------------------------------------===//

namespace {

// VORLANT_ and the key upper-cased with "." and "-" as "_": the key
// "zarvo-debug.nan-check" is read from VORLANT_ZARVO_DEBUG_NAN_CHECK.
std::string getEnvironmentName(llvm::StringRef key) {
  std::string name = "VORLANT_";
  name.reserve(name.size() + key.size());
  for (char c : key)
    name += (c == '.' || c == '-') ? '_' : llvm::toUpper(c);
  return name;
}

std::optional<std::string> findOverride(const std::string &lowerKey) {
  std::lock_guard<std::mutex> lock(Globals::getConfigOverridesMutex());
  llvm::StringMap<std::string> &overrides = Globals::getConfigOverrides();
  auto found = overrides.find(lowerKey);
  if (found == overrides.end())
    return std::nullopt;
  return found->getValue();
}

} // namespace

ConfigLookup lookupConfigValueWithSource(const Config &config, llvm::StringRef key) {
  std::string lowerKey = key.lower();
  if (std::optional<std::string> value = findOverride(lowerKey)) {
    const Config::Entry &entry = config.record(lowerKey, *value, ConfigSource::Override);
    return {entry.value, entry.source};
  }

  // A name holding "=" or NUL is no environment variable; getenv would match
  // a prefix of another one.
  std::string name = getEnvironmentName(key);
  if (name.find_first_of(llvm::StringRef("=\0", 2)) == std::string::npos) {
    if (const char *value = std::getenv(name.c_str())) {
      const Config::Entry &entry = config.record(lowerKey, value, ConfigSource::Environment);
      return {entry.value, entry.source};
    }
  }

  if (std::optional<std::string> path = resolveBundledPath(key)) {
    const Config::Entry &entry = config.record(lowerKey, *path, ConfigSource::Derived);
    return {entry.value, entry.source};
  }

  // The file's value, or one an earlier lookup recorded in this copy.
  if (const Config::Entry *entry = config.find(lowerKey))
    return {entry->value, entry->source};
  return {};
}

std::optional<llvm::StringRef> lookupConfigValue(const Config &config, llvm::StringRef key) {
  return lookupConfigValueWithSource(config, key).value;
}

llvm::StringRef getConfigString(const Config &config, llvm::StringRef key) {
  return lookupConfigValue(config, key).value_or(llvm::StringRef());
}

llvm::StringRef getConfigStringOr(const Config &config, llvm::StringRef key, llvm::StringRef defaultValue) {
  std::optional<llvm::StringRef> value = lookupConfigValue(config, key);
  return value && !value->empty() ? *value : defaultValue;
}

std::optional<bool> parseTruthWord(llvm::StringRef text) {
  for (const char *no : {"0", "false", "no"})
    if (text.equals_insensitive(no))
      return false;
  for (const char *yes : {"1", "true", "yes"})
    if (text.equals_insensitive(yes))
      return true;
  return std::nullopt;
}

bool isListMember(llvm::StringRef list, llvm::StringRef item, llvm::StringRef separator) {
  if (list.empty())
    return false;
  // An empty separator would never advance through the list.
  if (separator.empty())
    return list == item;
  llvm::SmallVector<llvm::StringRef, 8> pieces;
  list.split(pieces, separator, /*MaxSplit=*/-1, /*KeepEmpty=*/true);
  return llvm::is_contained(pieces, item);
}

bool getConfigBool(const Config &config, llvm::StringRef key, bool defaultValue) {
  std::optional<llvm::StringRef> value = lookupConfigValue(config, key);
  if (!value)
    return defaultValue;
  return parseTruthWord(*value).value_or(defaultValue);
}

bool isConfigListMember(const Config &config, llvm::StringRef key, llvm::StringRef item, llvm::StringRef separator) {
  std::optional<llvm::StringRef> value = lookupConfigValue(config, key);
  return value && isListMember(*value, item, separator);
}

void setConfigOverride(llvm::StringRef key, llvm::StringRef value) {
  std::string lowerKey = key.lower();
  std::lock_guard<std::mutex> lock(Globals::getConfigOverridesMutex());
  Globals::getConfigOverrides()[lowerKey] = value.str();
}

} // namespace Q

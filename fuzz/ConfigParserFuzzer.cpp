//===- fuzz/ConfigParserFuzzer.cpp - The configuration file's syntax ------===//
//
// Any text as the content of "vorlant.cfg": parsed alone and with a source
// manager (whose diagnostic renders the offending line), then every entry is
// read back through the typed getters.
//
//===----------------------------------------------------------------------===//
#include "init/Config.h"

#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/SourceMgr.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  llvm::StringRef text(reinterpret_cast<const char *>(data), size);

  Q::Config plain;
  Q::Result<void> parsed = Q::parseConfigText(plain, text);
  if (!parsed && std::strlen(parsed.errorText()) == 0)
    __builtin_trap(); // an error always says what is wrong

  llvm::SourceMgr sources;
  unsigned id = sources.AddNewSourceBuffer(llvm::MemoryBuffer::getMemBufferCopy(text, "vorlant.cfg"), llvm::SMLoc());
  Q::Config located;
  Q::Result<void> parsedWithSources = Q::parseConfigText(located, sources.getMemoryBuffer(id)->getBuffer(), &sources);
  if (bool(parsed) != bool(parsedWithSources))
    __builtin_trap(); // the source manager only changes the error's form

  for (const std::string &key : located.keys(Q::ConfigSource::File)) {
    (void)Q::getConfigString(located, key);
    (void)Q::getConfigBool(located, key, false);
    (void)Q::isConfigListMember(located, key, "x", ",");
  }
  return 0;
}

//===- tools/xelrt-info/ConfigCommand.cpp - xelrt-info config --------------===//
//
// Shows the configuration the way the library resolves it: each key's value
// and the source that gave it.
//
//===----------------------------------------------------------------------===//
#include "init/Config.h"
#include "tools/xelrt-info/Commands.h"

#include "llvm/Support/raw_ostream.h"

namespace XelrtInfo {

namespace {

// Resolves configuration keys through the library's own lookup and prints each with the source
// that answered. runConfig loads the configuration first, because the lookup works on the loaded
// object, then prints either the requested keys or the keys the file sets. Both paths end in
// printKey, so the line format is the same. A lookup without a value prints nothing after the
// equals sign, and the bracketed source name is what tells the reader why.
void printKey(const Q::Config &config, llvm::StringRef key) {
  Q::ConfigLookup lookup = Q::lookupConfigValueWithSource(config, key);
  llvm::outs() << key << " = " << lookup.value.value_or(llvm::StringRef()) << " ["
               << Q::getConfigSourceName(lookup.source) << "]\n";
}

// Returns 1 when loading fails, before anything reaches standard output, and 0 otherwise; a
// requested key that nothing sets does not count as a failure.
int runConfig(llvm::ArrayRef<llvm::StringRef> keys) {
  Q::Result<Q::Config> config = Q::loadConfigOnce();
  if (!config) {
    llvm::StringRef error = config.errorText();
    llvm::errs() << error;
    if (!error.ends_with("\n"))
      llvm::errs() << "\n";
    return 1;
  }
  // Requested keys print in argument order, repeats included, and without the `file:` line.
  if (!keys.empty()) {
    for (llvm::StringRef key : keys)
      printKey(*config, key);
    return 0;
  }
  std::optional<std::string> file = Q::getConfigFileInUse();
  llvm::outs() << "file: " << (file ? *file : std::string("none")) << "\n";
  // The file only selects the keys here. Each value is resolved again in printKey, so a line can
  // name another source when one ranks ahead of the file.
  for (const std::string &key : config->keys(Q::ConfigSource::File))
    printKey(*config, key);
  return 0;
}

} // namespace

extern const Command ConfigCommand = {
    "config",
    "the configuration: each key's value and where it came from",
    "usage: xelrt-info config [KEY...]\n"
    "\n"
    "Prints one line per KEY: `KEY = VALUE [SOURCE]`. SOURCE says where the\n"
    "value came from, in the order the library looks:\n"
    "  override      a process-wide override (VORLANT_DEBUG items set these)\n"
    "  environment   the variable VORLANT_ and the key upper-cased, with \".\" and\n"
    "                \"-\" as \"_\" (zarvo-debug.nan-check: VORLANT_ZARVO_DEBUG_NAN_CHECK)\n"
    "  derived       a tool or library of the installation, found by the key\n"
    "  file          the configuration file \"vorlant.cfg\"\n"
    "  unset         none of them; VALUE is empty\n"
    "\n"
    "Without a KEY: the first line is `file: PATH` (the configuration file in\n"
    "use) or `file: none`, then one line for every key the file sets.\n"
    "\n"
    "The file is looked for in VORLANT_HOME, else VORLANT_DERIVED_PATH, else\n"
    "TEST_TMPDIR/.vorlant; without those in ~/.vorlant when it exists, then\n"
    "XDG_CONFIG_HOME/vorlant (~/.config/vorlant), ~/.vorlant, /opt/vorlant,\n"
    "and last /etc/vorlant. If the file cannot be read or has a malformed\n"
    "line, the error is printed as the loader reports it and the exit code\n"
    "is 1.\n",
    runConfig,
};

} // namespace XelrtInfo

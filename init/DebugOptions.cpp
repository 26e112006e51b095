//===- init/DebugOptions.cpp - VORLANT_DEBUG items as overrides -----------===//
#include "init/DebugOptions.h"

#include "init/Config.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdlib>

namespace Q {

namespace {

constexpr llvm::StringLiteral Section = "zarvo-debug.";

// Items that switch one behaviour on.
constexpr llvm::StringLiteral FlagItems[] = {
    "nan-check",
    "device-sync-mode",
    "source-tracebacks",
    "stack-trace-on-error",
    "stack-trace-on-crash",
    "uninitialized-read-check",
};

// Items written as name=value.
constexpr llvm::StringLiteral ValueItems[] = {"print-style", "ir-output-dir", "assert-level", "op-log-level"};

// "sensible": a debugging set in one word (without the uninitialised-read
// check, which is slow).
constexpr std::pair<llvm::StringLiteral, llvm::StringLiteral> SensibleBundle[] = {
    {"sensible-mode", "true"},        {"nan-check", "true"},
    {"assert-level", "all"},          {"device-sync-mode", "true"},
    {"stack-trace-on-error", "true"}, {"stack-trace-on-crash", "true"},
    {"source-tracebacks", "true"},
};

void setDebugOverride(llvm::StringRef name, llvm::StringRef value) { setConfigOverride((Section + name).str(), value); }

void warnUnknown(llvm::raw_ostream &warnings, llvm::StringRef name) {
  warnings << "VORLANT_DEBUG: unknown option '" << name << "'; ignoring\n";
}

} // namespace

void applyDebugOptions(llvm::StringRef items, llvm::raw_ostream &warnings) {
  llvm::SmallVector<llvm::StringRef, 8> pieces;
  items.split(pieces, ',');
  for (llvm::StringRef item : pieces) {
    item = item.trim(" \t");
    if (item.empty())
      continue;
    size_t equals = item.find('=');
    if (equals != llvm::StringRef::npos) {
      // The value is kept as written: it may be empty and hold more "=".
      llvm::StringRef name = item.take_front(equals);
      if (llvm::is_contained(ValueItems, name))
        setDebugOverride(name, item.drop_front(equals + 1));
      else
        warnUnknown(warnings, name);
      continue;
    }
    if (llvm::is_contained(FlagItems, item)) {
      setDebugOverride(item, "true");
    } else if (item == "sensible") {
      for (const auto &[name, value] : SensibleBundle)
        setDebugOverride(name, value);
    } else {
      warnUnknown(warnings, item);
    }
  }
}

void parseDebugOptions() {
  const char *items = std::getenv("VORLANT_DEBUG");
  if (items && *items)
    applyDebugOptions(items, llvm::errs());
}

} // namespace Q

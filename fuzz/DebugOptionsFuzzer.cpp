//===- fuzz/DebugOptionsFuzzer.cpp - VORLANT_DEBUG items -------------------===//
//
// Any text as the value of VORLANT_DEBUG: its items become overrides or
// warnings, never anything else.
//
//===----------------------------------------------------------------------===//
#include "init/DebugOptions.h"

#include "llvm/Support/raw_ostream.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string warnings;
  llvm::raw_string_ostream out(warnings);
  Q::applyDebugOptions(llvm::StringRef(reinterpret_cast<const char *>(data), size), out);
  out.flush();
  // Warnings are whole lines of the documented form.
  llvm::StringRef text = warnings;
  if (!text.empty() && (!text.starts_with("VORLANT_DEBUG: ") || !text.ends_with("\n")))
    __builtin_trap();
  return 0;
}

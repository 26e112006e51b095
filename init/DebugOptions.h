//===- init/DebugOptions.h - VORLANT_DEBUG items as overrides ---*- C++ -*-===//
//
// A user switches on debug behaviours with one variable, VORLANT_DEBUG, a
// list of items separated by ",": flags ("nan-check"), the bundle "sensible"
// and value items ("assert-level=all"). Each becomes a process-wide override
// in the section "zarvo-debug.", so it wins over the file and over the
// environment variable of the same key.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_INIT_DEBUGOPTIONS_H
#define XELRT_INIT_DEBUGOPTIONS_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"

namespace llvm {
class raw_ostream;
}

namespace Q {

/// Sets the overrides for the items of \p items, in order; an unknown item
/// writes "VORLANT_DEBUG: unknown option '<name>'; ignoring" to \p warnings.
XELRT_API void applyDebugOptions(llvm::StringRef items, llvm::raw_ostream &warnings);

/// Applies VORLANT_DEBUG, warning on standard error. Run once per process by
/// the configuration loader, before the file is read; not called otherwise.
void parseDebugOptions();

} // namespace Q

#endif

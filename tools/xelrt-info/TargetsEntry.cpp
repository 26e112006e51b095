//===- tools/xelrt-info/TargetsEntry.cpp - The targets subcommand's entry -===//
#include "tools/xelrt-info/Commands.h"
#include "tools/xelrt-info/TargetsCommand.h"

#include "llvm/Support/raw_ostream.h"

namespace XelrtInfo {

// Binds the name, summary and help text of the targets subcommand to runTargetsCommand. The lambda
// captures nothing, so it converts to the plain function pointer that Command holds, and it
// supplies standard output as the stream, which leaves the implementation free to write to any
// raw_ostream.
extern const Command TargetsCommand = {
    "targets", "registered back ends, target traits and compiler plug-in libraries",
    "usage: xelrt-info targets\n"
    "\n"
    "Lists what a kernel compiler finds in this library:\n"
    "  backend: NAME          each target back end, in registry order\n"
    "  traits: NAME           each set of target traits, in registry order, with\n"
    "                         the triples it accepts and its architectures\n"
    "  plugin-library: PATH   each compiler plug-in library that was loaded\n"
    "                         (from vexa-zarvo.vexa_plugin_paths or\n"
    "                         VORLANT_COMPILER_PLUGINS)\n",
    [](llvm::ArrayRef<llvm::StringRef> args) { return runTargetsCommand(args, llvm::outs()); }};

} // namespace XelrtInfo

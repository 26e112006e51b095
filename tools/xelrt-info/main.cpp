//===- tools/xelrt-info/main.cpp - What the runtime sees on this machine ---===//
//
// xelrt-info <command> [arguments]: one subcommand per kind of information.
//
//===----------------------------------------------------------------------===//
#include "tools/xelrt-info/Commands.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

using namespace XelrtInfo;

// Dispatches the first argument through a fixed table that also drives the usage list and the help
// lookup, so one entry here serves all three. main deals with a missing command, then with help,
// then searches the table, and the subcommand's return value becomes the exit code. Usage goes to
// standard error with code 2 after a wrong call, and to standard output with code 0 when asked
// for.
static const Command *const Commands[] = {
    &ConfigCommand,
    &DevicesCommand,
    &TargetsCommand,
};

static void printUsage(llvm::raw_ostream &out) {
  out << "usage: xelrt-info <command> [arguments]\n"
         "       xelrt-info <command> --help\n\n"
         "Shows what the runtime library sees on this machine.\n\n"
         "commands:\n";
  // left_justify pads but does not truncate: a name of ten or more characters would touch its
  // summary.
  for (const Command *command : Commands)
    out << "  " << llvm::left_justify(command->name, 10) << command->summary << "\n";
}

static bool isHelp(llvm::StringRef arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

int main(int argc, char **argv) {
  llvm::SmallVector<llvm::StringRef, 8> args(argv + 1, argv + argc);
  if (args.empty()) {
    printUsage(llvm::errs());
    return 2;
  }
  if (isHelp(args.front())) {
    // "xelrt-info help <command>" is the same as "xelrt-info <command> --help".
    if (args.size() == 2) {
      // An unknown name falls through to the general usage, still with exit code 0.
      for (const Command *command : Commands)
        if (command->name == args[1]) {
          llvm::outs() << command->help;
          return 0;
        }
    }
    printUsage(llvm::outs());
    return 0;
  }
  for (const Command *command : Commands) {
    if (command->name != args.front())
      continue;
    llvm::ArrayRef<llvm::StringRef> rest = llvm::ArrayRef(args).drop_front();
    // Only the argument right after the name is checked, so in `config KEY --help` the flag
    // reaches the subcommand.
    if (!rest.empty() && (rest.front() == "--help" || rest.front() == "-h")) {
      llvm::outs() << command->help;
      return 0;
    }
    return command->run(rest);
  }
  llvm::errs() << "xelrt-info: unknown command '" << args.front() << "'\n";
  printUsage(llvm::errs());
  return 2;
}

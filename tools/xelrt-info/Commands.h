//===- tools/xelrt-info/Commands.h - The subcommands of xelrt-info -*- C++ -*-===//
//
// Each subcommand lives in its own file and is listed once in main.cpp.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TOOLS_XELRT_INFO_COMMANDS_H
#define XELRT_TOOLS_XELRT_INFO_COMMANDS_H

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

namespace XelrtInfo {

struct Command {
  llvm::StringLiteral name;
  /// One line for the list of subcommands.
  llvm::StringLiteral summary;
  /// What "xelrt-info <name> --help" prints.
  llvm::StringLiteral help;
  /// Runs with the arguments after the subcommand's name; the exit code.
  int (*run)(llvm::ArrayRef<llvm::StringRef> args);
};

extern const Command ConfigCommand;
extern const Command DevicesCommand;
extern const Command TargetsCommand;

} // namespace XelrtInfo

#endif

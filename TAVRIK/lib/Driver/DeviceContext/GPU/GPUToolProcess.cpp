//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUToolProcess.cpp - Vendor tools as children -===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUToolProcess.h"

#include "TAVRIK/lib/Driver/DeviceContext/GPU/ChildProcess.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"

namespace Q::Driver {

std::string findGPUTool(llvm::StringRef name, llvm::StringRef preferredFolder) {
  llvm::SmallString<256> preferred(preferredFolder);
  llvm::sys::path::append(preferred, name);
  // Directories are ruled out because their execute permission means search, not that they can be
  // run.
  if (llvm::sys::fs::can_execute(preferred) && !llvm::sys::fs::is_directory(preferred))
    return std::string(preferred);
  std::optional<std::string> path = readEnvironment("PATH");
  if (!path || path->empty())
    return std::string();
  // The entries point into the string held by path, which must outlive them.
  llvm::SmallVector<llvm::StringRef, 16> entries, folders;
  llvm::StringRef(*path).split(entries, ':');
  // Empty entries are dropped here too: "/usr/bin::bin" keeps only "/usr/bin".
  for (llvm::StringRef folder : entries)
    if (llvm::sys::path::is_absolute(folder)) // never the working directory
      folders.push_back(folder);
  // Given no folders, findProgramByName would search PATH itself, bringing back the relative
  // entries just dropped and reading the environment outside environmentLock().
  if (folders.empty())
    return std::string();
  llvm::ErrorOr<std::string> found = llvm::sys::findProgramByName(name, folders);
  return found ? *found : std::string();
}

GPUToolRun runGPUTool(llvm::ArrayRef<std::string> argv, std::chrono::milliseconds limit, size_t outputLimit) {
  GPUToolRun run;
  if (argv.empty())
    return run;
  ChildProcessOptions options;
  options.standardOutput = ChildOutput::capture(outputLimit);
  options.ownProcessGroup = true; // a stop reaches whatever it started too
  // The deadline is fixed before the launch, so time spent starting the child counts against the
  // limit.
  options.deadline = std::chrono::steady_clock::now() + limit;
  ChildOutcome outcome = runChildProcess(argv[0], argv, options);
  // A timed-out run counts as started as well.
  run.started = outcome.kind != ChildOutcome::Kind::NotStarted;
  run.timedOut = outcome.kind == ChildOutcome::Kind::TimedOut;
  // For any other outcome exitCode keeps its initial value, so callers need started and timedOut
  // to interpret it.
  if (outcome.kind == ChildOutcome::Kind::Exited)
    run.exitCode = outcome.exitCode;
  run.output = std::move(outcome.output);
  return run;
}

} // namespace Q::Driver

//===- tools/xelrt-info/TargetsCommand.cpp - xelrt-info targets -----------===//
//
// Traits answer only "do you accept this triple?", so what each accepts is
// found by asking about every LLVM architecture and about an AIR triple.
// Asking the plug-in entry opens the configured plug-in libraries, which are
// listed last.
//
//===----------------------------------------------------------------------===//
#include "tools/xelrt-info/TargetsCommand.h"

#include "PLIX/backends/PluginTargets.h"
#include "PLIX/backends/TargetBackend.h"
#include "PLIX/backends/TargetTraits.h"

#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/TargetParser/Triple.h"

#include <string>
#include <vector>

using namespace Q::PLIX;

/// Triples that stand for every target a traits object could accept.
static std::vector<llvm::Triple> probeTriples() {
  std::vector<llvm::Triple> triples;
  for (int arch = llvm::Triple::UnknownArch + 1; arch <= llvm::Triple::LastArchType; ++arch) {
    llvm::StringRef name = llvm::Triple::getArchTypeName(llvm::Triple::ArchType(arch));
    triples.emplace_back((name + "-unknown-unknown").str());
    if (triples.back().getArch() != arch) // spelled differently in triples
      triples.back().setArch(llvm::Triple::ArchType(arch));
  }
  triples.emplace_back("air64-apple-macosx");
  return triples;
}

/// What \p traits accepts: architecture names, "air64-*" for AIR triples, and
/// for a forwarding entry the name of the object that answers.
static std::string describeAccepted(const TargetTraits &traits, const std::vector<llvm::Triple> &triples) {
  std::string accepted;
  for (const llvm::Triple &triple : triples) {
    const TargetTraits *answer = traits.getTraitsFor(triple);
    if (!answer)
      continue;
    if (!accepted.empty())
      accepted += ", ";
    accepted += isAIRTriple(triple) ? std::string("air64-*") : llvm::Triple::getArchTypeName(triple.getArch()).str();
    if (answer != &traits)
      accepted += " (" + answer->getName().str() + ")";
  }
  return accepted.empty() ? "nothing" : accepted;
}

int runTargetsCommand(llvm::ArrayRef<llvm::StringRef> args, llvm::raw_ostream &out) {
  if (!args.empty()) {
    llvm::errs() << "xelrt-info targets: unexpected argument '" << args.front() << "'\n";
    return 2;
  }
  for (const std::unique_ptr<TargetBackend> &backend : getTargetBackendRegistry())
    out << "backend: " << backend->getName() << "\n";

  std::vector<llvm::Triple> triples = probeTriples();
  for (const std::unique_ptr<TargetTraits> &traits : getTargetTraitsRegistry()) {
    out << "traits: " << traits->getName() << "\n";
    out << "  accepts: " << describeAccepted(*traits, triples) << "\n";
    llvm::ArrayRef<SupportedArchitecture> architectures = traits->getSupportedArchitectures();
    if (architectures.empty())
      continue;
    out << "  " << traits->getDisplayLabel() << "\n";
    for (const SupportedArchitecture &row : architectures)
      out << "    " << llvm::left_justify(row.name, 16) << row.description << "\n";
  }

  std::vector<std::string> plugins = getLoadedCompilerPluginPaths();
  if (plugins.empty())
    out << "plugin-libraries: none\n";
  for (const std::string &path : plugins)
    out << "plugin-library: " << path << "\n";
  return 0;
}

//===- tools/xelrt-demo/HostCompileDemo.h - Compile for the host -*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_DEMO_HOSTCOMPILEDEMO_H
#define XELRT_TOOLS_XELRT_DEMO_HOSTCOMPILEDEMO_H

#include "runtime/BinaryBuffer.h"
#include "runtime/Result.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/CodeGen.h"
#include "llvm/Target/TargetMachine.h"

#include <memory>
#include <string>
#include <system_error>

namespace llvm {
class Module;
class Triple;
class raw_ostream;
} // namespace llvm

namespace Q::PLIX {
class TargetBackend;
} // namespace Q::PLIX

/// What the demos compile with: the back end the library registers for a
/// triple and LLVM's target machine for it.
struct DemoTarget {
  Q::PLIX::TargetBackend *backend = nullptr;
  std::unique_ptr<llvm::TargetMachine> machine;
};
/// The demo target of \p triple and \p cpu (position-independent code), or
/// which of the two is missing. The caller has initialised the LLVM target.
Q::Result<DemoTarget> makeDemoTarget(const llvm::Triple &triple, llvm::StringRef cpu);

/// The demos' code generator: LLVM's legacy code-generation pipeline of
/// \p machine, writing \p module into \p out.
Q::Result<void> emitWithTargetMachine(llvm::TargetMachine &machine, llvm::Module &module, Q::BinaryBufferOStream &out,
                                      llvm::CodeGenFileType fileType);

/// A folder of the demo's own under the system's temporary folder, removed
/// with everything in it on every path.
class ScratchDirectory {
public:
  ScratchDirectory() = default;
  ~ScratchDirectory() { remove(); }
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  /// Makes the folder, named after \p prefix and unique.
  std::error_code create(llvm::StringRef prefix);
  std::string file(llvm::StringRef name) const { return (path + "/" + name).str(); }

private:
  void remove();
  llvm::SmallString<128> path;
};

/// Plays a kernel compiler: builds a small LLVM function, has the host back
/// end turn it into an object, links the object with a C caller using the
/// system C compiler, runs the program and prints what it printed. Returns
/// the exit code.
int runHostCompileDemo(llvm::raw_ostream &out);

#endif

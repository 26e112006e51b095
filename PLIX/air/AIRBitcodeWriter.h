//===- AIRBitcodeWriter.h - Typed-pointer bitcode in the Darwin wrapper ---===//
//
// Writes an LLVM module as AIR: typed-pointer LLVM bitcode inside the Darwin
// bitcode wrapper, as Apple's toolchain reads it. LLVM's own writer emits
// only opaque pointers, so the records are written here over LLVM's
// bitstream writer, record codes and string-table and symbol-table builders.
//
//===----------------------------------------------------------------------===//

#ifndef XELRT_PLIX_AIR_AIRBITCODEWRITER_H
#define XELRT_PLIX_AIR_AIRBITCODEWRITER_H

#include "runtime/Export.h"

#include "llvm/IR/ModuleSummaryIndex.h"
#include "llvm/Support/Error.h"

namespace llvm {
class Module;
class raw_fd_ostream;
class raw_ostream;
} // namespace llvm

namespace Q::PLIX {

/// Writes `module` as AIR bitcode to `out`. Everything is built in memory
/// first; on any refusal (a triple that is neither Darwin nor Mach-O, a
/// summary index, use-list order, or a construct AIR cannot carry) nothing
/// reaches the stream.
XELRT_API llvm::Error WriteAIRBitcodeToFile(const llvm::Module &module, llvm::raw_ostream &out,
                                            bool preserveUseListOrder = false,
                                            const llvm::ModuleSummaryIndex *index = nullptr, bool generateHash = false,
                                            llvm::ModuleHash *moduleHash = nullptr);

/// The same for a file stream, whose write error is looked at, cleared and
/// returned: an uncleared error would end the process when the stream is
/// destroyed.
XELRT_API llvm::Error WriteAIRBitcodeToFile(const llvm::Module &module, llvm::raw_fd_ostream &out,
                                            bool preserveUseListOrder = false,
                                            const llvm::ModuleSummaryIndex *index = nullptr, bool generateHash = false,
                                            llvm::ModuleHash *moduleHash = nullptr);

} // namespace Q::PLIX

#endif

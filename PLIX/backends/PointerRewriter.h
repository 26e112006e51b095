//===- PLIX/backends/PointerRewriter.h - One value per pointer use -*- C++ -*-===//
//
// Before the AIR writer runs, every use of a pointer gets a value of its own,
// so that each use can carry its own element type: constant aggregates and
// constant expressions used by instructions become instructions, and a
// same-type bitcast stands in front of every pointer operand and behind every
// pointer result the element-type inference looks at. The "arg_eltypes"
// metadata is dropped once it has served.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_POINTERREWRITER_H
#define XELRT_PLIX_BACKENDS_POINTERREWRITER_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/PassManager.h"

namespace llvm {
class Instruction;
class Module;
} // namespace llvm

namespace Q::PLIX {

class XELRT_API PointerRewriter : public llvm::PassInfoMixin<PointerRewriter> {
public:
  /// How deep constant expressions may nest inside one instruction operand.
  static constexpr unsigned MaxConstantExpressionDepth = 65;

  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static llvm::StringRef name() { return "PointerRewriter"; }
};

/// Puts a same-type bitcast of operand \p index in front of \p instruction
/// (for a PHI node, at the end of the incoming block) and uses it instead.
XELRT_API void bitcastOperand(llvm::Instruction &instruction, unsigned index);

/// Puts a same-type bitcast of \p instruction right after it and makes every
/// other user read the bitcast.
XELRT_API void bitcastResult(llvm::Instruction &instruction);

} // namespace Q::PLIX

#endif

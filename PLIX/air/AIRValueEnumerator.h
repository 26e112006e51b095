//===- AIRValueEnumerator.h - Numbering of a module for AIR bitcode -------===//
//
// Gives every type, value, attribute list and comdat of a module its number
// in AIR bitcode. The literal empty structure is always type 0: AIR writes
// every opaque pointer as a typed pointer to it. Lookups are checked: a value
// or type that was never numbered marks the enumerator as failed instead of
// reading past a table, and the writer turns that into an error.
//
//===----------------------------------------------------------------------===//

#ifndef XELRT_PLIX_AIR_AIRVALUEENUMERATOR_H
#define XELRT_PLIX_AIR_AIRVALUEENUMERATOR_H

#include "PLIX/backends/PointerElementTypes.h"
#include "runtime/Export.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/MapVector.h"
#include "llvm/ADT/SetVector.h"
#include "llvm/IR/Attributes.h"

#include <string>
#include <utility>
#include <vector>

namespace llvm {
class BasicBlock;
class Comdat;
class Function;
class Instruction;
class Constant;
class Module;
class Type;
class Value;
} // namespace llvm

namespace Q::PLIX {

class XELRT_API AIRValueEnumerator {
public:
  using IndexAndAttrSet = std::pair<unsigned, llvm::AttributeSet>;

  /// Numbers the module's global values, their types, initializers and
  /// attribute lists, then the pointer element types of `elementTypes` in
  /// module order, so that output does not depend on hash-map order.
  AIRValueEnumerator(const llvm::Module &module, const PointerElementTypeMap &elementTypes);

  void enumerateType(llvm::Type *type);

  unsigned getTypeID(llvm::Type *type) const;
  unsigned getValueID(const llvm::Value *value) const;
  unsigned getAttributeListID(llvm::AttributeList list) const;
  unsigned getAttributeGroupID(const IndexAndAttrSet &group) const;
  unsigned getComdatID(const llvm::Comdat *comdat) const;

  /// The type a value is written with: its typed pointer where one is known
  /// (from the element-type map, or the pointer to a global's value type),
  /// its own type otherwise.
  llvm::Type *getWrittenType(const llvm::Value *value) const;

  /// The bit width that holds every type number.
  unsigned computeBitsRequiredForTypeIndices() const;

  const std::vector<llvm::Type *> &getTypes() const { return types; }
  const std::vector<const llvm::Value *> &getValues() const { return values; }
  const std::vector<llvm::AttributeList> &getAttributeLists() const { return attributeLists; }
  const std::vector<IndexAndAttrSet> &getAttributeGroups() const { return attributeGroups; }
  const llvm::SetVector<const llvm::Comdat *> &getComdats() const { return comdats; }

  /// The first value number that is not a global value.
  unsigned getFirstConstant() const { return firstConstant; }

  /// Why a lookup failed, or empty when every lookup found a number.
  const std::string &getFailure() const { return failure; }

  // Function bodies: the numbering of one function while its block is
  // written. Every type a body needs is numbered with the module, because
  // the type table comes first; a body that would need a new type marks the
  // enumerator as failed.

  /// Numbers the function's arguments, constants, basic blocks and
  /// non-void instructions after the module's values.
  void incorporateFunction(const llvm::Function &function);
  /// Forgets everything incorporateFunction numbered.
  void purgeFunction();
  /// The running count of the incorporated function's instructions, given
  /// as each is written; metadata attachments name instructions by it.
  void setInstructionID(const llvm::Instruction *instruction);
  unsigned getInstructionID(const llvm::Instruction *instruction) const;
  const std::vector<const llvm::BasicBlock *> &getBasicBlocks() const { return basicBlocks; }
  /// The incorporated function's constants are [first, end).
  unsigned getFirstFunctionConstant() const { return firstFunctionConstant; }
  unsigned getFirstInstruction() const { return firstInstruction; }
  /// A block's number within its function, for block addresses, whether or
  /// not that function is incorporated.
  unsigned getGlobalBasicBlockID(const llvm::BasicBlock *block) const;

private:
  void enumerateValue(const llvm::Value *value);
  void enumerateAttributes(llvm::AttributeList list);
  void enumerateElementType(const llvm::Value *value);
  void optimizeConstants(unsigned begin, unsigned end);
  void fail(const char *what) const;

  const PointerElementTypeMap &elementTypes;
  llvm::DenseMap<llvm::Type *, unsigned> typeMap;
  std::vector<llvm::Type *> types;
  llvm::DenseMap<const llvm::Value *, unsigned> valueMap;
  std::vector<const llvm::Value *> values;
  std::vector<unsigned> useCounts;
  llvm::DenseMap<llvm::AttributeList, unsigned> attributeListMap;
  std::vector<llvm::AttributeList> attributeLists;
  llvm::DenseMap<IndexAndAttrSet, unsigned> attributeGroupMap;
  std::vector<IndexAndAttrSet> attributeGroups;
  llvm::SetVector<const llvm::Comdat *> comdats;
  llvm::DenseMap<const llvm::Comdat *, unsigned> comdatIds;
  unsigned firstConstant = 0;
  mutable std::string failure;

  // Function bodies.
  void enumerateFunctionBodyTypes(const llvm::Module &module);
  void enumerateOperandType(const llvm::Value *value);
  llvm::DenseSet<const llvm::Constant *> operandTypesSeen;
  unsigned numModuleValues = 0, firstFunctionConstant = 0, firstInstruction = 0;
  std::vector<const llvm::BasicBlock *> basicBlocks;
  llvm::DenseMap<const llvm::Instruction *, unsigned> instructionMap;
  unsigned instructionCount = 0;
  mutable llvm::DenseMap<const llvm::BasicBlock *, unsigned> globalBasicBlockIDs;
};

} // namespace Q::PLIX

#endif

//===- AIRValueEnumerator.cpp - Numbering of a module for AIR bitcode -----===//

#include "PLIX/air/AIRValueEnumerator.h"

#include "llvm/ADT/bit.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Metadata.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Operator.h"
#include "llvm/IR/TypedPointerType.h"

#include <algorithm>

using namespace llvm;

namespace Q::PLIX {

// Assigns module-wide numbers to types, values, attributes and comdats by appending each to an
// ordered table and recording its position plus one in a map, where zero means not yet numbered.
// The constructor covers the whole module in one pass: global values first, then the constants
// they refer to, metadata, body types and typed pointers. After that, each function is bracketed
// by incorporateFunction and purgeFunction, which extend and cut back the same value tables.
// Lookups share one failure string, so a caller has to check getFailure before relying on the
// numbers.
AIRValueEnumerator::AIRValueEnumerator(const Module &module, const PointerElementTypeMap &elementTypes)
    : elementTypes(elementTypes) {
  LLVMContext &context = module.getContext();
  // Has to come before any other enumerateType call, since numbers follow the order of insertion.
  // The structure has no members, so nothing is pushed ahead of it.
  enumerateType(StructType::get(context));

  for (const GlobalVariable &global : module.globals()) {
    enumerateValue(&global);
    enumerateType(global.getValueType());
  }
  for (const Function &function : module) {
    enumerateValue(&function);
    enumerateType(function.getValueType());
    enumerateAttributes(function.getAttributes());
  }
  for (const GlobalAlias &alias : module.aliases()) {
    enumerateValue(&alias);
    enumerateType(alias.getValueType());
  }
  for (const GlobalIFunc &ifunc : module.ifuncs()) {
    enumerateValue(&ifunc);
    enumerateType(ifunc.getValueType());
  }

  // All global values are numbered by now, so an initializer that refers to a global declared
  // later in the module finds it in the map and only raises its use count.
  firstConstant = values.size();
  for (const GlobalVariable &global : module.globals()) {
    if (global.hasInitializer())
      enumerateValue(global.getInitializer());
    if (global.hasAttributes())
      enumerateAttributes(global.getAttributesAsList(AttributeList::FunctionIndex));
  }
  for (const GlobalAlias &alias : module.aliases())
    enumerateValue(alias.getAliasee());
  for (const GlobalIFunc &ifunc : module.ifuncs())
    enumerateValue(ifunc.getResolver());
  for (const Function &function : module)
    for (const Use &operand : function.operands())
      enumerateValue(operand.get());

  enumerateType(Type::getMetadataTy(context));
  enumerateModuleMetadata(module);
  for (const Function &function : module)
    for (const Argument &argument : function.args())
      enumerateType(argument.getType());
  enumerateFunctionBodyTypes(module);

  // The range runs to the current end of the table and leaves out the globals, whose numbers stay
  // as given above.
  optimizeConstants(firstConstant, values.size());
  organizeMetadata();

  // Typed pointers the writer may name, in module order: the element-type
  // map's entries and the pointer to each global value's own type.
  for (const GlobalVariable &global : module.globals())
    enumerateElementType(&global);
  for (const Function &function : module) {
    enumerateElementType(&function);
    for (const Argument &argument : function.args())
      enumerateElementType(&argument);
  }
  for (const GlobalAlias &alias : module.aliases())
    enumerateElementType(&alias);
  for (const GlobalIFunc &ifunc : module.ifuncs())
    enumerateElementType(&ifunc);
  // Walks the constants in their final, sorted order. Only types are added from here on, so the
  // table does not grow under the loop.
  for (unsigned index = firstConstant; index < values.size(); ++index)
    enumerateElementType(values[index]);
}

void AIRValueEnumerator::enumerateElementType(const Value *value) {
  if (auto *global = dyn_cast<GlobalValue>(value)) {
    // These two pointers can differ: for a variable with an initializer, getWrittenType takes the
    // pointee from the initializer's typed form instead of the declared value type. Where they
    // agree, the second call returns at once.
    enumerateType(TypedPointerType::get(global->getValueType(), global->getAddressSpace()));
    enumerateType(getWrittenType(global));
  }
  if (Type *typed = elementTypes.lookup(const_cast<Value *>(value)))
    enumerateType(typed);
}

// Numbers contained types before their container, except where a named structure closes a cycle.
// For a typed pointer P to a named structure S that holds P, the walk goes P, S, P; the inner P
// meets the marked S and is numbered first, then S, so P refers forward to S.
void AIRValueEnumerator::enumerateType(Type *type) {
  unsigned *id = &typeMap[type];
  if (*id)
    return;
  // A named structure may contain itself through pointers: mark it in
  // progress so that the recursion stops.
  if (auto *structType = dyn_cast<StructType>(type))
    if (!structType->isLiteral())
      *id = ~0U;
  for (Type *contained : type->subtypes())
    enumerateType(contained);
  // The recursion may have grown the map and moved its entries, so the slot is looked up again. It
  // may also have numbered this very type, as with the outer P above, and a second push would give
  // one type two numbers.
  id = &typeMap[type];
  if (*id && *id != ~0U)
    return;
  types.push_back(type);
  *id = types.size();
}

// Numbers operands before the constant that uses them, and counts a repeated request as one more
// use for optimizeConstants. Recursion stops at global values, the only way constants can form a
// cycle.
void AIRValueEnumerator::enumerateValue(const Value *value) {
  unsigned &id = valueMap[value];
  if (id) {
    ++useCounts[id - 1];
    return;
  }
  // Comdat numbers start at 1 and are returned without subtracting one, unlike those of types and
  // values.
  if (auto *object = dyn_cast<GlobalObject>(value))
    if (const Comdat *comdat = object->getComdat())
      if (comdats.insert(comdat))
        comdatIds[comdat] = comdats.size();
  enumerateType(value->getType());
  if (auto *constant = dyn_cast<Constant>(value); constant && !isa<GlobalValue>(constant))
    enumerateType(getTypedConstantType(*constant));
  if (auto *constant = dyn_cast<Constant>(value);
      constant && !isa<GlobalValue>(constant) && constant->getNumOperands()) {
    // Basic blocks, the second operand of a block address, are left out because they are numbered
    // per function and not in this table.
    for (const Use &operand : constant->operands())
      if (!isa<BasicBlock>(operand))
        enumerateValue(operand);
    if (auto *expression = dyn_cast<ConstantExpr>(constant)) {
      // The shuffle mask and the source element type of a GEP are not operands, so the loop above
      // does not reach them.
      if (expression->getOpcode() == Instruction::ShuffleVector)
        enumerateValue(expression->getShuffleMaskForBitcode());
      if (auto *gep = dyn_cast<GEPOperator>(expression))
        enumerateType(gep->getSourceElementType());
    }
  } else if (auto *splat = dyn_cast<Constant>(value);
             splat && splat->getType()->isVectorTy() && (isa<ConstantInt>(splat) || isa<ConstantFP>(splat))) {
    // A splat whose lanes the data record cannot carry is written as an
    // aggregate of its lane value.
    if (Constant *lane = splat->getSplatValue())
      enumerateValue(lane);
  }
  values.push_back(value);
  useCounts.push_back(1);
  // The reference taken at the top may dangle after the recursion, hence the fresh lookup. The
  // first value sits at index 0 and is stored as 1.
  valueMap[value] = values.size();
}

void AIRValueEnumerator::enumerateAttributes(AttributeList list) {
  if (list.isEmpty())
    return;
  // Lists are numbered from 1, which leaves 0 for the empty list in getAttributeListID.
  unsigned &listId = attributeListMap[list];
  if (!listId) {
    attributeLists.push_back(list);
    listId = attributeLists.size();
  }
  for (unsigned index : list.indexes()) {
    AttributeSet set = list.getAttributes(index);
    if (!set.hasAttributes())
      continue;
    // The index is part of the key: the same set on the return value and on the first parameter
    // makes two groups.
    IndexAndAttrSet group{index, set};
    unsigned &groupId = attributeGroupMap[group];
    if (groupId)
      continue;
    attributeGroups.push_back(group);
    groupId = attributeGroups.size();
    // Attributes such as byval carry a type that may appear nowhere else under opaque pointers, so
    // it is numbered here.
    for (Attribute attribute : set)
      if (attribute.isTypeAttribute() && attribute.getValueAsType())
        enumerateType(attribute.getValueAsType());
  }
}

// Constants of one type lie together, the most used first, integers before
// everything else: the records need fewer type changes and smaller numbers.
void AIRValueEnumerator::optimizeConstants(unsigned begin, unsigned end) {
  if (end - begin < 2)
    return;
  std::vector<std::pair<const Value *, unsigned>> range;
  for (unsigned index = begin; index < end; ++index)
    range.emplace_back(values[index], useCounts[index]);
  // Equal counts keep their earlier order, which makes the output repeatable. Given a float (type
  // 3, used 5 times) and two i32 constants (type 7, used 1 and 4 times), the sort yields float,
  // i32 with 4, i32 with 1; the partition then moves the two i32 to the front in that order.
  std::stable_sort(range.begin(), range.end(), [this](const auto &left, const auto &right) {
    if (left.first->getType() != right.first->getType())
      return getTypeID(left.first->getType()) < getTypeID(right.first->getType());
    return left.second > right.second;
  });
  std::stable_partition(range.begin(), range.end(),
                        [](const auto &entry) { return entry.first->getType()->isIntOrIntVectorTy(); });
  // Values, use counts and map entries must move together. Afterwards an aggregate may have a
  // lower number than its elements.
  for (unsigned index = begin; index < end; ++index) {
    values[index] = range[index - begin].first;
    useCounts[index] = range[index - begin].second;
    valueMap[values[index]] = index + 1;
  }
}

// Keeps the first failure only, since later ones may follow from it. The lookups then return 0,
// which is also a valid number, so the string is the only sign that something went wrong.
void AIRValueEnumerator::fail(const char *what) const {
  if (failure.empty())
    failure = std::string("AIR bitcode writer: ") + what + " was never numbered";
}

unsigned AIRValueEnumerator::getTypeID(Type *type) const {
  auto found = typeMap.find(type);
  // Tests for ~0U as well, the mark of a structure still being walked, which would otherwise come
  // out as a huge number.
  if (found == typeMap.end() || found->second == 0 || found->second == ~0U) {
    fail("a type");
    return 0;
  }
  return found->second - 1;
}

unsigned AIRValueEnumerator::getValueID(const Value *value) const {
  // Wrapped metadata has its own numbering and is not looked up in valueMap.
  if (auto *wrapped = dyn_cast<MetadataAsValue>(value))
    return getMetadataID(wrapped->getMetadata());
  auto found = valueMap.find(value);
  if (found == valueMap.end()) {
    fail("a value");
    return 0;
  }
  return found->second - 1;
}

unsigned AIRValueEnumerator::getAttributeListID(AttributeList list) const {
  if (list.isEmpty())
    return 0;
  auto found = attributeListMap.find(list);
  if (found == attributeListMap.end()) {
    fail("an attribute list");
    return 0;
  }
  return found->second;
}

unsigned AIRValueEnumerator::getAttributeGroupID(const IndexAndAttrSet &group) const {
  auto found = attributeGroupMap.find(group);
  if (found == attributeGroupMap.end()) {
    fail("an attribute group");
    return 0;
  }
  return found->second;
}

unsigned AIRValueEnumerator::getComdatID(const Comdat *comdat) const {
  auto found = comdatIds.find(comdat);
  if (found == comdatIds.end()) {
    fail("a comdat");
    return 0;
  }
  return found->second;
}

Type *AIRValueEnumerator::getWrittenType(const Value *value) const {
  // A typed-pointer reader makes every block address an i8 pointer.
  if (auto *address = dyn_cast<BlockAddress>(value))
    return getTypedConstantType(*address);
  // A global variable is the pointer its record declares, whatever a load
  // or store through it made of its map entry.
  if (auto *global = dyn_cast<GlobalVariable>(value))
    return TypedPointerType::get(global->hasInitializer() ? getTypedConstantType(*global->getInitializer())
                                                          : global->getValueType(),
                                 global->getAddressSpace());
  // An entry is used only where it has the value's own shape: a scalar
  // typed pointer for a vector of pointers, or one in another address space,
  // would make the casts that carry it invalid.
  if (auto *typed = dyn_cast_or_null<TypedPointerType>(elementTypes.lookup(const_cast<Value *>(value)));
      typed && value->getType()->isPointerTy() &&
      typed->getAddressSpace() == value->getType()->getPointerAddressSpace())
    return typed;
  // Reached by functions, aliases and ifuncs without a usable map entry; global variables have
  // returned above.
  if (auto *global = dyn_cast<GlobalValue>(value))
    return TypedPointerType::get(global->getValueType(), global->getAddressSpace());
  return value->getType();
}

// Takes the width of the count, not of the highest number: 4 types give 3 bits although number 3
// fits in 2.
unsigned AIRValueEnumerator::computeBitsRequiredForTypeIndices() const {
  return llvm::bit_width(static_cast<uint32_t>(types.size()));
}

// Function bodies.

// The types a body names: every operand's type (through constants), the
// types instructions carry, call signatures and attribute lists, and the
// typed pointer each instruction is written with.
void AIRValueEnumerator::enumerateFunctionBodyTypes(const Module &module) {
  for (const Function &function : module) {
    for (const Instruction &instruction : instructions(function)) {
      for (const Use &operand : instruction.operands())
        if (!isa<MetadataAsValue>(operand))
          enumerateOperandType(operand);
      if (auto *shuffle = dyn_cast<ShuffleVectorInst>(&instruction))
        enumerateOperandType(shuffle->getShuffleMaskForBitcode());
      if (auto *gep = dyn_cast<GetElementPtrInst>(&instruction))
        enumerateType(gep->getSourceElementType());
      // An alloca's result is a plain pointer, so the allocated type has to be asked for
      // separately.
      if (auto *alloca = dyn_cast<AllocaInst>(&instruction))
        enumerateType(alloca->getAllocatedType());
      enumerateType(instruction.getType());
      if (auto *call = dyn_cast<CallBase>(&instruction)) {
        enumerateAttributes(call->getAttributes());
        enumerateType(call->getFunctionType());
      }
      // Uses the same function that gives the written type later, so the typed pointer chosen then
      // is already in the table.
      enumerateType(getWrittenType(&instruction));
    }
  }
}

void AIRValueEnumerator::enumerateOperandType(const Value *value) {
  enumerateType(value->getType());
  auto *constant = dyn_cast<Constant>(value);
  // The set spans the whole module, so a constant shared by many instructions or functions is
  // walked once.
  if (!constant || isa<GlobalValue>(constant) || !operandTypesSeen.insert(constant).second)
    return;
  // The type the constant is written with (an i8 pointer for a block
  // address) is numbered with the module's types: a function body may add
  // none.
  enumerateType(getTypedConstantType(*constant));
  for (const Value *operand : constant->operands())
    if (!isa<BasicBlock>(operand))
      enumerateOperandType(operand);
  if (auto *expression = dyn_cast<ConstantExpr>(constant)) {
    if (expression->getOpcode() == Instruction::ShuffleVector)
      enumerateOperandType(expression->getShuffleMaskForBitcode());
    if (auto *gep = dyn_cast<GEPOperator>(expression))
      enumerateType(gep->getSourceElementType());
  }
}

// Appends arguments, then constants, then instructions, as three adjoining ranges. If the table
// holds 10 values when the arguments begin, 2 arguments take 10 and 11, 3 new constants 12 to 14,
// and the first instruction 15. Call purgeFunction before the next function, or these values would
// count as the module's.
void AIRValueEnumerator::incorporateFunction(const Function &function) {
  size_t typesBefore = types.size();
  instructionCount = 0;
  numModuleValues = values.size();
  incorporateFunctionMetadata(function);

  for (const Argument &argument : function.args()) {
    enumerateValue(&argument);
    if (argument.hasByValAttr())
      enumerateType(argument.getParamByValType());
    else if (argument.hasStructRetAttr())
      enumerateType(argument.getParamStructRetType());
    else if (argument.hasAttribute(Attribute::ByRef))
      enumerateType(argument.getParamByRefType());
  }

  // Constants, and the blocks in order. Switch case values are not
  // operands: they come after the switch's operands, in case order.
  firstFunctionConstant = values.size();
  for (const BasicBlock &block : function) {
    for (const Instruction &instruction : block) {
      for (const Use &operand : instruction.operands())
        if ((isa<Constant>(operand) && !isa<GlobalValue>(operand)) || isa<InlineAsm>(operand))
          enumerateValue(operand);
      if (auto *shuffle = dyn_cast<ShuffleVectorInst>(&instruction))
        enumerateValue(shuffle->getShuffleMaskForBitcode());
      if (auto *switchInst = dyn_cast<SwitchInst>(&instruction))
        for (const auto &entry : switchInst->cases())
          enumerateValue(entry.getCaseValue());
    }
    // Blocks are numbered apart from values: they share valueMap but not the value table, so block
    // 0 and value 0 coexist.
    basicBlocks.push_back(&block);
    valueMap[&block] = basicBlocks.size();
  }
  // Runs before instructions are numbered, so sorting cannot disturb them; the arguments lie below
  // the range.
  optimizeConstants(firstFunctionConstant, values.size());
  enumerateAttributes(function.getAttributes());

  firstInstruction = values.size();
  // Numbering all results up front lets a phi refer to an instruction further down.
  for (const Instruction &instruction : instructions(function))
    if (!instruction.getType()->isVoidTy())
      enumerateValue(&instruction);

  enumerateFunctionLocalMetadata(function);
  // enumerateType appends an unknown type without complaint, so growth of the table is the only
  // evidence of one.
  if (types.size() != typesBefore)
    fail("a type of a function body");
}

void AIRValueEnumerator::purgeFunction() {
  // The map keys are read from the table, so they must be erased before it is cut back. Blocks are
  // not in it and need their own loop.
  for (unsigned index = numModuleValues; index < values.size(); ++index)
    valueMap.erase(values[index]);
  for (const BasicBlock *block : basicBlocks)
    valueMap.erase(block);
  values.resize(numModuleValues);
  useCounts.resize(numModuleValues);
  basicBlocks.clear();
  instructionMap.clear();
  purgeFunctionMetadata();
}

// Stored without the plus-one of the other maps; getInstructionID tells a missing entry by find,
// not by zero.
void AIRValueEnumerator::setInstructionID(const Instruction *instruction) {
  instructionMap[instruction] = instructionCount++;
}

unsigned AIRValueEnumerator::getInstructionID(const Instruction *instruction) const {
  auto found = instructionMap.find(instruction);
  if (found == instructionMap.end()) {
    fail("an instruction");
    return 0;
  }
  return found->second;
}

// The first query for a function numbers all its blocks from 0 in layout order, and later ones
// read the cache. purgeFunction leaves the cache alone, so blocks must not be added, removed or
// reordered in between.
unsigned AIRValueEnumerator::getGlobalBasicBlockID(const BasicBlock *block) const {
  if (auto found = globalBasicBlockIDs.find(block); found != globalBasicBlockIDs.end())
    return found->second;
  unsigned index = 0;
  for (const BasicBlock &sibling : *block->getParent())
    globalBasicBlockIDs[&sibling] = index++;
  return globalBasicBlockIDs.lookup(block);
}

} // namespace Q::PLIX

//===- AIRFunctionWriter.cpp - Function blocks of AIR bitcode -------------===//
//
// One function block per definition: its constants, its instructions (their
// records are AIRInstructionWriter.cpp's), the functions that use its block
// addresses and its local value names. What no block can carry is refused
// before writing starts.
//
//===----------------------------------------------------------------------===//

#include "PLIX/air/AIRModuleWriter.h"

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/TypedPointerType.h"

#include <optional>

namespace Q::PLIX::air {
namespace {

// Address space of a pointer in either form, opaque or typed. Everything else gives nullopt, a
// vector of pointers included, so describeShapeChange accepts such a type only when it is
// unchanged.
std::optional<unsigned> pointerAddressSpace(Type *type) {
  if (auto *pointer = dyn_cast<PointerType>(type))
    return pointer->getAddressSpace();
  if (auto *typed = dyn_cast<TypedPointerType>(type))
    return typed->getAddressSpace();
  return std::nullopt;
}

/// How a written type differs in shape from the value's own one, or empty:
/// pointers may gain an element type, nothing else may change.
std::string describeShapeChange(Type *own, Type *written) {
  // LLVM types are unique within a context, so comparing addresses settles equality. Below this
  // line the two types differ, and just a pair of pointers can still pass.
  if (own == written)
    return "";
  std::optional<unsigned> ownSpace = pointerAddressSpace(own), writtenSpace = pointerAddressSpace(written);
  if (!ownSpace || !writtenSpace)
    return "is another type";
  // An own type in address space 1 written as a typed pointer in space 2 gives "is in address
  // space 2, not 1".
  if (*ownSpace != *writtenSpace)
    return "is in address space " + std::to_string(*writtenSpace) + ", not " + std::to_string(*ownSpace);
  return "";
}

/// A typed signature must keep the function's shape: a reader would give
/// callers and body another type than the program has.
Error checkSignatureShape(const Function &function, const AIRValueEnumerator &enumerator) {
  auto *typed = dyn_cast<TypedPointerType>(enumerator.getWrittenType(&function));
  auto *written = typed ? dyn_cast<FunctionType>(typed->getElementType()) : nullptr;
  FunctionType *own = function.getFunctionType();
  // Without a typed signature, or with the function's own type as the signature, there is nothing
  // to compare.
  if (!written || written == own)
    return Error::success();
  // The first difference found is the one reported. The parameter counts are compared before the
  // loop, which uses one index for both parameter lists and relies on them being equally long.
  std::string change;
  if (written->getNumParams() != own->getNumParams())
    change =
        "has " + std::to_string(written->getNumParams()) + " parameters, not " + std::to_string(own->getNumParams());
  else if (written->isVarArg() != own->isVarArg())
    change = "changes the variadic flag";
  else if (std::string result = describeShapeChange(own->getReturnType(), written->getReturnType()); !result.empty())
    change = "its result " + result;
  else
    for (unsigned index = 0; index < own->getNumParams() && change.empty(); ++index)
      if (std::string parameter = describeShapeChange(own->getParamType(index), written->getParamType(index));
          !parameter.empty())
        change = "its parameter " + std::to_string(index) + " " + parameter;
  if (change.empty())
    return Error::success();
  // The format is printf-like, so the strings go in as C strings. The temporary made by str()
  // lives until the full expression ends, after the message has been built.
  return createStringError("AIR bitcode writer: the typed signature of @%s differs from the function's own type: %s",
                           function.getName().str().c_str(), change.c_str());
}

bool isPtrToAddrExpression(const Value *value) {
  auto *expression = dyn_cast<ConstantExpr>(value);
  return expression && expression->getOpcode() == Instruction::PtrToAddr;
}

/// Whether a constant, or one it is built from, is a ptrtoaddr expression.
bool containsPtrToAddr(const Constant *constant, SmallPtrSetImpl<const Constant *> &seen) {
  // Globals end the walk: their operands, such as an initializer, are not part of the expression
  // that names them. `seen` outlives one call, which is sound because a find makes the caller
  // return at once, so a constant met again was already searched without one.
  if (isa<GlobalValue>(constant) || !seen.insert(constant).second)
    return false;
  if (isPtrToAddrExpression(constant))
    return true;
  for (const Value *operand : constant->operands())
    if (auto *inner = dyn_cast<Constant>(operand); inner && containsPtrToAddr(inner, seen))
      return true;
  return false;
}

Error refuseInstruction(const char *name, const Function &function) {
  return createStringError("AIR bitcode has no record for the '%s' instruction (in @%s)", name,
                           function.getName().str().c_str());
}

} // namespace

// Returns the first obstacle found. writeInstruction relies on this having passed, because it has
// no error path of its own.
Error checkFunctionsWritable(const Module &module, const AIRValueEnumerator &enumerator) {
  for (const Value *value : enumerator.getValues())
    if (isPtrToAddrExpression(value))
      return createStringError("AIR bitcode has no record for a 'ptrtoaddr' constant expression");
  // Shared by the whole module, so a constant used in many functions is walked once.
  SmallPtrSet<const Constant *, 32> seen;
  for (const Function &function : module) {
    // Declarations are checked too, since callers see their signatures. Their instruction loop
    // below is simply empty.
    if (Error error = checkSignatureShape(function, enumerator))
      return error;
    for (const Instruction &instruction : instructions(function)) {
      // writeInstruction has no case for these. Its default branch would take invoke, fneg and
      // freeze for binary operators, and the unary two have no second operand to read. ptrtoaddr
      // would pass there as an ordinary cast.
      switch (instruction.getOpcode()) {
      case Instruction::Invoke:
      case Instruction::FNeg:
      case Instruction::Freeze:
      case Instruction::PtrToAddr:
        return refuseInstruction(instruction.getOpcodeName(), function);
      default:
        break;
      }
      // Constant expressions are not instructions, so the opcode switch above cannot see a
      // ptrtoaddr nested in an operand.
      for (const Value *operand : instruction.operand_values()) {
        if (auto *constant = dyn_cast<Constant>(operand); constant && containsPtrToAddr(constant, seen))
          return refuseInstruction("ptrtoaddr", function);
        // Metadata operands come with the metadata writer.
        if (isa<MetadataAsValue>(operand))
          return createStringError("AIR bitcode writer: metadata is not written yet (in @%s)",
                                   function.getName().str().c_str());
      }
      // Attachments, debug locations and debug records likewise.
      if (instruction.hasMetadata() || !instruction.getDbgRecordRange().empty())
        return createStringError("AIR bitcode writer: metadata is not written yet (in @%s)",
                                 function.getName().str().c_str());
    }
  }
  return Error::success();
}

// Function blocks carry no name. A reader pairs them with the defined functions by order, so this
// walk must keep the module's order.
void AIRModuleBitcodeWriter::writeFunctionBlocks() {
  for (const Function &function : module)
    if (!function.isDeclaration())
      writeFunction(function);
}

// The enumerator holds this function's numbering between incorporateFunction and purgeFunction,
// and each value or block number written in the block must be asked for between those two calls.
void AIRModuleBitcodeWriter::writeFunction(const Function &function) {
  // The global value symbol table points here.
  functionBitPositions.emplace_back(&function, stream.GetCurrentBitNo());
  // The second argument is the width of abbreviation numbers in bits. The function abbreviations
  // run from 4 to 19, and four bits would stop at 15.
  stream.EnterSubblock(bitc::FUNCTION_BLOCK_ID, 5);
  enumerator.incorporateFunction(function);

  SmallVector<unsigned, 64> record;
  // The block count comes first, so that a reader can create the blocks before a branch names one
  // that is still ahead.
  record.push_back(enumerator.getBasicBlocks().size());
  stream.EmitRecord(bitc::FUNC_CODE_DECLAREBLOCKS, record);
  record.clear();

  // The function's constants are numbered directly below its instructions, so the two bounds give
  // a half-open range. They must be written before the instructions that refer to them.
  writeConstants(enumerator.getFirstFunctionConstant(), enumerator.getFirstInstruction(), /*moduleLevel=*/false);
  writeFunctionMetadata(function);

  // The number the next value-producing instruction will get. Operands are written relative to it.
  unsigned instID = enumerator.getFirstInstruction();
  bool needsAttachment = function.hasMetadata();
  const DILocation *lastLocation = nullptr;
  SetVector<const Function *> blockAddressUsers;
  for (const BasicBlock &block : function) {
    for (const Instruction &instruction : block) {
      writeInstruction(instruction, instID, record);
      // Void instructions take no number. Starting at 10, a load gets 10, a following store none
      // and the next add 11, which then names the load as 11 - 10 = 1.
      if (!instruction.getType()->isVoidTy())
        ++instID;
      needsAttachment |= instruction.hasMetadataOtherThanDebugLoc();
      if (instruction.getDebugLoc())
        writeDebugLocation(instruction, lastLocation);
    }
    collectBlockAddressUsers(block, blockAddressUsers);
  }

  // Tells a reader that loads bodies on demand which other functions refer to blocks of this one.
  // These are plain value numbers, not relative ones.
  if (!blockAddressUsers.empty()) {
    for (const Function *user : blockAddressUsers)
      record.push_back(valueID(user));
    stream.EmitRecord(bitc::FUNC_CODE_BLOCKADDR_USERS, record);
    record.clear();
  }
  if (const ValueSymbolTable *symbols = function.getValueSymbolTable(); symbols && !symbols->empty())
    writeFunctionLevelValueSymbolTable(*symbols);
  if (needsAttachment)
    writeFunctionMetadataAttachment(function);

  // Must follow the last valueID call for this function: the name table above still needs the
  // numbers of its arguments, blocks and instructions.
  enumerator.purgeFunction();
  stream.ExitBlock();
}

// Other functions whose instructions use one of this block's addresses,
// directly or through constants.
void AIRModuleBitcodeWriter::collectBlockAddressUsers(const BasicBlock &block,
                                                      SetVector<const Function *> &users) const {
  // lookup returns an existing block address and does not create one. Null means that nobody took
  // this block's address.
  BlockAddress *address = BlockAddress::lookup(&block);
  if (!address)
    return;
  // Uses are followed upwards from the address through constants that contain it, until
  // instructions are reached. `visited` keeps a constant reached along two paths from being walked
  // twice.
  SmallVector<const Value *, 8> worklist{address};
  SmallPtrSet<const Value *, 8> visited{address};
  while (!worklist.empty()) {
    const Value *value = worklist.pop_back_val();
    for (const User *user : value->users()) {
      if (auto *instruction = dyn_cast<Instruction>(user)) {
        // Uses inside the block's own function need no entry. The SetVector drops repeated
        // functions and keeps the order in which they were found.
        if (instruction->getFunction() != block.getParent())
          users.insert(instruction->getFunction());
      } else if (isa<Constant>(user) && !isa<GlobalValue>(user) && visited.insert(user).second) {
        // Global values are not followed: an address in a global's initializer belongs to no
        // function body.
        worklist.push_back(user);
      }
    }
  }
}

void AIRModuleBitcodeWriter::writeFunctionLevelValueSymbolTable(const ValueSymbolTable &symbols) {
  stream.EnterSubblock(bitc::VALUE_SYMTAB_BLOCK_ID, 4);
  SmallVector<unsigned, 64> record;
  for (const ValueName &entry : symbols) {
    StringRef name = entry.getKey();
    // Finds the narrowest encoding that holds the whole name: "x.1" fits char6 (letters, digits,
    // dot, underscore), "a-b" needs seven bits because of the dash, and a UTF-8 accent needs
    // eight.
    bool is7 = true, is6 = true;
    for (char c : name) {
      is6 = is6 && BitCodeAbbrevOp::isChar6(c);
      is7 = is7 && (static_cast<unsigned char>(c) & 128) == 0;
    }
    unsigned code = 0, abbrev = VST_ENTRY_8_ABBREV;
    record.push_back(valueID(entry.getValue()));
    // Blocks have their own record code and just a six-bit short form here, so a block named "a-b"
    // keeps the eight-bit abbreviation.
    if (isa<BasicBlock>(entry.getValue())) {
      code = bitc::VST_CODE_BBENTRY;
      if (is6)
        abbrev = VST_BBENTRY_6_ABBREV;
    } else {
      code = bitc::VST_CODE_ENTRY;
      if (is6)
        abbrev = VST_ENTRY_6_ABBREV;
      else if (is7)
        abbrev = VST_ENTRY_7_ABBREV;
    }
    // The cast keeps a byte such as 0xC3 at 195. Where char is signed, widening it directly would
    // give a huge unsigned number.
    for (char c : name)
      record.push_back(static_cast<unsigned char>(c));
    stream.EmitRecord(code, record, abbrev);
    record.clear();
  }
  stream.ExitBlock();
}

} // namespace Q::PLIX::air

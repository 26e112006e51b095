//===- AIRBitcodeWriter.cpp - Typed-pointer bitcode in the Darwin wrapper -===//

#include "PLIX/air/AIRBitcodeWriter.h"

#include "PLIX/air/AIRModuleWriter.h"
#include "PLIX/air/AIRValueEnumerator.h"
#include "PLIX/backends/PointerElementTypes.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/Bitcode/LLVMBitCodes.h"
#include "llvm/Bitstream/BitCodes.h"
#include "llvm/Bitstream/BitstreamWriter.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Operator.h"
#include "llvm/IR/TypedPointerType.h"
#include "llvm/MC/StringTableBuilder.h"
#include "llvm/Object/IRSymtab.h"
#include "llvm/Support/Allocator.h"
#include "llvm/Support/SHA1.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/TargetParser/Triple.h"

#include <memory>

using namespace llvm;

namespace Q::PLIX {
using namespace air;
namespace {

/// What AIR cannot carry, found before a byte is written.
Error checkWritable(const Module &module, const AIRValueEnumerator &enumerator) {
  // Each check returns its error at once. writeModule calls this before it creates the module
  // writer, so a refused module adds nothing to the buffer beyond what the constructor put there.
  if (Error error = checkFunctionsWritable(module, enumerator))
    return error;
  if (Error error = checkMetadataWritable(module, enumerator))
    return error;
  // A global whose block addresses give it another type than its own is
  // written with that type; only the bitcasts the pointer rewriter puts in
  // front of its uses carry it to them.
  for (const GlobalVariable &global : module.globals())
    if (global.hasInitializer() && getTypedConstantType(*global.getInitializer()) != global.getValueType() &&
        any_of(global.users(), [](const User *user) { return !isa<BitCastInst>(user); }))
      return createStringError("AIR bitcode writer: @" + global.getName() +
                               " holds block addresses and is used other than through a bitcast; run the "
                               "pointer rewriter first");
  for (const Value *value : enumerator.getValues()) {
    // The pointer-authentication record that writeConstant builds holds four value IDs: pointer,
    // key, discriminator and address discriminator. A deactivation symbol has no place in it and
    // would be dropped silently, so any symbol other than null is refused.
    if (auto *auth = dyn_cast<ConstantPtrAuth>(value); auth && !auth->getDeactivationSymbol()->isNullValue())
      return createStringError("AIR bitcode cannot carry a pointer-authentication constant with a "
                               "deactivation symbol");
    // An integer or floating constant of vector type goes through writeLanes, which casts the type
    // to FixedVectorType and repeats the lane once per element. A scalable vector has no fixed
    // element count, so that expansion cannot be done for it.
    if (auto *constant = dyn_cast<Constant>(value); constant && isa<ScalableVectorType>(constant->getType()) &&
                                                    (isa<ConstantInt>(constant) || isa<ConstantFP>(constant)))
      return createStringError("AIR bitcode cannot carry a splat of a scalable vector");
    // writeConstants casts the values of its range to Constant, and a MetadataAsValue is not one.
    if (isa<MetadataAsValue>(value))
      return createStringError("AIR bitcode writer: metadata values are not written yet");
    // Block addresses are i8 pointers to a typed-pointer reader; an aggregate
    // whose elements that makes disagree has no typed form.
    if (auto *aggregate = dyn_cast<ConstantAggregate>(value);
        aggregate && !isa<ConstantVector>(aggregate) && getTypedConstantType(*aggregate) == aggregate->getType() &&
        any_of(aggregate->operands(), [](const Use &element) {
          // An example is a two-element pointer array holding a block address and the address of a
          // global. The first element's typed form differs from its own type while the array as a
          // whole keeps its type, so one element type cannot describe both.
          return getTypedConstantType(*cast<Constant>(element.get())) != element->getType();
        }))
      return createStringError("AIR bitcode cannot carry an aggregate that mixes block addresses with values of "
                               "other types in one element type");
  }
  return Error::success();
}

} // namespace

// The identification block comes before the module block and names the producer and the format
// epoch. Offsets stored later are counted from near its start, so it has to stay the first block
// after the magic.
void AIRModuleBitcodeWriter::writeIdentificationBlock() {
  stream.EnterSubblock(bitc::IDENTIFICATION_BLOCK_ID, 5);
  // The char6 encoding covers letters, digits, '.' and '_'. Producer has to keep to those
  // characters for this abbreviation to carry it.
  unsigned stringAbbrev =
      stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::IDENTIFICATION_CODE_STRING), array(), char6()}));
  writeStringRecord(stream, bitc::IDENTIFICATION_CODE_STRING, Producer, stringAbbrev);
  unsigned epochAbbrev = stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::IDENTIFICATION_CODE_EPOCH), vbr(6)}));
  // An LLVM reader compares this epoch with its own and rejects the file when they differ.
  stream.EmitRecord(bitc::IDENTIFICATION_CODE_EPOCH, ArrayRef<unsigned>{bitc::BITCODE_CURRENT_EPOCH}, epochAbbrev);
  stream.ExitBlock();
}

// Registers abbreviations that later blocks of the given kinds inherit. Within one block kind they
// are numbered from 4 in the order defined here, and writers refer to them by fixed constants such
// as CONSTANTS_SETTYPE_ABBREV. Adding, removing or reordering a line therefore means changing
// those constants too; otherwise records are encoded with the wrong layout.
void AIRModuleBitcodeWriter::writeBlockInfo() {
  // Type IDs are stored in fixed-width fields, so the enumerator must know its types before this
  // point. A type added later could need an ID too large for the width chosen here.
  unsigned typeBits = enumerator.computeBitsRequiredForTypeIndices();
  stream.EnterBlockInfoBlock();
  auto define = [&](unsigned block, Abbrev abbrev) { return stream.EmitBlockInfoAbbrev(block, std::move(abbrev)); };
  // This first layout leaves the record code as a three-bit field and takes full 8-bit characters.
  // The three after it fix the code as a literal, which costs no bits, and differ in how narrow
  // their characters are.
  define(bitc::VALUE_SYMTAB_BLOCK_ID, makeAbbrev({fixed(3), vbr(8), array(), fixed(8)}));
  define(bitc::VALUE_SYMTAB_BLOCK_ID, makeAbbrev({BitCodeAbbrevOp(bitc::VST_CODE_ENTRY), vbr(8), array(), fixed(7)}));
  define(bitc::VALUE_SYMTAB_BLOCK_ID, makeAbbrev({BitCodeAbbrevOp(bitc::VST_CODE_ENTRY), vbr(8), array(), char6()}));
  define(bitc::VALUE_SYMTAB_BLOCK_ID, makeAbbrev({BitCodeAbbrevOp(bitc::VST_CODE_BBENTRY), vbr(8), array(), char6()}));

  define(bitc::CONSTANTS_BLOCK_ID, makeAbbrev({BitCodeAbbrevOp(bitc::CST_CODE_SETTYPE), fixed(typeBits)}));
  define(bitc::CONSTANTS_BLOCK_ID, makeAbbrev({BitCodeAbbrevOp(bitc::CST_CODE_INTEGER), vbr(8)}));
  // There is room for the opcode, the source type and the operand, but none for flags.
  // writeConstant falls back to an unabbreviated record when a cast has flags.
  define(bitc::CONSTANTS_BLOCK_ID,
         makeAbbrev({BitCodeAbbrevOp(bitc::CST_CODE_CE_CAST), fixed(4), fixed(typeBits), vbr(8)}));
  define(bitc::CONSTANTS_BLOCK_ID, makeAbbrev({BitCodeAbbrevOp(bitc::CST_CODE_NULL)}));

  auto function = [&](Abbrev abbrev) { define(bitc::FUNCTION_BLOCK_ID, std::move(abbrev)); };
  auto literal = [](unsigned code) { return BitCodeAbbrevOp(code); };
  // Function abbreviations are numbered from 4 in this order as well, so the code writing
  // instructions depends on it. Several opcodes appear twice: the second layout adds an 8-bit
  // field at the end for a record that is one value longer.
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_LOAD), vbr(6), fixed(typeBits), vbr(4), fixed(1)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_STORE), vbr(6), vbr(6), vbr(4), fixed(1)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_UNOP), vbr(6), fixed(4)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_UNOP), vbr(6), fixed(4), fixed(8)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_BINOP), vbr(6), vbr(6), fixed(4)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_BINOP), vbr(6), vbr(6), fixed(4), fixed(8)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_CAST), vbr(6), fixed(typeBits), fixed(4)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_CAST), vbr(6), fixed(typeBits), fixed(4), fixed(8)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_RET)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_RET), vbr(6)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_BR), vbr(6)}));
  // The one-operand layout fits an unconditional branch; this one fits a conditional branch, with
  // two targets and a condition.
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_BR), vbr(6), vbr(6), vbr(6)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_UNREACHABLE)}));
  // The field before the source type is one bit wide, so a record can use this layout only while
  // that value is 0 or 1.
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_GEP), fixed(1), fixed(typeBits), array(), vbr(6)}));
  // Six bits hold values up to 63, enough for LLVM's comparison predicates: the floating ones run
  // from 0 to 15 and the integer ones start at 32.
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_CMP2), vbr(6), vbr(6), fixed(6)}));
  function(makeAbbrev({literal(bitc::FUNC_CODE_INST_CMP2), vbr(6), vbr(6), fixed(6), fixed(8)}));
  stream.ExitBlock();
}

// Writes one type record per entry of the enumerator's list, in list order. A reader numbers types
// by their position, so the order must match what typeID returns. Name records are the exception:
// they take no number and apply to the type that follows them.
void AIRModuleBitcodeWriter::writeTypeTable() {
  unsigned typeBits = enumerator.computeBitsRequiredForTypeIndices();
  const std::vector<Type *> &types = enumerator.getTypes();
  stream.EnterSubblock(bitc::TYPE_BLOCK_ID_NEW, 4);
  // The address space is the literal 0 here and takes no bits. A pointer into another address
  // space does not match the literal and must be written without this abbreviation.
  unsigned pointerAbbrev =
      stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::TYPE_CODE_POINTER), fixed(typeBits), BitCodeAbbrevOp(0)}));
  unsigned functionAbbrev =
      stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::TYPE_CODE_FUNCTION), fixed(1), array(), fixed(typeBits)}));
  unsigned structAnonAbbrev =
      stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::TYPE_CODE_STRUCT_ANON), fixed(1), array(), fixed(typeBits)}));
  unsigned structNameAbbrev =
      stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::TYPE_CODE_STRUCT_NAME), array(), char6()}));
  unsigned structNamedAbbrev = stream.EmitAbbrev(
      makeAbbrev({BitCodeAbbrevOp(bitc::TYPE_CODE_STRUCT_NAMED), fixed(1), array(), fixed(typeBits)}));
  unsigned arrayAbbrev =
      stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::TYPE_CODE_ARRAY), vbr(8), fixed(typeBits)}));

  SmallVector<uint64_t, 64> record;
  // The count comes first so that a reader can size its table before any type record arrives.
  record.push_back(types.size());
  stream.EmitRecord(bitc::TYPE_CODE_NUMENTRY, record);
  for (Type *type : types) {
    record.clear();
    unsigned code = 0, abbrev = 0;
    switch (type->getTypeID()) {
    case Type::HalfTyID:
      code = bitc::TYPE_CODE_HALF;
      break;
    case Type::BFloatTyID:
      code = bitc::TYPE_CODE_BFLOAT;
      break;
    case Type::FloatTyID:
      code = bitc::TYPE_CODE_FLOAT;
      break;
    case Type::DoubleTyID:
      code = bitc::TYPE_CODE_DOUBLE;
      break;
    case Type::X86_FP80TyID:
      code = bitc::TYPE_CODE_X86_FP80;
      break;
    case Type::FP128TyID:
      code = bitc::TYPE_CODE_FP128;
      break;
    case Type::PPC_FP128TyID:
      code = bitc::TYPE_CODE_PPC_FP128;
      break;
    case Type::VoidTyID:
      code = bitc::TYPE_CODE_VOID;
      break;
    case Type::LabelTyID:
      code = bitc::TYPE_CODE_LABEL;
      break;
    case Type::MetadataTyID:
      code = bitc::TYPE_CODE_METADATA;
      break;
    case Type::X86_AMXTyID:
      code = bitc::TYPE_CODE_X86_AMX;
      break;
    case Type::TokenTyID:
      code = bitc::TYPE_CODE_TOKEN;
      break;
    case Type::IntegerTyID:
      code = bitc::TYPE_CODE_INTEGER;
      record.push_back(cast<IntegerType>(type)->getBitWidth());
      break;
    case Type::PointerTyID:
    case Type::TypedPointerTyID: {
      // Opaque pointers point to the empty structure, type 0.
      unsigned addressSpace = type->getPointerAddressSpace();
      // The record is the pointee's type ID followed by the address space. With float as type 5, a
      // float pointer in address space 1 becomes [5, 1] and is written unabbreviated, while an
      // opaque pointer in address space 0 becomes [0, 0] and uses the pointer abbreviation.
      auto *typed = dyn_cast<TypedPointerType>(type);
      code = bitc::TYPE_CODE_POINTER;
      record.push_back(typed ? typeID(typed->getElementType()) : 0);
      record.push_back(addressSpace);
      if (addressSpace == 0)
        abbrev = pointerAbbrev;
      break;
    }
    case Type::FunctionTyID: {
      auto *function = cast<FunctionType>(type);
      code = bitc::TYPE_CODE_FUNCTION;
      abbrev = functionAbbrev;
      // The one-bit field of the abbreviation takes the variadic flag; its array takes the return
      // type and the parameters together. The return type must therefore come first, as a reader
      // splits the list by position.
      record.push_back(function->isVarArg());
      record.push_back(typeID(function->getReturnType()));
      for (Type *parameter : function->params())
        record.push_back(typeID(parameter));
      break;
    }
    case Type::StructTyID: {
      auto *structType = cast<StructType>(type);
      // The packed flag and the elements are collected before the kind of structure is known,
      // since the forms share this layout. An opaque structure has no elements, so its record is
      // just [0].
      record.push_back(structType->isPacked());
      for (Type *element : structType->elements())
        record.push_back(typeID(element));
      // Literal structures are identified by their contents and have no name. The others are
      // identified by name, so they need a record code of their own.
      if (structType->isLiteral()) {
        code = bitc::TYPE_CODE_STRUCT_ANON;
        abbrev = structAnonAbbrev;
      } else {
        if (structType->isOpaque()) {
          code = bitc::TYPE_CODE_OPAQUE;
        } else {
          code = bitc::TYPE_CODE_STRUCT_NAMED;
          abbrev = structNamedAbbrev;
        }
        // The name record must reach the stream before the structure's own record, which is
        // emitted after the switch. A reader keeps the last name it saw and gives it to the next
        // structure. An unnamed structure gets no name record.
        if (!structType->getName().empty())
          writeStringRecord(stream, bitc::TYPE_CODE_STRUCT_NAME, structType->getName(), structNameAbbrev);
      }
      break;
    }
    case Type::ArrayTyID: {
      auto *arrayType = cast<ArrayType>(type);
      code = bitc::TYPE_CODE_ARRAY;
      abbrev = arrayAbbrev;
      record.push_back(arrayType->getNumElements());
      record.push_back(typeID(arrayType->getElementType()));
      break;
    }
    case Type::FixedVectorTyID:
    case Type::ScalableVectorTyID: {
      auto *vectorType = cast<VectorType>(type);
      code = bitc::TYPE_CODE_VECTOR;
      // For a scalable vector this is the minimum count, and a third value marks it as scalable. A
      // fixed vector of four floats gives [4, float ID], and its scalable counterpart gives [4,
      // float ID, 1].
      record.push_back(vectorType->getElementCount().getKnownMinValue());
      record.push_back(typeID(vectorType->getElementType()));
      if (isa<ScalableVectorType>(vectorType))
        record.push_back(true);
      break;
    }
    case Type::TargetExtTyID: {
      auto *target = cast<TargetExtType>(type);
      code = bitc::TYPE_CODE_TARGET_TYPE;
      // The name travels in the same kind of record as a structure name and again has to come
      // before the type that takes it.
      writeStringRecord(stream, bitc::TYPE_CODE_STRUCT_NAME, target->getName(), structNameAbbrev);
      // The number of type parameters tells a reader where type IDs end and plain integers begin.
      // With one type parameter and the integers 2 and 3, the record is [1, type ID, 2, 3].
      record.push_back(target->getNumTypeParameters());
      for (Type *parameter : target->type_params())
        record.push_back(typeID(parameter));
      append_range(record, target->int_params());
      break;
    }
    }
    // Abbreviation 0 means unabbreviated, which is what the kinds that set no abbreviation get.
    stream.EmitRecord(code, record, abbrev);
  }
  stream.ExitBlock();
}

// Writes each distinct pair of attribute index and attribute set under its own group ID. The
// attribute table refers to these IDs, so this block comes before it. The type table has to come
// earlier still, because type attributes store type IDs.
void AIRModuleBitcodeWriter::writeAttributeGroupTable() {
  const auto &groups = enumerator.getAttributeGroups();
  if (groups.empty())
    return;
  stream.EnterSubblock(bitc::PARAMATTR_GROUP_BLOCK_ID, 3);
  SmallVector<uint64_t, 64> record;
  for (const auto &group : groups) {
    record.clear();
    record.push_back(enumerator.getAttributeGroupID(group));
    record.push_back(group.first);
    for (Attribute attribute : group.second) {
      if (attribute.isStringAttribute()) {
        StringRef key = attribute.getKindAsString(), value = attribute.getValueAsString();
        // Keys and values are spelled out one character per entry, each ended by a zero. Tag 3
        // announces a key alone and tag 4 a key with a value: \"a\"=\"b\" becomes [4, 97, 0, 98,
        // 0]. An attribute with an empty value is written as a key alone.
        record.push_back(value.empty() ? 3 : 4);
        record.append(key.begin(), key.end());
        record.push_back(0);
        if (!value.empty()) {
          record.append(value.begin(), value.end());
          record.push_back(0);
        }
        continue;
      }
      uint64_t code = getAttrKindEncoding(attribute.getKindAsEnum());
      if (code == 0)
        continue; // a kind AIR has no code for
      // The number in front of the code tells a reader how many entries follow: 0 for the code
      // alone, 1 for a code with an integer, 5 and 6 for a type attribute without and with its
      // type, 7 for one range and 8 for a list of ranges.
      if (attribute.isEnumAttribute()) {
        record.append({0, code});
      } else if (attribute.isIntAttribute()) {
        record.append({1, code, attribute.getValueAsInt()});
      } else if (attribute.isTypeAttribute()) {
        Type *type = attribute.getValueAsType();
        record.push_back(type ? 6 : 5);
        record.push_back(code);
        if (type)
          record.push_back(typeID(type));
      } else if (attribute.isConstantRangeAttribute()) {
        // The bounds go through getSExtValue, which needs a value that fits in a signed 64-bit
        // integer. The bit width is stored beside them so that a reader can rebuild bounds of the
        // right size.
        const ConstantRange &range = attribute.getValueAsConstantRange();
        record.append({7, code, range.getBitWidth()});
        emitSignedInt64(record, range.getLower().getSExtValue());
        emitSignedInt64(record, range.getUpper().getSExtValue());
      } else {
        ArrayRef<ConstantRange> ranges = attribute.getValueAsConstantRangeList();
        // The ranges of one list share a bit width, so it is written once, taken from the first
        // range. An empty list has no first range to ask and stores 0.
        record.append({8, code, ranges.size(), ranges.empty() ? 0u : ranges[0].getBitWidth()});
        for (const ConstantRange &range : ranges) {
          emitSignedInt64(record, range.getLower().getSExtValue());
          emitSignedInt64(record, range.getUpper().getSExtValue());
        }
      }
    }
    // Two entries are just the group ID and the index. A group left with nothing else, because its
    // kinds were skipped above, gets no record.
    if (record.size() > 2)
      stream.EmitRecord(bitc::PARAMATTR_GRP_CODE_ENTRY, record);
  }
  stream.ExitBlock();
}

// Writes one record per attribute list, holding only group IDs. The group records already say
// which index they apply to, so a function with attributes on itself and on one parameter needs
// just two numbers here.
void AIRModuleBitcodeWriter::writeAttributeTable() {
  const auto &lists = enumerator.getAttributeLists();
  if (lists.empty())
    return;
  stream.EnterSubblock(bitc::PARAMATTR_BLOCK_ID, 3);
  SmallVector<uint64_t, 64> record;
  for (AttributeList list : lists) {
    record.clear();
    for (unsigned index : list.indexes()) {
      AttributeSet set = list.getAttributes(index);
      if (set.hasAttributes())
        record.push_back(enumerator.getAttributeGroupID({index, set}));
    }
    stream.EmitRecord(bitc::PARAMATTR_CODE_ENTRY, record);
  }
  stream.ExitBlock();
}

// Each record holds the name's offset and length in the string table and the selection kind.
// Records carry no ID of their own, so their order is what the comdat numbers in global and
// function records rely on.
void AIRModuleBitcodeWriter::writeComdats() {
  SmallVector<uint64_t, 4> record;
  for (const Comdat *comdat : enumerator.getComdats()) {
    record.clear();
    record.push_back(addToStrtab(comdat->getName()));
    record.push_back(comdat->getName().size());
    record.push_back(getEncodedComdatSelectionKind(*comdat));
    stream.EmitRecord(bitc::MODULE_CODE_COMDAT, record);
  }
}

// Writes the module-wide strings and then one record for each global variable, function, alias and
// ifunc. A reader hands out value IDs as these records arrive, so the order of the four loops, and
// the order within each, has to match the enumerator's numbering. Names of sections and garbage
// collectors come earlier because the records refer to them by number.
void AIRModuleBitcodeWriter::writeModuleInfo() {
  if (!module.getTargetTriple().str().empty())
    writeStringRecord(stream, bitc::MODULE_CODE_TRIPLE, module.getTargetTriple().str(), 0);
  if (!module.getDataLayoutStr().empty())
    writeStringRecord(stream, bitc::MODULE_CODE_DATALAYOUT, module.getDataLayoutStr(), 0);
  // All inline-assembly pieces go into one record.
  if (!module.getModuleInlineAsm().empty())
    writeStringRecord(stream, bitc::MODULE_CODE_ASM, module.getModuleInlineAsm(), 0);

  StringMap<unsigned> sections, collectors;
  unsigned maxAlignment = 0, maxGlobalType = 0;
  auto noteSection = [&](const GlobalObject &object) {
    if (!object.hasSection())
      return;
    // Looking up a new name inserts it with the value 0, so 0 here means it has not been written
    // yet. The map's size already counts the new entry, which makes the numbers start at 1: the
    // first section gets 1, the second 2, and 0 stays free to mean no section.
    unsigned &entry = sections[object.getSection()];
    if (entry)
      return;
    writeStringRecord(stream, bitc::MODULE_CODE_SECTIONNAME, object.getSection(), 0);
    entry = sections.size();
  };
  for (const GlobalVariable &global : module.globals()) {
    maxAlignment = std::max(maxAlignment, getEncodedAlign(global.getAlign()));
    maxGlobalType = std::max(maxGlobalType, typeID(global.getValueType()));
    noteSection(global);
  }
  for (const Function &function : module) {
    maxAlignment = std::max(maxAlignment, getEncodedAlign(function.getAlign()));
    noteSection(function);
    if (function.hasGC()) {
      // Collector names are numbered the same way as sections, from 1, with one record for each
      // distinct name.
      unsigned &entry = collectors[function.getGC()];
      if (!entry) {
        writeStringRecord(stream, bitc::MODULE_CODE_GCNAME, function.getGC(), 0);
        entry = collectors.size();
      }
    }
  }

  unsigned simpleGlobalAbbrev = 0;
  if (!module.global_empty()) {
    // This layout has exactly the eight fields of a global with no unusual properties: name
    // offset, name length, type, flags, initializer, linkage, alignment and section. A record with
    // more values cannot use it.
    auto abbrev = makeAbbrev({BitCodeAbbrevOp(bitc::MODULE_CODE_GLOBALVAR), vbr(8), vbr(8),
                              fixed(Log2_32_Ceil(maxGlobalType + 1)), vbr(6), vbr(6), fixed(5)});
    // Each of these two fields is made just wide enough for the largest value seen. Three sections
    // mean values 0 to 3, so Log2_32_Ceil(4) gives 2 bits. When no global object has an alignment,
    // or none a section, the field becomes the literal 0 and takes no space.
    abbrev->Add(maxAlignment == 0 ? BitCodeAbbrevOp(0) : fixed(Log2_32_Ceil(maxAlignment + 1)));
    abbrev->Add(sections.empty() ? BitCodeAbbrevOp(0) : fixed(Log2_32_Ceil(sections.size() + 1)));
    simpleGlobalAbbrev = stream.EmitAbbrev(std::move(abbrev));
  }

  {
    // An array has a single element encoding, so the whole name is scanned for the narrowest one
    // that fits every character: 6, 7 or 8 bits. One '/' is enough to rule out char6, and one byte
    // of 128 or more to rule out 7 bits. An empty name keeps char6.
    StringRef name = module.getSourceFileName();
    bool is7 = true, is6 = true;
    for (char c : name) {
      is6 &= BitCodeAbbrevOp::isChar6(c);
      is7 &= (static_cast<unsigned char>(c) & 128) == 0;
    }
    unsigned abbrev = stream.EmitAbbrev(
        makeAbbrev({BitCodeAbbrevOp(bitc::MODULE_CODE_SOURCE_FILENAME), array(), is6 ? char6() : fixed(is7 ? 7 : 8)}));
    SmallVector<unsigned, 64> record;
    for (char c : name)
      record.push_back(static_cast<unsigned char>(c));
    stream.EmitRecord(bitc::MODULE_CODE_SOURCE_FILENAME, record, abbrev);
  }

  SmallVector<uint64_t, 64> record;
  for (const GlobalVariable &global : module.globals()) {
    record.clear();
    unsigned abbrev = 0;
    record.push_back(addToStrtab(global.getName()));
    record.push_back(global.getName().size());
    // The initializer's typed type: block addresses in it are i8 pointers.
    record.push_back(
        typeID(global.hasInitializer() ? getTypedConstantType(*global.getInitializer()) : global.getValueType()));
    // Bit 0 says the global is constant. Bit 1 is set to say that the record stores the value type
    // rather than a pointer type, with the address space in the bits above. A constant in address
    // space 2 gives 2 << 2 | 2 | 1 = 11.
    record.push_back(global.getType()->getAddressSpace() << 2 | 2 | global.isConstant());
    // The ID is shifted up by one so that 0 can mean no initializer, since 0 is itself a valid
    // value ID.
    record.push_back(global.isDeclaration() ? 0 : valueID(global.getInitializer()) + 1);
    record.push_back(getEncodedLinkage(global));
    record.push_back(getEncodedAlign(global.getAlign()));
    record.push_back(global.hasSection() ? sections.lookup(global.getSection()) : 0);
    // If none of these properties is set, the record stops after the section and a reader assumes
    // the defaults. If even one is set, the whole tail is written, because a reader finds the
    // values by position. A property added to the tail must be tested here too, or it is lost on
    // globals that have nothing else unusual.
    if (global.isThreadLocal() || global.getVisibility() != GlobalValue::DefaultVisibility ||
        global.getUnnamedAddr() != GlobalValue::UnnamedAddr::None || global.isExternallyInitialized() ||
        global.getDLLStorageClass() != GlobalValue::DefaultStorageClass || global.hasComdat() ||
        global.hasAttributes() || global.isDSOLocal() || global.hasPartition() || global.hasSanitizerMetadata() ||
        global.getCodeModel()) {
      record.push_back(getEncodedVisibility(global));
      record.push_back(getEncodedThreadLocalMode(global));
      record.push_back(getEncodedUnnamedAddr(global));
      record.push_back(global.isExternallyInitialized());
      record.push_back(getEncodedDLLStorageClass(global));
      record.push_back(global.hasComdat() ? enumerator.getComdatID(global.getComdat()) : 0);
      // A global's attributes are stored as an attribute list at the function index, so they share
      // the table used by functions.
      record.push_back(enumerator.getAttributeListID(global.getAttributesAsList(AttributeList::FunctionIndex)));
      record.push_back(global.isDSOLocal());
      record.push_back(addToStrtab(global.getPartition()));
      record.push_back(global.getPartition().size());
      uint64_t sanitizer = 0;
      if (global.hasSanitizerMetadata()) {
        const GlobalValue::SanitizerMetadata &meta = global.getSanitizerMetadata();
        // Each setting has its own bit: NoAddress together with Memtag gives 1 | 4 = 5.
        sanitizer = meta.NoAddress | meta.NoHWAddress << 1 | meta.Memtag << 2 | meta.IsDynInit << 3;
      }
      record.push_back(sanitizer);
      record.push_back(global.getCodeModelRaw());
    } else {
      abbrev = simpleGlobalAbbrev;
    }
    stream.EmitRecord(bitc::MODULE_CODE_GLOBALVAR, record, abbrev);
  }

  for (const Function &function : module) {
    record.clear();
    // A function is written with its typed signature where one is known.
    Type *functionType = function.getFunctionType();
    // The written type of a function is a pointer to its signature, and the record needs the
    // signature itself, so the pointee is taken. With no written type, or one that does not point
    // to a function type, the function's own type stays.
    if (auto *typed = dyn_cast_or_null<TypedPointerType>(enumerator.getWrittenType(&function)))
      if (isa<FunctionType>(typed->getElementType()))
        functionType = typed->getElementType();
    record.push_back(addToStrtab(function.getName()));
    record.push_back(function.getName().size());
    record.push_back(typeID(functionType));
    record.push_back(function.getCallingConv());
    record.push_back(function.isDeclaration());
    record.push_back(getEncodedLinkage(function));
    record.push_back(enumerator.getAttributeListID(function.getAttributes()));
    record.push_back(getEncodedAlign(function.getAlign()));
    record.push_back(function.hasSection() ? sections.lookup(function.getSection()) : 0);
    record.push_back(getEncodedVisibility(function));
    record.push_back(function.hasGC() ? collectors.lookup(function.getGC()) : 0);
    record.push_back(getEncodedUnnamedAddr(function));
    // Prologue data, prefix data and the personality function are optional. All three use the same
    // shift by one, with 0 for none.
    record.push_back(function.hasPrologueData() ? valueID(function.getPrologueData()) + 1 : 0);
    record.push_back(getEncodedDLLStorageClass(function));
    record.push_back(function.hasComdat() ? enumerator.getComdatID(function.getComdat()) : 0);
    record.push_back(function.hasPrefixData() ? valueID(function.getPrefixData()) + 1 : 0);
    record.push_back(function.hasPersonalityFn() ? valueID(function.getPersonalityFn()) + 1 : 0);
    record.push_back(function.isDSOLocal());
    record.push_back(function.getAddressSpace());
    record.push_back(addToStrtab(function.getPartition()));
    record.push_back(function.getPartition().size());
    stream.EmitRecord(bitc::MODULE_CODE_FUNCTION, record);
  }

  for (const GlobalAlias &alias : module.aliases()) {
    record.clear();
    record.push_back(addToStrtab(alias.getName()));
    record.push_back(alias.getName().size());
    record.push_back(typeID(alias.getValueType()));
    record.push_back(alias.getType()->getAddressSpace());
    // An alias cannot exist without an aliasee, so this ID is stored without the shift by one used
    // for optional values. The same holds for the resolver of an ifunc.
    record.push_back(valueID(alias.getAliasee()));
    record.push_back(getEncodedLinkage(alias));
    record.push_back(getEncodedVisibility(alias));
    record.push_back(getEncodedDLLStorageClass(alias));
    record.push_back(getEncodedThreadLocalMode(alias));
    record.push_back(getEncodedUnnamedAddr(alias));
    record.push_back(alias.isDSOLocal());
    record.push_back(addToStrtab(alias.getPartition()));
    record.push_back(alias.getPartition().size());
    stream.EmitRecord(bitc::MODULE_CODE_ALIAS, record);
  }

  for (const GlobalIFunc &ifunc : module.ifuncs()) {
    record.clear();
    record.push_back(addToStrtab(ifunc.getName()));
    record.push_back(ifunc.getName().size());
    record.push_back(typeID(ifunc.getValueType()));
    record.push_back(ifunc.getType()->getAddressSpace());
    record.push_back(valueID(ifunc.getResolver()));
    record.push_back(getEncodedLinkage(ifunc));
    record.push_back(getEncodedVisibility(ifunc));
    record.push_back(ifunc.isDSOLocal());
    record.push_back(addToStrtab(ifunc.getPartition()));
    record.push_back(ifunc.getPartition().size());
    stream.EmitRecord(bitc::MODULE_CODE_IFUNC, record);
  }

  // The value symbol table's offset is known only at the end: leave a
  // 32-bit field to patch.
  unsigned vstAbbrev = stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::MODULE_CODE_VSTOFFSET), fixed(32)}));
  // EmitRecordWithAbbrev expects the record code as the first value. The code is a literal in the
  // abbreviation and takes no bits, so only the 32-bit zero follows the abbreviation ID.
  uint64_t placeholder[] = {bitc::MODULE_CODE_VSTOFFSET, 0};
  stream.EmitRecordWithAbbrev(vstAbbrev, placeholder);
  // The field is the last thing written, so it starts 32 bits back. Nothing may be emitted between
  // the record and this line, or the later patch would overwrite other data.
  vstOffsetPlaceholder = stream.GetCurrentBitNo() - 32;
}

// Turns one constant into a record code, its values and an abbreviation, and leaves emitting to
// writeConstants. The constant's type is not part of the record, because writeConstants has
// already announced it. The order of the tests matters, as several constants would match more than
// one of them.
void AIRModuleBitcodeWriter::writeConstant(const Constant &constant, SmallVectorImpl<uint64_t> &record, unsigned &code,
                                           unsigned &abbrev) {
  Type *type = constant.getType();
  // Expands a splat held as a single scalar into one entry per lane. A splat of 7 over four i32
  // lanes becomes the data record [7, 7, 7, 7]. If the element type does not fit a data record,
  // the scalar's value ID is repeated in an aggregate instead, which needs the scalar to have been
  // enumerated. laneBits is called only in the first case and reads one 64-bit word.
  auto writeLanes = [&](auto laneBits) {
    auto *vectorType = cast<FixedVectorType>(type);
    Constant *lane = constant.getSplatValue();
    if (!fitsDataRecord(vectorType->getElementType())) {
      code = bitc::CST_CODE_AGGREGATE;
      abbrev = aggregateAbbrev;
      record.append(vectorType->getNumElements(), valueID(lane));
      return;
    }
    code = bitc::CST_CODE_DATA;
    record.append(vectorType->getNumElements(), laneBits());
  };
  if (auto *assembly = dyn_cast<InlineAsm>(&constant)) {
    code = bitc::CST_CODE_INLINEASM;
    record.push_back(typeID(assembly->getFunctionType()));
    // The flags are packed one per bit: side effects 1, stack alignment 2, dialect 4 and unwinding
    // 8. Side effects with the Intel dialect give 1 | 4 = 5.
    record.push_back(unsigned(assembly->hasSideEffects()) | unsigned(assembly->isAlignStack()) << 1 |
                     unsigned(assembly->getDialect()) << 2 | unsigned(assembly->canThrow()) << 3);
    record.push_back(assembly->getAsmString().size());
    record.append(assembly->getAsmString().begin(), assembly->getAsmString().end());
    record.push_back(assembly->getConstraintString().size());
    record.append(assembly->getConstraintString().begin(), assembly->getConstraintString().end());
  } else if (auto *integer = dyn_cast<ConstantInt>(&constant)) {
    const APInt &value = integer->getValue();
    if (type->isVectorTy()) {
      writeLanes([&] { return value.getRawData()[0]; });
    } else if (value.getBitWidth() > 64) {
      // Only the words up to the highest set bit are written, lowest word first. A 128-bit 5 takes
      // one entry, while a 128-bit -1 takes two.
      code = bitc::CST_CODE_WIDE_INTEGER;
      for (unsigned word = 0, words = value.getActiveWords(); word < words; ++word)
        emitSignedInt64(record, value.getRawData()[word]);
    } else {
      code = bitc::CST_CODE_INTEGER;
      abbrev = CONSTANTS_INTEGER_ABBREV;
      // The value is sign-extended first, so an i32 -1 is encoded as -1 and not as 4294967295.
      emitSignedInt64(record, value.getSExtValue());
    }
  } else if (auto *floating = dyn_cast<ConstantFP>(&constant)) {
    APInt bits = floating->getValueAPF().bitcastToAPInt();
    Type *scalar = type->getScalarType();
    if (type->isVectorTy()) {
      writeLanes([&] { return bits.getRawData()[0]; });
    } else {
      code = bitc::CST_CODE_FLOAT;
      const uint64_t *words = bits.getRawData();
      // The 80 bits arrive as a low 64-bit word and a high word with 16 used bits, but the record
      // wants the top 64 bits first and the lowest 16 second. For 1.0 the words are
      // 0x8000000000000000 and 0x3FFF, which gives 0x3FFF800000000000 and then 0.
      if (scalar->isX86_FP80Ty()) {
        record.push_back((words[1] << 48) | (words[0] >> 16));
        record.push_back(words[0] & 0xffffLL);
      } else if (scalar->isFP128Ty() || scalar->isPPC_FP128Ty()) {
        record.push_back(words[0]);
        record.push_back(words[1]);
      } else {
        // The narrower formats are stored as their bit pattern, extended with zeros: a float 1.0
        // is 0x3F800000, written as 1065353216.
        record.push_back(bits.getZExtValue());
      }
    }
  } else if (constant.isNullValue()) {
    // Null pointers and zero aggregates end up here. A plain integer or floating zero does not,
    // because the branches above have already taken it and written its value.
    code = bitc::CST_CODE_NULL;
  } else if (isa<PoisonValue>(constant)) {
    // PoisonValue is a subclass of UndefValue, so it has to be tested first; the other way round,
    // poison would be written as undef.
    code = bitc::CST_CODE_POISON;
  } else if (isa<UndefValue>(constant)) {
    code = bitc::CST_CODE_UNDEF;
  } else if (auto *data = dyn_cast<ConstantDataSequential>(&constant); data && data->isString()) {
    unsigned count = data->getNumElements();
    // A C string ends in a zero and has no other zero inside. Its record code implies the
    // terminator, so the count is reduced and the zero is not stored: \"ab\" with its terminator
    // becomes [97, 98]. Other byte strings keep every byte.
    if (data->isCString()) {
      code = bitc::CST_CODE_CSTRING;
      --count;
    } else {
      code = bitc::CST_CODE_STRING;
      abbrev = string8Abbrev;
    }
    // The 6-bit and 7-bit abbreviations have the C string code built in, so both flags start false
    // for a plain string, which keeps its 8-bit abbreviation. In a C string a byte of 128 or more
    // clears both flags, and the record is written unabbreviated.
    bool is7 = code == bitc::CST_CODE_CSTRING, is6 = is7;
    for (unsigned index = 0; index < count; ++index) {
      unsigned char c = data->getElementAsInteger(index);
      record.push_back(c);
      is7 &= (c & 128) == 0;
      is6 = is6 && BitCodeAbbrevOp::isChar6(c);
    }
    if (is6)
      abbrev = cstring6Abbrev;
    else if (is7)
      abbrev = cstring7Abbrev;
  } else if (auto *data = dyn_cast<ConstantDataSequential>(&constant)) {
    code = bitc::CST_CODE_DATA;
    // Elements are stored by value and not by ID, so they need no entries of their own in the
    // value list. Floating elements are stored as their bit patterns.
    Type *element = data->getElementType();
    for (unsigned index = 0, count = data->getNumElements(); index < count; ++index)
      record.push_back(element->isIntegerTy() ? data->getElementAsInteger(index)
                                              : data->getElementAsAPFloat(index).bitcastToAPInt().getLimitedValue());
  } else if (isa<ConstantAggregate>(constant)) {
    // An aggregate stores the value IDs of its elements, so those elements must have been
    // enumerated as values themselves.
    code = bitc::CST_CODE_AGGREGATE;
    abbrev = aggregateAbbrev;
    for (const Value *operand : constant.operand_values())
      record.push_back(valueID(operand));
  } else if (auto *expression = dyn_cast<ConstantExpr>(&constant)) {
    switch (expression->getOpcode()) {
    case Instruction::GetElementPtr: {
      auto *gep = cast<GEPOperator>(expression);
      // The record starts with the source element type and the flags, followed by a type ID and a
      // value ID for each operand. The types are the written ones, so that a pointer operand is
      // described by the typed pointer it is declared with.
      code = bitc::CST_CODE_CE_GEP;
      record.push_back(typeID(gep->getSourceElementType()));
      record.push_back(getOptimizationFlags(gep));
      // A range changes the record code and puts its width and two bounds between the flags and
      // the operands. The code is what tells a reader that these three values are there.
      if (std::optional<ConstantRange> range = gep->getInRange()) {
        code = bitc::CST_CODE_CE_GEP_WITH_INRANGE;
        record.push_back(range->getBitWidth());
        emitSignedInt64(record, range->getLower().getSExtValue());
        emitSignedInt64(record, range->getUpper().getSExtValue());
      }
      for (const Value *operand : expression->operand_values()) {
        record.push_back(typeID(enumerator.getWrittenType(operand)));
        record.push_back(valueID(operand));
      }
      break;
    }
    case Instruction::ExtractElement:
      code = bitc::CST_CODE_CE_EXTRACTELT;
      record.append({typeID(expression->getOperand(0)->getType()), valueID(expression->getOperand(0)),
                     typeID(expression->getOperand(1)->getType()), valueID(expression->getOperand(1))});
      break;
    case Instruction::InsertElement:
      // The vector and the inserted element go without type IDs, since the result type already
      // determines both. The index can be of any integer type, so its type is written.
      code = bitc::CST_CODE_CE_INSERTELT;
      record.append({valueID(expression->getOperand(0)), valueID(expression->getOperand(1)),
                     typeID(expression->getOperand(2)->getType()), valueID(expression->getOperand(2))});
      break;
    case Instruction::ShuffleVector:
      // If the result has the operands' type, that type is already known from the announced one.
      // Otherwise, as when two vectors of four are shuffled into a vector of two, the extended
      // code is used and the operand type comes first.
      code = type == expression->getOperand(0)->getType() ? bitc::CST_CODE_CE_SHUFFLEVEC : bitc::CST_CODE_CE_SHUFVEC_EX;
      if (code == bitc::CST_CODE_CE_SHUFVEC_EX)
        record.push_back(typeID(expression->getOperand(0)->getType()));
      record.append({valueID(expression->getOperand(0)), valueID(expression->getOperand(1)),
                     valueID(expression->getShuffleMaskForBitcode())});
      break;
    default:
      if (Instruction::isCast(expression->getOpcode())) {
        code = bitc::CST_CODE_CE_CAST;
        abbrev = CONSTANTS_CE_CAST_ABBREV;
        record.push_back(getEncodedCastOpcode(expression->getOpcode()));
        record.push_back(typeID(enumerator.getWrittenType(expression->getOperand(0))));
        record.push_back(valueID(expression->getOperand(0)));
        // Flags become a fourth value, and the cast abbreviation has fields for three, so a cast
        // with flags is written unabbreviated.
        if (uint64_t flags = getOptimizationFlags(expression)) {
          record.push_back(flags);
          abbrev = 0;
        }
      } else {
        code = bitc::CST_CODE_CE_BINOP;
        record.push_back(getEncodedBinaryOpcode(expression->getOpcode()));
        record.push_back(valueID(expression->getOperand(0)));
        record.push_back(valueID(expression->getOperand(1)));
        // Flags are added only when some are set, so a reader tells from the record's length,
        // three or four values, whether they are present.
        if (uint64_t flags = getOptimizationFlags(expression))
          record.push_back(flags);
      }
      break;
    }
  } else if (auto *equivalent = dyn_cast<DSOLocalEquivalent>(&constant)) {
    code = bitc::CST_CODE_DSO_LOCAL_EQUIVALENT;
    record.push_back(typeID(equivalent->getGlobalValue()->getType()));
    record.push_back(valueID(equivalent->getGlobalValue()));
  } else if (auto *noCfi = dyn_cast<NoCFIValue>(&constant)) {
    code = bitc::CST_CODE_NO_CFI_VALUE;
    record.push_back(typeID(noCfi->getGlobalValue()->getType()));
    record.push_back(valueID(noCfi->getGlobalValue()));
  } else if (auto *address = dyn_cast<BlockAddress>(&constant)) {
    code = bitc::CST_CODE_BLOCKADDRESS;
    // The function's written type is stored, not its plain pointer type, so that it agrees with
    // the typed signature in the function record.
    record.push_back(typeID(enumerator.getWrittenType(address->getFunction())));
    record.push_back(valueID(address->getFunction()));
    record.push_back(enumerator.getGlobalBasicBlockID(address->getBasicBlock()));
  } else if (auto *auth = dyn_cast<ConstantPtrAuth>(&constant)) {
    code = bitc::CST_CODE_PTRAUTH;
    record.append({valueID(auth->getPointer()), valueID(auth->getKey()), valueID(auth->getDiscriminator()),
                   valueID(auth->getAddrDiscriminator())});
  }
}

// Writes the constants with value IDs from first up to, but not including, end. A reader gives the
// next value ID to each record that is not a type change, so every index must produce exactly one
// such record, in order. An empty range writes no block at all.
void AIRModuleBitcodeWriter::writeConstants(unsigned first, unsigned end, bool moduleLevel) {
  if (first == end)
    return;
  const auto &values = enumerator.getValues();
  stream.EnterSubblock(bitc::CONSTANTS_BLOCK_ID, 4);
  // An abbreviation defined inside a block is valid only until that block ends. The members are
  // reset to 0, meaning unabbreviated, so that a block that defines none does not use numbers left
  // from an earlier one.
  aggregateAbbrev = string8Abbrev = cstring7Abbrev = cstring6Abbrev = 0;
  if (moduleLevel) {
    // Module-level elements have IDs below end, so this width can hold each of them. With end at
    // 100, Log2_32_Ceil(101) gives 7 bits, enough for values up to 127. The four abbreviations
    // defined here follow the four inherited ones and take numbers 8 to 11, which fit the block's
    // 4-bit abbreviation IDs.
    aggregateAbbrev = stream.EmitAbbrev(
        makeAbbrev({BitCodeAbbrevOp(bitc::CST_CODE_AGGREGATE), array(), fixed(Log2_32_Ceil(end + 1))}));
    string8Abbrev = stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::CST_CODE_STRING), array(), fixed(8)}));
    cstring7Abbrev = stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::CST_CODE_CSTRING), array(), fixed(7)}));
    cstring6Abbrev = stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::CST_CODE_CSTRING), array(), char6()}));
  }

  SmallVector<uint64_t, 64> record;
  Type *lastType = nullptr;
  for (unsigned index = first; index < end; ++index) {
    const auto *constant = cast<Constant>(values[index]);
    // The type is announced only when it changes, so neighbours of the same type share one type
    // record. The comparison uses the typed form, which gives block addresses their i8 pointer
    // type and matches the type stored in the global's record.
    if (Type *written = getTypedConstantType(*constant); written != lastType) {
      lastType = written;
      record.push_back(typeID(lastType));
      stream.EmitRecord(bitc::CST_CODE_SETTYPE, record, CONSTANTS_SETTYPE_ABBREV);
      record.clear();
    }
    unsigned code = 0, abbrev = 0;
    writeConstant(*constant, record, code, abbrev);
    stream.EmitRecord(code, record, abbrev);
    record.clear();
  }
  stream.ExitBlock();
}

void AIRModuleBitcodeWriter::writeMetadataKinds() {
  SmallVector<StringRef, 8> names;
  module.getMDKindNames(names);
  if (names.empty())
    return;
  stream.EnterSubblock(bitc::METADATA_KIND_BLOCK_ID, 3);
  SmallVector<uint64_t, 64> record;
  // LLVM fills the list so that a name's position is its kind ID. The ID is written in front of
  // the characters, so this table does not depend on the order of its records.
  for (unsigned kind = 0; kind < names.size(); ++kind) {
    record.push_back(kind);
    record.append(names[kind].begin(), names[kind].end());
    stream.EmitRecord(bitc::METADATA_KIND, record, 0);
    record.clear();
  }
  stream.ExitBlock();
}

/// A block of one record of characters per name: operand bundle tags and
/// synchronisation scope names.
void AIRModuleBitcodeWriter::writeNameBlock(unsigned block, unsigned width, unsigned code, ArrayRef<StringRef> names) {
  if (names.empty())
    return;
  stream.EnterSubblock(block, width);
  SmallVector<uint64_t, 64> record;
  // The records hold no number, so a name is known by its position in the block. The names must be
  // passed in the order of their IDs.
  for (StringRef name : names) {
    record.append(name.begin(), name.end());
    stream.EmitRecord(code, record, 0);
    record.clear();
  }
  stream.ExitBlock();
}

void AIRModuleBitcodeWriter::writeGlobalValueSymbolTable() {
  // The offset counts 32-bit words from one word before the identification
  // block.
  uint64_t offset = stream.GetCurrentBitNo() - bitcodeStartBit;
  // The patch is made before the block is entered, so the offset points at the block's start. The
  // preceding block ended on a 32-bit boundary, which makes the division exact: 640 bits after the
  // start gives 640 / 32 + 1 = 21.
  stream.BackpatchWord(vstOffsetPlaceholder, offset / 32 + 1);
  stream.EnterSubblock(bitc::VALUE_SYMTAB_BLOCK_ID, 4);
  unsigned entryAbbrev = stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::VST_CODE_FNENTRY), vbr(8), vbr(8)}));
  SmallVector<uint64_t, 2> record;
  // Each entry pairs a function's value ID with the place of its body, counted in the same units
  // as the table's own offset. With it a reader can load one body without parsing those before it.
  // Names are not repeated here, as they are in the string table.
  for (const auto &[function, position] : functionBitPositions) {
    record.assign({valueID(function), (position - bitcodeStartBit) / 32 + 1});
    stream.EmitRecord(bitc::VST_CODE_FNENTRY, record, entryAbbrev);
  }
  stream.ExitBlock();
}

// Writes the module from start to end, and the order is part of the format. Abbreviations must be
// registered before the blocks that use them, types before whatever stores a type ID, and globals
// before constants because their value IDs come first. Function bodies come before the symbol
// table that lists their positions. The buffer must be the one the stream writes to, as the hash
// is computed from it.
void AIRModuleBitcodeWriter::write(const SmallVectorImpl<char> &buffer) {
  writeIdentificationBlock();
  stream.EnterSubblock(bitc::MODULE_BLOCK_ID, 3);
  // Taken after the module block has been entered, so the block's header is not part of the hash.
  size_t hashStart = buffer.size();
  // Version 2 tells a reader that names are kept in a string table outside the module, which is
  // why the global, function and comdat records start with an offset and a length.
  stream.EmitRecord(bitc::MODULE_CODE_VERSION, ArrayRef<unsigned>{2});
  writeBlockInfo();
  writeTypeTable();
  writeAttributeGroupTable();
  writeAttributeTable();
  writeComdats();
  writeModuleInfo();
  const auto &values = enumerator.getValues();
  writeConstants(enumerator.getFirstConstant(), values.size());
  writeMetadataKinds();
  writeModuleMetadata();
  SmallVector<StringRef, 8> names;
  module.getOperandBundleTags(names);
  writeNameBlock(bitc::OPERAND_BUNDLE_TAGS_BLOCK_ID, 3, bitc::OPERAND_BUNDLE_TAG, names);
  names.clear();
  module.getContext().getSyncScopeNames(names);
  writeNameBlock(bitc::SYNC_SCOPE_NAMES_BLOCK_ID, 2, bitc::SYNC_SCOPE_NAME, names);
  writeFunctionBlocks();
  writeGlobalValueSymbolTable();
  if (generateHash) {
    // The symbol table block has just ended on a 32-bit boundary, so no bits are still pending in
    // the stream and the buffer holds everything written so far. The offset to the symbol table
    // has been patched by now too. The hash record itself follows and is not covered.
    hasher.update(
        ArrayRef<uint8_t>(reinterpret_cast<const uint8_t *>(buffer.data()) + hashStart, buffer.size() - hashStart));
    std::array<uint8_t, 20> digest = hasher.result();
    uint32_t words[5];
    for (int word = 0; word < 5; ++word)
      words[word] = support::endian::read32be(digest.data() + 4 * word);
    stream.EmitRecord(bitc::MODULE_CODE_HASH, ArrayRef<uint32_t>(words));
    // The caller's copy is optional. Without generateHash this code is not reached, and a hash
    // passed in keeps its old contents.
    if (moduleHash)
      std::copy(std::begin(words), std::end(words), moduleHash->begin());
  }
  stream.ExitBlock();
}

namespace {

/// The outer writer: magic, modules, symbol table, string table.
class AIRBitcodeWriter {
public:
  // Emits the bitcode magic as soon as the writer exists. Small fields fill a byte from its low
  // end, so 0x0 and 0xC form 0xC0, and 0xE and 0xD form 0xDE; the bytes are 'B', 'C', 0xC0, 0xDE.
  // They go after whatever the buffer already holds.
  explicit AIRBitcodeWriter(SmallVectorImpl<char> &buffer) : buffer(buffer), stream(buffer) {
    stream.Emit('B', 8);
    stream.Emit('C', 8);
    stream.Emit(0x0, 4);
    stream.Emit(0xC, 4);
    stream.Emit(0xE, 4);
    stream.Emit(0xD, 4);
  }

  // Infers pointer element types, numbers types and values from them, checks the module and only
  // then writes it. Names are collected in the shared string table, so writeStrtab has to follow
  // before the output is complete.
  Error writeModule(const Module &module, bool generateHash, ModuleHash *moduleHash) {
    PointerElementTypeMap elementTypes = inferPointerElementTypes(module);
    AIRValueEnumerator enumerator(module, elementTypes);
    if (Error error = checkWritable(module, enumerator))
      return error;
    // The symbol table builder takes non-const module pointers, hence the cast. The pointer is
    // kept until writeSymtab, so the module must live that long.
    modules.push_back(const_cast<Module *>(&module));
    AIRModuleBitcodeWriter writer(module, stream, strtab, enumerator, generateHash, moduleHash);
    writer.write(buffer);
    // The enumerator's failure text is looked at only after the whole module has been written. If
    // it is set, the buffer already holds that module and the caller has to discard it, as
    // WriteAIRBitcodeToFile does.
    if (!enumerator.getFailure().empty())
      return createStringError(enumerator.getFailure());
    return Error::success();
  }

  /// The symbol table needs an assembly parser for module inline assembly
  /// and a data layout; without them it is left out, as LLVM does.
  void writeSymtab() {
    for (Module *module : modules)
      if (!module->getModuleInlineAsm().empty())
        return;
    SmallVector<char, 0> symtab;
    // The builder puts further names into the string table, so this must run before writeStrtab
    // fixes its contents.
    if (Error error = irsymtab::build(modules, symtab, strtab, allocator)) {
      consumeError(std::move(error)); // no data layout, say: no symbol table
      return;
    }
    wroteSymtab = true;
    writeBlob(bitc::SYMTAB_BLOCK_ID, bitc::SYMTAB_BLOB, StringRef(symtab.data(), symtab.size()));
  }

  void writeStrtab() {
    // Offsets into the table are already part of the records written. Finalizing in order keeps
    // each string where it was added; the ordinary finalize may rearrange strings and make those
    // offsets wrong.
    strtab.finalizeInOrder();
    std::vector<char> bytes(strtab.getSize());
    strtab.write(reinterpret_cast<uint8_t *>(bytes.data()));
    writeBlob(bitc::STRTAB_BLOCK_ID, bitc::STRTAB_BLOB, StringRef(bytes.data(), bytes.size()));
    wroteStrtab = true;
  }

private:
  void writeBlob(unsigned block, unsigned code, StringRef blob) {
    stream.EnterSubblock(block, 3);
    // A blob is stored as its length and then raw bytes on a 32-bit boundary, so a reader can use
    // the table in place without decoding it.
    unsigned abbrev = stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(code), BitCodeAbbrevOp(BitCodeAbbrevOp::Blob)}));
    uint64_t record[] = {code};
    stream.EmitRecordWithBlob(abbrev, record, blob);
    stream.ExitBlock();
  }

  SmallVectorImpl<char> &buffer;
  BitstreamWriter stream;
  // The raw kind adds no header and no terminators between names, which is enough because each
  // name is found by offset and length.
  StringTableBuilder strtab{StringTableBuilder::RAW};
  // Holds strings made while the symbol table is built. The string table refers to them until
  // writeStrtab copies them out, so the allocator has to outlive writeSymtab.
  BumpPtrAllocator allocator;
  bool wroteStrtab = false, wroteSymtab = false;
  std::vector<Module *> modules;
};

// Gives the Mach-O CPU type for the wrapper header. The 64-bit variants are the 32-bit number with
// 0x01000000 added: x86 is 7 and x86_64 is 0x01000007. An architecture not listed gets ~0U, which
// is stored as is and does not stop the writing.
uint32_t getDarwinCPUType(const Triple &triple) {
  switch (triple.getArch()) {
  case Triple::arm:
  case Triple::thumb:
    return 12;
  case Triple::ppc:
    return 18;
  case Triple::ppc64:
    return 0x01000012;
  case Triple::x86:
    return 7;
  case Triple::x86_64:
    return 0x01000007;
  default:
    return ~0U;
  }
}

} // namespace

Error WriteAIRBitcodeToFile(const Module &module, raw_ostream &out, bool preserveUseListOrder,
                            const ModuleSummaryIndex *index, bool generateHash, ModuleHash *moduleHash) {
  // The wrapper belongs to Darwin and Mach-O targets, so other triples are refused. A summary
  // index or a request for use-list order is refused as well and not ignored, so a caller learns
  // that the output would lack it.
  const Triple &triple = module.getTargetTriple();
  if (!triple.isOSDarwin() && !triple.isOSBinFormatMachO())
    return createStringError("AIR bitcode needs a Darwin or Mach-O target triple, not \"%s\"", triple.str().c_str());
  if (index)
    return createStringError("AIR bitcode carries no summary index");
  if (preserveUseListOrder)
    return createStringError("AIR bitcode carries no use-list order");

  SmallVector<char, 0> buffer;
  buffer.reserve(256 * 1024);
  // Room for the header is set aside first, because the size it records is known only at the end.
  // The stream appends after these zero bytes.
  buffer.insert(buffer.begin(), DarwinHeaderSize, 0);
  {
    // The inner scope destroys the writer, and the bit stream with it, before the buffer's size is
    // read and the header filled in. An error returned from here leaves the output stream
    // untouched, as everything so far is in memory.
    AIRBitcodeWriter writer(buffer);
    if (Error error = writer.writeModule(module, generateHash, moduleHash))
      return error;
    writer.writeSymtab();
    writer.writeStrtab();
  }

  // Header fields are little-endian on any host. There are five of them, at offsets 0 to 16:
  // magic, version, offset of the bitcode, its size and the CPU type.
  auto put32 = [&](unsigned offset, uint32_t value) { support::endian::write32le(buffer.data() + offset, value); };
  put32(0, 0x0B17C0DE);
  put32(4, 0);
  put32(8, DarwinHeaderSize);
  // The size is taken before the padding below, so the padding is not counted as bitcode.
  put32(12, buffer.size() - DarwinHeaderSize);
  put32(16, getDarwinCPUType(triple));
  // Pads the total to a multiple of 16 bytes. A buffer of 1000 bytes has 8 left over, so 8 zeros
  // are added to make 1008.
  while (buffer.size() & 15)
    buffer.push_back(0);

  out.write(buffer.data(), buffer.size());
  return Error::success();
}

Error WriteAIRBitcodeToFile(const Module &module, raw_fd_ostream &out, bool preserveUseListOrder,
                            const ModuleSummaryIndex *index, bool generateHash, ModuleHash *moduleHash) {
  // The cast selects the overload for general streams. Without it the call would pick this same
  // function again and never end.
  if (Error error = WriteAIRBitcodeToFile(module, static_cast<raw_ostream &>(out), preserveUseListOrder, index,
                                          generateHash, moduleHash))
    return error;
  // A file stream keeps its write error until someone looks: look, clear it
  // and report it, or the stream ends the process when it is destroyed.
  out.flush();
  if (out.has_error()) {
    // The code is copied before clear_error resets it, so that it is still there for the message.
    std::error_code code = out.error();
    out.clear_error();
    return createStringError(code, "cannot write AIR bitcode: %s", code.message().c_str());
  }
  return Error::success();
}

} // namespace Q::PLIX

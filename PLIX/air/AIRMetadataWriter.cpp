//===- AIRMetadataWriter.cpp - Metadata of AIR bitcode --------------------===//
//
// Metadata blocks as LLVM writes them, except for what AIR readers expect:
// values used as metadata carry their typed-pointer type; basic, composite
// and fixed-point types and compile units keep an older, shorter layout;
// there is no metadata index; debug locations in function blocks have five
// fields and no abbreviation.
//
//===----------------------------------------------------------------------===//

#include "PLIX/air/AIRModuleWriter.h"

#include "llvm/BinaryFormat/Dwarf.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalIFunc.h"
#include "llvm/IR/Instruction.h"
#include "llvm/IR/Metadata.h"

#include <limits>
#include <optional>

namespace Q::PLIX::air {
namespace {

/// The language code a compile unit is written with: AIR's record has no
/// room for a versioned name, so such a name becomes the unversioned code
/// that means the same language and version.
std::optional<uint64_t> getWrittenLanguage(const DICompileUnit &unit) {
  DISourceLanguageName language = unit.getSourceLanguage();
  if (!language.hasVersionedName())
    return language.getName();
  if (std::optional<dwarf::SourceLanguage> code =
          dwarf::toDW_LANG(static_cast<dwarf::SourceLanguageName>(language.getName()), language.getVersion()))
    return static_cast<uint64_t>(*code);
  return std::nullopt;
}

/// A size or offset of a composite type as the plain integer AIR's record
/// holds: only a constant can be written; anything else becomes 0.
uint64_t getPlainSize(const Metadata *size) {
  if (auto *constant = dyn_cast_or_null<ConstantAsMetadata>(size))
    if (auto *integer = dyn_cast<ConstantInt>(constant->getValue()))
      return integer->getValue().getRawData()[0];
  return 0;
}

void emitWideAPInt(SmallVectorImpl<uint64_t> &record, const APInt &value) {
  for (unsigned word = 0, words = value.getActiveWords(); word < words; ++word)
    emitSignedInt64(record, value.getRawData()[word]);
}

/// One record per metadata node kind.
class NodeRecords {
public:
  NodeRecords(BitstreamWriter &stream, const AIRValueEnumerator &enumerator, SmallVectorImpl<uint64_t> &record)
      : stream(stream), enumerator(enumerator), record(record) {}

  /// Writes `node`; returns false for a kind this writer does not know.
  bool write(const MDNode &node, unsigned locationAbbrev, unsigned genericAbbrev) {
    switch (node.getMetadataID()) {
#define NODE(KIND)                                                                                                     \
  case Metadata::KIND##Kind:                                                                                           \
    write##KIND(cast<KIND>(node));                                                                                     \
    break;
      NODE(MDTuple)
      NODE(DIExpression)
      NODE(DIGlobalVariableExpression)
      NODE(DISubrange)
      NODE(DIGenericSubrange)
      NODE(DIEnumerator)
      NODE(DIBasicType)
      NODE(DIFixedPointType)
      NODE(DIStringType)
      NODE(DIDerivedType)
      NODE(DISubrangeType)
      NODE(DICompositeType)
      NODE(DISubroutineType)
      NODE(DIFile)
      NODE(DICompileUnit)
      NODE(DISubprogram)
      NODE(DILexicalBlock)
      NODE(DILexicalBlockFile)
      NODE(DINamespace)
      NODE(DICommonBlock)
      NODE(DIModule)
      NODE(DITemplateTypeParameter)
      NODE(DITemplateValueParameter)
      NODE(DIGlobalVariable)
      NODE(DILocalVariable)
      NODE(DILabel)
      NODE(DIObjCProperty)
      NODE(DIImportedEntity)
      NODE(DIAssignID)
      NODE(DIMacro)
      NODE(DIMacroFile)
#undef NODE
    case Metadata::DILocationKind:
      writeDILocation(cast<DILocation>(node), locationAbbrev);
      break;
    case Metadata::GenericDINodeKind:
      writeGenericDINode(cast<GenericDINode>(node), genericAbbrev);
      break;
    default:
      return false;
    }
    return true;
  }

  void writeValue(const ValueAsMetadata &wrapped) {
    // The typed-pointer type where the value has one, as everywhere else
    // the value's type is written.
    const Value *value = wrapped.getValue();
    record.push_back(enumerator.getTypeID(enumerator.getWrittenType(value)));
    record.push_back(enumerator.getValueID(value));
    emit(bitc::METADATA_VALUE);
  }

  void writeArgList(const DIArgList &list) {
    for (const ValueAsMetadata *argument : list.getArgs())
      record.push_back(enumerator.getMetadataID(argument));
    emit(bitc::METADATA_ARG_LIST);
  }

private:
  uint64_t id(const Metadata *metadata) { return enumerator.getMetadataOrNullID(metadata); }
  void emit(unsigned code, unsigned abbrev = 0) {
    stream.EmitRecord(code, record, abbrev);
    record.clear();
  }

  void writeMDTuple(const MDTuple &node) {
    for (const Metadata *operand : node.operands())
      record.push_back(id(operand));
    emit(node.isDistinct() ? bitc::METADATA_DISTINCT_NODE : bitc::METADATA_NODE);
  }

  void writeDILocation(const DILocation &node, unsigned abbrev) {
    record.append({node.isDistinct(), node.getLine(), node.getColumn(), enumerator.getMetadataID(node.getScope()),
                   id(node.getInlinedAt()), node.isImplicitCode(), node.getAtomGroup(), node.getAtomRank()});
    emit(bitc::METADATA_LOCATION, abbrev);
  }

  void writeGenericDINode(const GenericDINode &node, unsigned abbrev) {
    record.append({node.isDistinct(), node.getTag(), 0}); // 0: the per-tag version
    for (const Metadata *operand : node.operands())
      record.push_back(id(operand));
    emit(bitc::METADATA_GENERIC_DEBUG, abbrev);
  }

  void writeDIExpression(const DIExpression &node) {
    record.push_back(node.isDistinct() | 3 << 1); // version 3: no DW_OP_bit_piece rewriting
    record.append(node.elements_begin(), node.elements_end());
    emit(bitc::METADATA_EXPRESSION);
  }

  void writeDIGlobalVariableExpression(const DIGlobalVariableExpression &node) {
    record.append({node.isDistinct(), id(node.getVariable()), id(node.getExpression())});
    emit(bitc::METADATA_GLOBAL_VAR_EXPR);
  }

  void writeDISubrange(const DISubrange &node) {
    record.append({uint64_t(node.isDistinct()) | 2 << 1, id(node.getRawCountNode()), id(node.getRawLowerBound()),
                   id(node.getRawUpperBound()), id(node.getRawStride())});
    emit(bitc::METADATA_SUBRANGE);
  }

  void writeDIGenericSubrange(const DIGenericSubrange &node) {
    record.append({node.isDistinct(), id(node.getRawCountNode()), id(node.getRawLowerBound()),
                   id(node.getRawUpperBound()), id(node.getRawStride())});
    emit(bitc::METADATA_GENERIC_SUBRANGE);
  }

  void writeDIEnumerator(const DIEnumerator &node) {
    const uint64_t isBigInt = 1 << 2;
    record.append(
        {isBigInt | node.isUnsigned() << 1 | node.isDistinct(), node.getValue().getBitWidth(), id(node.getRawName())});
    emitWideAPInt(record, node.getValue());
    emit(bitc::METADATA_ENUMERATOR);
  }

  // Shorter than LLVM's: no data size, file, line or scope.
  void writeDIBasicType(const DIBasicType &node) {
    record.append({2u | node.isDistinct(), node.getTag(), id(node.getRawName()), id(node.getRawSizeInBits()),
                   node.getAlignInBits(), node.getEncoding(), node.getFlags(), node.getNumExtraInhabitants()});
    emit(bitc::METADATA_BASIC_TYPE);
  }

  // Shorter than LLVM's in the layout AIR readers know: no file, line or
  // scope after the denominator.
  void writeDIFixedPointType(const DIFixedPointType &node) {
    record.append({2u | node.isDistinct(), node.getTag(), id(node.getRawName()), id(node.getRawSizeInBits()),
                   node.getAlignInBits(), node.getEncoding(), node.getFlags(), node.getKind(),
                   static_cast<uint64_t>(static_cast<int64_t>(node.getFactorRaw()))});
    for (const APInt *value : {&node.getNumeratorRaw(), &node.getDenominatorRaw()}) {
      record.push_back(uint64_t(value->getActiveWords()) << 32 | value->getBitWidth());
      emitWideAPInt(record, *value);
    }
    emit(bitc::METADATA_FIXED_POINT_TYPE);
  }

  void writeDIStringType(const DIStringType &node) {
    record.append({2u | node.isDistinct(), node.getTag(), id(node.getRawName()), id(node.getRawStringLength()),
                   id(node.getRawStringLengthExp()), id(node.getRawStringLocationExp()), id(node.getRawSizeInBits()),
                   node.getAlignInBits(), node.getEncoding()});
    emit(bitc::METADATA_STRING_TYPE);
  }

  void writeDIDerivedType(const DIDerivedType &node) {
    std::optional<unsigned> addressSpace = node.getDWARFAddressSpace();
    std::optional<DIDerivedType::PtrAuthData> auth = node.getPtrAuthData();
    record.append({2u | node.isDistinct(), node.getTag(), id(node.getRawName()), id(node.getFile()), node.getLine(),
                   id(node.getScope()), id(node.getBaseType()), id(node.getRawSizeInBits()), node.getAlignInBits(),
                   id(node.getRawOffsetInBits()), node.getFlags(), id(node.getExtraData()),
                   addressSpace ? *addressSpace + 1 : 0, id(node.getAnnotations().get()), auth ? auth->RawData : 0});
    emit(bitc::METADATA_DERIVED_TYPE);
  }

  void writeDISubrangeType(const DISubrangeType &node) {
    record.append({2u | node.isDistinct(), id(node.getRawName()), id(node.getFile()), node.getLine(),
                   id(node.getScope()), id(node.getRawSizeInBits()), node.getAlignInBits(), node.getFlags(),
                   id(node.getBaseType()), id(node.getRawLowerBound()), id(node.getRawUpperBound()),
                   id(node.getRawStride()), id(node.getRawBias())});
    emit(bitc::METADATA_SUBRANGE_TYPE);
  }

  // Shorter than LLVM's: size and offset are plain integers (flag 4 clear),
  // and nothing follows the annotations.
  void writeDICompositeType(const DICompositeType &node) {
    record.append({2u | node.isDistinct(),
                   node.getTag(),
                   id(node.getRawName()),
                   id(node.getFile()),
                   node.getLine(),
                   id(node.getScope()),
                   id(node.getBaseType()),
                   getPlainSize(node.getRawSizeInBits()),
                   node.getAlignInBits(),
                   getPlainSize(node.getRawOffsetInBits()),
                   node.getFlags(),
                   id(node.getElements().get()),
                   node.getRuntimeLang(),
                   id(node.getVTableHolder()),
                   id(node.getTemplateParams().get()),
                   id(node.getRawIdentifier()),
                   id(node.getDiscriminator()),
                   id(node.getRawDataLocation()),
                   id(node.getRawAssociated()),
                   id(node.getRawAllocated()),
                   id(node.getRawRank()),
                   id(node.getAnnotations().get())});
    emit(bitc::METADATA_COMPOSITE_TYPE);
  }

  void writeDISubroutineType(const DISubroutineType &node) {
    record.append({2u | node.isDistinct(), node.getFlags(), id(node.getTypeArray().get()), node.getCC()});
    emit(bitc::METADATA_SUBROUTINE_TYPE);
  }

  void writeDIFile(const DIFile &node) {
    record.append({node.isDistinct(), id(node.getRawFilename()), id(node.getRawDirectory())});
    if (auto checksum = node.getRawChecksum())
      record.append({static_cast<uint64_t>(checksum->Kind), id(checksum->Value)});
    else
      record.append({0, 0});
    if (MDString *source = node.getRawSource())
      record.push_back(id(source));
    emit(bitc::METADATA_FILE);
  }

  // Shorter than LLVM's: one 16-bit language code, nothing after the SDK.
  void writeDICompileUnit(const DICompileUnit &node) {
    record.append({1,
                   getWrittenLanguage(node).value_or(0),
                   id(node.getFile()),
                   id(node.getRawProducer()),
                   node.isOptimized(),
                   id(node.getRawFlags()),
                   node.getRuntimeVersion(),
                   id(node.getRawSplitDebugFilename()),
                   node.getEmissionKind(),
                   id(node.getEnumTypes().get()),
                   id(node.getRetainedTypes().get()),
                   0,
                   id(node.getGlobalVariables().get()),
                   id(node.getImportedEntities().get()),
                   node.getDWOId(),
                   id(node.getMacros().get()),
                   node.getSplitDebugInlining(),
                   node.getDebugInfoForProfiling(),
                   static_cast<uint64_t>(node.getNameTableKind()),
                   node.getRangesBaseAddress(),
                   id(node.getRawSysRoot()),
                   id(node.getRawSDK())});
    emit(bitc::METADATA_COMPILE_UNIT);
  }

  void writeDISubprogram(const DISubprogram &node) {
    const uint64_t hasUnit = 1 << 1, hasSPFlags = 1 << 2;
    record.append({node.isDistinct() | hasUnit | hasSPFlags,
                   id(node.getScope()),
                   id(node.getRawName()),
                   id(node.getRawLinkageName()),
                   id(node.getFile()),
                   node.getLine(),
                   id(node.getType()),
                   node.getScopeLine(),
                   id(node.getContainingType()),
                   node.getSPFlags(),
                   node.getVirtualIndex(),
                   node.getFlags(),
                   id(node.getRawUnit()),
                   id(node.getTemplateParams().get()),
                   id(node.getDeclaration()),
                   id(node.getRetainedNodes().get()),
                   static_cast<uint64_t>(static_cast<int64_t>(node.getThisAdjustment())),
                   id(node.getThrownTypes().get()),
                   id(node.getAnnotations().get()),
                   id(node.getRawTargetFuncName()),
                   node.getKeyInstructionsEnabled()});
    emit(bitc::METADATA_SUBPROGRAM);
  }

  void writeDILexicalBlock(const DILexicalBlock &node) {
    record.append({node.isDistinct(), id(node.getScope()), id(node.getFile()), node.getLine(), node.getColumn()});
    emit(bitc::METADATA_LEXICAL_BLOCK);
  }

  void writeDILexicalBlockFile(const DILexicalBlockFile &node) {
    record.append({node.isDistinct(), id(node.getScope()), id(node.getFile()), node.getDiscriminator()});
    emit(bitc::METADATA_LEXICAL_BLOCK_FILE);
  }

  void writeDINamespace(const DINamespace &node) {
    record.append(
        {node.isDistinct() | uint64_t(node.getExportSymbols()) << 1, id(node.getScope()), id(node.getRawName())});
    emit(bitc::METADATA_NAMESPACE);
  }

  void writeDICommonBlock(const DICommonBlock &node) {
    record.append({node.isDistinct(), id(node.getScope()), id(node.getDecl()), id(node.getRawName()),
                   id(node.getFile()), node.getLineNo()});
    emit(bitc::METADATA_COMMON_BLOCK);
  }

  void writeDIModule(const DIModule &node) {
    record.push_back(node.isDistinct());
    for (const Metadata *operand : node.operands())
      record.push_back(id(operand));
    record.append({node.getLineNo(), node.getIsDecl()});
    emit(bitc::METADATA_MODULE);
  }

  void writeDITemplateTypeParameter(const DITemplateTypeParameter &node) {
    record.append({node.isDistinct(), id(node.getRawName()), id(node.getType()), node.isDefault()});
    emit(bitc::METADATA_TEMPLATE_TYPE);
  }

  void writeDITemplateValueParameter(const DITemplateValueParameter &node) {
    record.append({node.isDistinct(), node.getTag(), id(node.getRawName()), id(node.getType()), node.isDefault(),
                   id(node.getValue())});
    emit(bitc::METADATA_TEMPLATE_VALUE);
  }

  void writeDIGlobalVariable(const DIGlobalVariable &node) {
    record.append({uint64_t(node.isDistinct()) | 2 << 1, id(node.getScope()), id(node.getRawName()),
                   id(node.getRawLinkageName()), id(node.getFile()), node.getLine(), id(node.getType()),
                   node.isLocalToUnit(), node.isDefinition(), id(node.getStaticDataMemberDeclaration()),
                   id(node.getTemplateParams()), node.getAlignInBits(), id(node.getAnnotations().get())});
    emit(bitc::METADATA_GLOBAL_VAR);
  }

  void writeDILocalVariable(const DILocalVariable &node) {
    const uint64_t hasAlignment = 1 << 1;
    record.append({node.isDistinct() | hasAlignment, id(node.getScope()), id(node.getRawName()), id(node.getFile()),
                   node.getLine(), id(node.getType()), node.getArg(), node.getFlags(), node.getAlignInBits(),
                   id(node.getAnnotations().get())});
    emit(bitc::METADATA_LOCAL_VAR);
  }

  void writeDILabel(const DILabel &node) {
    std::optional<unsigned> suspend = node.getCoroSuspendIdx();
    record.append({node.isDistinct() | uint64_t(node.isArtificial()) << 1, id(node.getScope()), id(node.getRawName()),
                   id(node.getFile()), node.getLine(), node.getColumn(),
                   suspend ? uint64_t(*suspend) : std::numeric_limits<uint64_t>::max()});
    emit(bitc::METADATA_LABEL);
  }

  void writeDIObjCProperty(const DIObjCProperty &node) {
    record.append({node.isDistinct(), id(node.getRawName()), id(node.getFile()), node.getLine(),
                   id(node.getRawSetterName()), id(node.getRawGetterName()), node.getAttributes(), id(node.getType())});
    emit(bitc::METADATA_OBJC_PROPERTY);
  }

  void writeDIImportedEntity(const DIImportedEntity &node) {
    record.append({node.isDistinct(), node.getTag(), id(node.getScope()), id(node.getEntity()), node.getLine(),
                   id(node.getRawName()), id(node.getRawFile()), id(node.getElements().get())});
    emit(bitc::METADATA_IMPORTED_ENTITY);
  }

  void writeDIAssignID(const DIAssignID &node) {
    record.push_back(node.isDistinct());
    emit(bitc::METADATA_ASSIGN_ID);
  }

  void writeDIMacro(const DIMacro &node) {
    record.append(
        {node.isDistinct(), node.getMacinfoType(), node.getLine(), id(node.getRawName()), id(node.getRawValue())});
    emit(bitc::METADATA_MACRO);
  }

  void writeDIMacroFile(const DIMacroFile &node) {
    record.append(
        {node.isDistinct(), node.getMacinfoType(), node.getLine(), id(node.getFile()), id(node.getElements().get())});
    emit(bitc::METADATA_MACRO_FILE);
  }

  BitstreamWriter &stream;
  const AIRValueEnumerator &enumerator;
  SmallVectorImpl<uint64_t> &record;
};

} // namespace

Error checkMetadataWritable(const Module &module, const AIRValueEnumerator &enumerator) {
  for (const GlobalIFunc &ifunc : module.ifuncs())
    if (ifunc.hasMetadata())
      return createStringError("AIR bitcode cannot carry metadata attached to an ifunc (@%s)",
                               ifunc.getName().str().c_str());
  for (ArrayRef<const Metadata *> list : {enumerator.getNonMDStrings(), enumerator.getAllFunctionMDs()})
    for (const Metadata *metadata : list)
      if (auto *unit = dyn_cast<DICompileUnit>(metadata); unit && !getWrittenLanguage(*unit))
        return createStringError("AIR bitcode cannot carry the source language of a compile unit "
                                 "(language name %u, version %u)",
                                 unsigned(unit->getSourceLanguage().getName()), unit->getSourceLanguage().getVersion());
  return Error::success();
}

unsigned AIRModuleBitcodeWriter::createDILocationAbbrev() {
  // Columns are usually below 128; the inlined-at field is always written.
  return stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::METADATA_LOCATION), fixed(1), vbr(6), vbr(8), vbr(6),
                                       vbr(6), fixed(1), vbr(6), fixed(3)}));
}

unsigned AIRModuleBitcodeWriter::createGenericDINodeAbbrev() {
  return stream.EmitAbbrev(
      makeAbbrev({BitCodeAbbrevOp(bitc::METADATA_GENERIC_DEBUG), fixed(1), vbr(6), fixed(1), array(), vbr(6)}));
}

void AIRModuleBitcodeWriter::writeMetadataStrings(ArrayRef<const Metadata *> strings) {
  if (strings.empty())
    return;
  // One record: the count, the offset of the characters in the blob, and a
  // blob of the lengths (6-bit VBR, word-aligned) followed by the characters.
  SmallString<256> blob;
  {
    BitstreamWriter lengths(blob);
    for (const Metadata *string : strings)
      lengths.EmitVBR(cast<MDString>(string)->getLength(), 6);
    lengths.FlushToWord();
  }
  uint64_t record[] = {bitc::METADATA_STRINGS, strings.size(), blob.size()};
  for (const Metadata *string : strings)
    blob.append(cast<MDString>(string)->getString());
  unsigned abbrev = stream.EmitAbbrev(
      makeAbbrev({BitCodeAbbrevOp(bitc::METADATA_STRINGS), vbr(6), vbr(6), BitCodeAbbrevOp(BitCodeAbbrevOp::Blob)}));
  stream.EmitRecordWithBlob(abbrev, record, blob);
}

void AIRModuleBitcodeWriter::writeMetadataRecords(ArrayRef<const Metadata *> list, MetadataAbbrevs &abbrevs) {
  SmallVector<uint64_t, 64> record;
  NodeRecords records(stream, enumerator, record);
  for (const Metadata *metadata : list) {
    if (auto *node = dyn_cast<MDNode>(metadata)) {
      // The two abbreviated kinds define their abbreviation on first use in
      // a function's block.
      if (isa<DILocation>(node) && !abbrevs.location)
        abbrevs.location = createDILocationAbbrev();
      if (isa<GenericDINode>(node) && !abbrevs.genericNode)
        abbrevs.genericNode = createGenericDINodeAbbrev();
      bool known = records.write(*node, abbrevs.location, abbrevs.genericNode);
      assert(known && "a metadata node kind without a record");
      (void)known;
    } else if (auto *arguments = dyn_cast<DIArgList>(metadata)) {
      records.writeArgList(*arguments);
    } else {
      records.writeValue(*cast<ValueAsMetadata>(metadata));
    }
  }
}

void AIRModuleBitcodeWriter::writeNamedMetadata() {
  if (module.named_metadata_empty())
    return;
  unsigned nameAbbrev = stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::METADATA_NAME), array(), fixed(8)}));
  SmallVector<uint64_t, 64> record;
  for (const NamedMDNode &named : module.named_metadata()) {
    StringRef name = named.getName();
    record.append(name.bytes_begin(), name.bytes_end());
    stream.EmitRecord(bitc::METADATA_NAME, record, nameAbbrev);
    record.clear();
    for (const MDNode *node : named.operands())
      record.push_back(enumerator.getMetadataID(node));
    stream.EmitRecord(bitc::METADATA_NAMED_NODE, record, 0);
    record.clear();
  }
}

void AIRModuleBitcodeWriter::pushGlobalMetadataAttachment(SmallVectorImpl<uint64_t> &record,
                                                          const GlobalObject &object) {
  SmallVector<std::pair<unsigned, MDNode *>, 4> attachments;
  object.getAllMetadata(attachments);
  for (const auto &[kind, node] : attachments) {
    record.push_back(kind);
    record.push_back(enumerator.getMetadataID(node));
  }
}

void AIRModuleBitcodeWriter::writeModuleMetadata() {
  if (!enumerator.hasMDs() && module.named_metadata_empty())
    return;
  stream.EnterSubblock(bitc::METADATA_BLOCK_ID, 4);
  MetadataAbbrevs abbrevs;
  abbrevs.location = createDILocationAbbrev();
  abbrevs.genericNode = createGenericDINodeAbbrev();
  // The index abbreviations are defined as LLVM defines them, but AIR
  // readers get no index: neither record is ever written.
  stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::METADATA_INDEX_OFFSET), fixed(32), fixed(32)}));
  stream.EmitAbbrev(makeAbbrev({BitCodeAbbrevOp(bitc::METADATA_INDEX), array(), vbr(6)}));
  writeMetadataStrings(enumerator.getMDStrings());
  writeMetadataRecords(enumerator.getNonMDStrings(), abbrevs);
  writeNamedMetadata();

  // Attachments of declarations and global variables; a definition's go
  // into its function block. Ifuncs are refused before writing when they
  // have any.
  SmallVector<uint64_t, 8> record;
  auto writeAttachments = [&](const GlobalObject &object) {
    record.push_back(valueID(&object));
    pushGlobalMetadataAttachment(record, object);
    stream.EmitRecord(bitc::METADATA_GLOBAL_DECL_ATTACHMENT, record);
    record.clear();
  };
  for (const Function &function : module)
    if (function.isDeclaration() && function.hasMetadata())
      writeAttachments(function);
  for (const GlobalVariable &global : module.globals())
    if (global.hasMetadata())
      writeAttachments(global);
  stream.ExitBlock();
}

void AIRModuleBitcodeWriter::writeFunctionMetadata(const Function &function) {
  (void)function; // the enumerator holds what the function reaches
  if (!enumerator.hasMDs())
    return;
  stream.EnterSubblock(bitc::METADATA_BLOCK_ID, 3);
  writeMetadataStrings(enumerator.getMDStrings());
  MetadataAbbrevs abbrevs; // made on first use, inside this block
  writeMetadataRecords(enumerator.getNonMDStrings(), abbrevs);
  stream.ExitBlock();
}

void AIRModuleBitcodeWriter::writeDebugLocation(const Instruction &instruction, const DILocation *&last) {
  const DILocation *location = instruction.getDebugLoc();
  if (!location)
    return;
  if (location == last) {
    stream.EmitRecord(bitc::FUNC_CODE_DEBUG_LOC_AGAIN, ArrayRef<uint64_t>{});
    return;
  }
  // Five fields and no abbreviation: no atom group or rank.
  uint64_t record[] = {location->getLine(), location->getColumn(), enumerator.getMetadataOrNullID(location->getScope()),
                       enumerator.getMetadataOrNullID(location->getInlinedAt()), location->isImplicitCode()};
  stream.EmitRecord(bitc::FUNC_CODE_DEBUG_LOC, record);
  last = location;
}

void AIRModuleBitcodeWriter::writeFunctionMetadataAttachment(const Function &function) {
  stream.EnterSubblock(bitc::METADATA_ATTACHMENT_ID, 3);
  SmallVector<uint64_t, 64> record;
  if (function.hasMetadata()) {
    pushGlobalMetadataAttachment(record, function);
    stream.EmitRecord(bitc::METADATA_ATTACHMENT, record, 0);
    record.clear();
  }
  // Instructions are named by their position among all of the function's
  // instructions, as the function block numbers them for attachments.
  SmallVector<std::pair<unsigned, MDNode *>, 4> attachments;
  unsigned instructionID = 0;
  for (const BasicBlock &block : function)
    for (const Instruction &instruction : block) {
      unsigned id = instructionID++;
      attachments.clear();
      instruction.getAllMetadataOtherThanDebugLoc(attachments);
      if (attachments.empty())
        continue;
      record.push_back(id);
      for (const auto &[kind, node] : attachments) {
        record.push_back(kind);
        record.push_back(enumerator.getMetadataID(node));
      }
      stream.EmitRecord(bitc::METADATA_ATTACHMENT, record, 0);
      record.clear();
    }
  stream.ExitBlock();
}

} // namespace Q::PLIX::air
